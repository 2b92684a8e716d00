#include "service/hub/http/admission.hpp"

#include <boost/asio/post.hpp>
#include <utility>

namespace marrowfen::hub {

void AdmissionWaiters::enlist(const std::shared_ptr<Ticket>& ticket) {
    const std::lock_guard lock(lock_);
    if (ticket->listed) return;
    ticket->listed = true;
    listed_.push_back(ticket);
    count_.store(listed_.size(), std::memory_order_release);
}

void AdmissionWaiters::wake_all() {
    if (count_.load(std::memory_order_acquire) == 0) return;
    std::vector<std::shared_ptr<Ticket>> woken;
    {
        const std::lock_guard lock(lock_);
        woken.swap(listed_);
        for (const auto& ticket : woken) ticket->listed = false;
        count_.store(0, std::memory_order_release);
    }
    for (auto& ticket : woken) {
        boost::asio::post(ticket->executor, [ticket] {
            if (ticket->wake) ticket->wake();
        });
    }
}

}  // namespace marrowfen::hub
