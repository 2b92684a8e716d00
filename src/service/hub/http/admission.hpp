#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace marrowfen::hub {

// Connections whose streams wait for room in the process's answer budget. Room is made by the
// peers of any connection as they take their answers; whoever releases answer bytes tells this,
// and each waiting connection is woken on its own executor to look again. Nothing polls.
class AdmissionWaiters {
public:
    // One connection's place in the list. `wake` runs on `executor`; a connection that goes clears
    // it there first, so a wake already on its way finds nothing to call.
    struct Ticket {
        boost::asio::any_io_executor executor;
        std::function<void()> wake;
        bool listed = false;  // guarded by the list's lock
    };

    AdmissionWaiters() = default;
    AdmissionWaiters(const AdmissionWaiters&) = delete;
    AdmissionWaiters& operator=(const AdmissionWaiters&) = delete;

    // Lists the ticket once; the caller looks at the budget again afterwards, since room made
    // before it was listed wakes no one.
    void enlist(const std::shared_ptr<Ticket>& ticket);

    // Wakes every listed connection and empties the list. Cheap when no one waits.
    void wake_all();

private:
    std::atomic<std::size_t> count_ = 0;
    std::mutex lock_;
    std::vector<std::shared_ptr<Ticket>> listed_;
};

}  // namespace marrowfen::hub
