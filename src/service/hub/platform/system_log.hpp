#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marrowfen::hub {

// Hands a fatal error's line to the system's log of services as an error: on Windows the
// Application event log, under the event source MarrowfenHelperService, since a service's standard
// error goes nowhere there. On Linux the journal already takes standard error, and nothing more is
// written. A log that cannot be reached is passed over.
void report_to_system_log(std::string_view line);

}  // namespace marrowfen::hub

namespace marrowfen::hub {

// The kinds of line that tell who used the service; each has an event id (Windows) and a journal
// MESSAGE_ID (Linux) of its own.
enum class ActKind { child_started, child_stopped, browser_refused, lines_left_out };

// One such line: the text as a reader sees it, and named fields for the journal (upper case,
// values already bounded and escaped).
struct ActLine {
    ActKind kind = ActKind::child_started;
    std::string text;
    std::vector<std::pair<std::string_view, std::string>> fields;
};

// Where act lines go. Implemented by the system log; tests give their own.
class ActLineWriter {
public:
    virtual ~ActLineWriter() = default;
    virtual void write(const ActLine& line) = 0;
};

// The journal's MESSAGE_ID of each kind (32 hex digits), as `journalctl MESSAGE_ID=...` takes it.
std::string_view journal_message_id(ActKind kind);

// The system log of services: on Windows the Application event log under the service's event
// source; on Linux the journal through its native protocol when standard error goes to the journal,
// else standard error. A log that cannot be reached is passed over.
std::unique_ptr<ActLineWriter> open_system_act_log();

}  // namespace marrowfen::hub
