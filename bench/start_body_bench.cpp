// Decoding speed of start bodies, typical and worst cases up to the 1 MiB limit, each beside a
// plain memchr scan of the same bytes as the reference for merely reading them. The decoder makes
// one pass, so its bytes per second stay flat however deep or long the worst case gets.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "service/hub/start_body/start_body.hpp"

namespace {

using marrowfen::hub::START_BODY_LIMIT;

// Repeats `unit` as often as fits in `budget` bytes.
std::string repeat(const std::string& unit, std::size_t budget) {
    std::string out;
    out.reserve(budget);
    while (out.size() + unit.size() <= budget) {
        out += unit;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> bodies() {
    const std::size_t room = START_BODY_LIMIT - 64;
    std::vector<std::pair<std::string, std::string>> cases;
    cases.emplace_back(
        "typical",
        R"({"path":"C:\\Program Files\\Example\\tool.exe","arg":"--config C:\\Users\\someone\\cfg.json"})");
    cases.emplace_back("long_plain_string",
                       "[\"" + repeat("abcdefgh ijklmnop \xc3\xa9\xe2\x82\xac ", room) + "\",\"a\"]");
    cases.emplace_back("long_escaped_string",
                       "[\"" + repeat(R"(a\n\"\\\u00e9\uD83D\uDE00)", room) + "\",\"a\"]");
    cases.emplace_back("long_ignored_string",
                       "{\"x\":\"" + repeat(R"(abc\n\u00e9 def)", room) + "\",\"path\":\"p\",\"arg\":\"a\"}");
    const std::size_t depth = room / 2;
    cases.emplace_back("deep_ignored_nesting", "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') +
                                                   ",\"path\":\"p\",\"arg\":\"a\"}");
    cases.emplace_back("ignored_big_numbers", "{\"x\":[" +
                                                  repeat("123456789012345678901234567890.5e-300,", room) +
                                                  "0],\"path\":\"p\",\"arg\":\"a\"}");
    cases.emplace_back("huge_number_value", "{\"path\":1" + std::string(room, '0') + "}");
    cases.emplace_back("long_fraction_value", "{\"path\":0." + std::string(room, '1') + "}");
    return cases;
}

void decode(benchmark::State& state, const std::string& body) {
    for (auto _ : state) {
        auto decoded = marrowfen::hub::decode_start_json(body);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(body.size()));
}

// The reference: look for a byte that none of the bodies holds, so the whole body is scanned.
void memchr_scan(benchmark::State& state, const std::string& body) {
    for (auto _ : state) {
        const void* found = std::memchr(body.data(), '\x01', body.size());
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(body.size()));
}

}  // namespace

int main(int argc, char** argv) {
    // The bodies live for the whole run; the benchmarks only refer to them.
    static const auto cases = bodies();
    for (const auto& [name, body] : cases) {
        benchmark::RegisterBenchmark(("decode/" + name).c_str(), decode, body);
        benchmark::RegisterBenchmark(("memchr/" + name).c_str(), memchr_scan, body);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
