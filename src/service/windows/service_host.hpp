#pragma once

namespace marrowfen::windows {

// Connects the process to its service manager and lends the calling thread to it as the
// dispatcher of control requests; the service itself runs on a thread of its own. Returns the
// process exit code when the connection cannot be made (after the error line on standard error).
// A Stop control ends the process with exit code 0 without returning here.
int run_dispatcher();

}  // namespace marrowfen::windows
