#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marrowfen::hub {

// What the request handlers use of the child process hub. Each call blocks its thread while it
// waits for the slot's lock or for a child to end.

// Terminates the held child (exit code 1), waits for its end and empties the slot. Returns the
// empty text; reports no failure.
std::string stop_child();

// Stops the held child, then launches `path` with the one argument `arg`, all under one hold of
// the slot's lock so that overlapping starts never leave an untracked child. Returns std::nullopt
// on success, or the failure text, which has already been pushed to the log ring.
std::optional<std::string> start_child(std::string_view path, std::string_view arg);

// The log ring's entries, oldest first, joined with LF.
std::string joined_text();

}  // namespace marrowfen::hub
