#include "service/hub/child/launch.hpp"

#include <utility>
#include <variant>

#include "service/hub/child/log_ring.hpp"

namespace marrowfen::hub {

namespace {

LaunchError recorded(LaunchError error) {
    log_ring().push_line(error.text);
    return error;
}

}  // namespace

std::optional<LaunchError> launch_child(ChildSlot::Hold& hold, std::string_view path, std::string_view arg,
                                        const StartReader& start_reader) {
    LaunchOutcome<SpawnedChild> spawned = spawn_child(path, arg);
    if (auto* error = std::get_if<LaunchError>(&spawned)) return recorded(std::move(*error));
    const SpawnedChild& child = std::get<SpawnedChild>(spawned);
    hold.store(child.record);
    if (std::optional<std::string> thread_error = start_reader(child.stderr_read_end)) {
        // Without a reader the child's output would go nowhere; do not leave it running.
        hold.stop_child();
        return recorded(LaunchError{"failed to spawn thread: " + *thread_error});
    }
    return std::nullopt;
}

}  // namespace marrowfen::hub
