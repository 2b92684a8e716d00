#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/hub/child/slot.hpp"
#include "service/hub/platform/result.hpp"

namespace marrowfen::hub {

// What the request handlers use of the child process hub. Each call blocks its thread while it
// waits for the slot's lock or for a child to end.

// Terminates the held child (exit code 1), waits for its end and empties the slot. Returns the
// empty text; reports no failure.
std::string stop_child();

// Stops the held child, then launches `path` with the one argument `arg`, all under one hold of
// the slot's lock so that overlapping starts never leave an untracked child. The error is the
// failure text, which has already been pushed to the log ring.
Result<void, std::string> start_child(std::string_view path, std::string_view arg);

// stop_child, telling which child it ended and how, if one was held.
std::optional<EndedChild> end_child();

// What start_child did: the child it ended first, and the new child's pid or the failure text.
struct StartOutcome {
    std::optional<EndedChild> replaced;
    Result<std::uint32_t, std::string> launched;
};

// start_child, telling what it did.
StartOutcome replace_child(std::string_view path, std::string_view arg);

// The log ring's entries, oldest first, joined with LF.
std::string joined_text();

// The same text, shared by every caller while the ring does not change.
std::shared_ptr<const std::string> shared_joined_text();

}  // namespace marrowfen::hub
