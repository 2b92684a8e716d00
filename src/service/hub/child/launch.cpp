#include "service/hub/child/launch.hpp"

#include <string>
#include <utility>

#include "service/hub/child/launch_internal.hpp"
#include "service/hub/child/log_ring.hpp"

namespace marrowfen::hub {

namespace {

LaunchError recorded(LaunchError error) {
    log_ring().push_line(error.text);
    return error;
}

}  // namespace

Result<void, LaunchError> launch_child_with(ChildSlot::Hold& hold, std::string_view path,
                                            std::string_view arg, const StartReader& start_reader) {
    Result<SpawnedChild, LaunchError> spawned = spawn_child(path, arg);
    if (!spawned) return recorded(spawned.error());
    hold.store(spawned->record);
    if (Result<void, std::string> reader = start_reader(spawned->stderr_read_end); !reader) {
        // Without a reader the child's output would go nowhere; do not leave it running.
        hold.stop_child();
        return recorded(launch_error(std::string(launch_text::thread_failed_prefix) + reader.error()));
    }
    return {};
}

Result<void, LaunchError> launch_child(ChildSlot::Hold& hold, std::string_view path, std::string_view arg) {
    return launch_child_with(hold, path, arg, start_output_reader);
}

}  // namespace marrowfen::hub
