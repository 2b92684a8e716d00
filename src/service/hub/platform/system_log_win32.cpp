#include "service/hub/platform/system_log.hpp"

#include <windows.h>

#include <string>

#include "service/hub/platform/win32_text.hpp"
#include "service_messages.h"  // made by windmc from src/resources/service_messages.mc

namespace marrowfen::hub {

namespace {

// The MSI registers the source with the exe as its message file, whose message table shows the
// line as it is. An unregistered source still logs; Event Viewer then finds no text for it.
constexpr const wchar_t* EVENT_SOURCE = L"MarrowfenHelperService";

void report(HANDLE source, WORD type, DWORD event_id, std::string_view line) {
    const std::wstring text = to_wide(line);
    const wchar_t* strings[] = {text.c_str()};
    ReportEventW(source, type, 0, event_id, nullptr, 1, 0, strings, nullptr);
}

class EventLogWriter final : public ActLineWriter {
public:
    explicit EventLogWriter(HANDLE source) : source_(source) {}
    ~EventLogWriter() override { DeregisterEventSource(source_); }
    EventLogWriter(const EventLogWriter&) = delete;
    EventLogWriter& operator=(const EventLogWriter&) = delete;

    void write(const ActLine& line) override {
        switch (line.kind) {
            case ActKind::child_started:
                return report(source_, EVENTLOG_INFORMATION_TYPE, MSG_CHILD_STARTED, line.text);
            case ActKind::child_stopped:
                return report(source_, EVENTLOG_INFORMATION_TYPE, MSG_CHILD_STOPPED, line.text);
            case ActKind::browser_refused:
                return report(source_, EVENTLOG_WARNING_TYPE, MSG_BROWSER_REFUSED, line.text);
            case ActKind::lines_left_out:
                break;
        }
        report(source_, EVENTLOG_WARNING_TYPE, MSG_ACT_LINES_LEFT_OUT, line.text);
    }

private:
    HANDLE source_;
};

class NoWriter final : public ActLineWriter {
public:
    void write(const ActLine&) override {}
};

}  // namespace

void report_to_system_log(std::string_view line) {
    HANDLE source = RegisterEventSourceW(nullptr, EVENT_SOURCE);
    if (source == nullptr) return;
    report(source, EVENTLOG_ERROR_TYPE, MSG_FATAL_ERROR, line);
    DeregisterEventSource(source);
}

std::unique_ptr<ActLineWriter> open_system_act_log() {
    HANDLE source = RegisterEventSourceW(nullptr, EVENT_SOURCE);
    if (source == nullptr) return std::make_unique<NoWriter>();
    return std::make_unique<EventLogWriter>(source);
}

}  // namespace marrowfen::hub
