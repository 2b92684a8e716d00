#include "service/hub/api/act_log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <utility>

namespace marrowfen::hub {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Where a cut at `limit` bytes keeps UTF-8 sequences whole: not inside a continuation byte run.
std::size_t cut_point(std::string_view text, std::size_t limit) {
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    out += "\\x";
                    out += HEX[byte >> 4];
                    out += HEX[byte & 0xF];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string pid_text(std::uint32_t pid) { return std::to_string(pid); }

}  // namespace

std::string quoted_for_log(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return "\"" + escaped(text) + "\"";
    return "\"" + escaped(text.substr(0, cut_point(text, limit))) + "...\" (cut, " +
           std::to_string(text.size()) + " bytes)";
}

std::string caller_text(const Caller& caller) {
    if (!caller.pid && !caller.uid && caller.user.empty() && caller.program.empty()) return "caller unknown";
    std::string text = "caller pid " + (caller.pid ? pid_text(*caller.pid) : std::string("unknown"));
    text += ", user ";
    if (!caller.user.empty()) {
        text += escaped(
            caller.user.substr(0, cut_point(caller.user, std::min(caller.user.size(), ACT_TEXT_LIMIT))));
        if (caller.uid) text += " (uid " + std::to_string(*caller.uid) + ")";
    } else if (caller.uid) {
        text += "uid " + std::to_string(*caller.uid);
    } else {
        text += "unknown";
    }
    text += ", program ";
    text += caller.program.empty() ? std::string("unknown") : quoted_for_log(caller.program);
    return text;
}

std::string exit_text(const ChildExit& exit) {
    if (exit.code) return "exit code " + std::to_string(*exit.code);
    if (exit.signal) return "killed by signal " + std::to_string(*exit.signal);
    return "exit unknown";
}

ActLineRate::Admission ActLineRate::admit(Clock::time_point now) {
    if (!any_ || now >= second_ends()) {
        const Admission admission{.write = true, .left_out_before = std::exchange(left_out_, 0)};
        any_ = true;
        started_ = now;
        written_ = 1;
        return admission;
    }
    if (written_ < ACT_LINES_PER_SECOND) {
        ++written_;
        return Admission{.write = true, .left_out_before = 0};
    }
    ++left_out_;
    return Admission{.write = false, .left_out_before = 0};
}

std::uint64_t ActLineRate::take_left_out(Clock::time_point now) {
    if (!any_ || now < second_ends()) return 0;
    return std::exchange(left_out_, 0);
}

ActLine left_out_line(std::uint64_t count) {
    return ActLine{.kind = ActKind::lines_left_out,
                   .text = "left out " + std::to_string(count) +
                           " lines of starts, stops and refused requests: more than " +
                           std::to_string(ACT_LINES_PER_SECOND) + " came in one second",
                   .fields = {{"LEFT_OUT", std::to_string(count)}}};
}

ActLog::ActLog(std::unique_ptr<ActLineWriter> writer, boost::asio::any_io_executor timers)
    : writer_(std::move(writer)), timers_(std::move(timers)) {}

void ActLog::record(ActKind kind, std::string what,
                    std::vector<std::pair<std::string_view, std::string>> fields, const ActSource& source) {
    {
        std::lock_guard lock(mutex_);
        const ActLineRate::Admission admission = rate_.admit(ActLineRate::Clock::now());
        if (admission.left_out_before != 0) writer_->write(left_out_line(admission.left_out_before));
        if (!admission.write) {
            if (!waiting_ && timers_) wait_for_second_end(rate_.second_ends());
            return;
        }
    }
    static const Caller unknown;
    const Caller& caller = source.caller ? source.caller->caller() : unknown;
    ActLine line{.kind = kind, .text = std::move(what), .fields = std::move(fields)};
    line.text += "; " + caller_text(caller) + "; " + std::string(source.protocol);
    if (caller.pid) line.fields.emplace_back("CALLER_PID", pid_text(*caller.pid));
    if (caller.uid) line.fields.emplace_back("CALLER_UID", std::to_string(*caller.uid));
    if (!caller.user.empty()) line.fields.emplace_back("CALLER_USER", escaped(caller.user));
    if (!caller.program.empty()) line.fields.emplace_back("CALLER_PROGRAM", quoted_for_log(caller.program));
    line.fields.emplace_back("PROTOCOL", std::string(source.protocol));
    std::lock_guard lock(mutex_);
    writer_->write(line);
}

void ActLog::wait_for_second_end(ActLineRate::Clock::time_point end) {
    waiting_ = true;
    auto timer = std::make_shared<boost::asio::steady_timer>(timers_, end);
    timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code&) {
        std::lock_guard lock(self->mutex_);
        self->waiting_ = false;
        if (const std::uint64_t count = self->rate_.take_left_out(ActLineRate::Clock::now()); count != 0)
            self->writer_->write(left_out_line(count));
    });
}

void ActLog::started(std::string_view path, std::string_view arg, const std::optional<EndedChild>& replaced,
                     const Result<std::uint32_t, std::string>& launched, const ActSource& source) {
    std::vector<std::pair<std::string_view, std::string>> fields = {{"CHILD_PATH", quoted_for_log(path)},
                                                                    {"CHILD_ARG", quoted_for_log(arg)}};
    std::string what;
    if (launched) {
        what = "started " + quoted_for_log(path) + " with argument " + quoted_for_log(arg) + ": child pid " +
               pid_text(*launched);
        fields.emplace_back("CHILD_PID", pid_text(*launched));
    } else {
        what = "start of " + quoted_for_log(path) + " with argument " + quoted_for_log(arg) +
               " failed: " + quoted_for_log(launched.error());
        fields.emplace_back("LAUNCH_ERROR", quoted_for_log(launched.error()));
    }
    if (replaced) {
        what += " (ended child pid " + pid_text(replaced->pid) + " first, " + exit_text(replaced->exit) + ")";
        fields.emplace_back("ENDED_CHILD_PID", pid_text(replaced->pid));
    }
    record(ActKind::child_started, std::move(what), std::move(fields), source);
}

void ActLog::stopped(const EndedChild& ended, const ActSource& source) {
    record(ActKind::child_stopped, "stopped child pid " + pid_text(ended.pid) + ", " + exit_text(ended.exit),
           {{"CHILD_PID", pid_text(ended.pid)}, {"CHILD_EXIT", exit_text(ended.exit)}}, source);
}

void ActLog::refused(std::string_view method, std::string_view target, std::string_view why,
                     std::string_view field_name, std::string_view field_value, const ActSource& source) {
    std::string what = "refused a browser's request " + quoted_for_log(method, 32) + " " +
                       quoted_for_log(target) + ": " + std::string(why);
    if (!field_name.empty()) what += ", " + std::string(field_name) + " " + quoted_for_log(field_value);
    record(ActKind::browser_refused, std::move(what),
           {{"REQUEST_METHOD", quoted_for_log(method, 32)}, {"REQUEST_TARGET", quoted_for_log(target)}},
           source);
}

}  // namespace marrowfen::hub
