#include "service/hub/http/deadline_queue.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "service/hub/http/one_thread.hpp"

namespace marrowfen::hub {

namespace asio = boost::asio;

DeadlineQueue::DeadlineQueue(asio::execution_context& context) : asio::execution_context::service(context) {}

DeadlineQueue* DeadlineQueue::serving(asio::ip::tcp::socket& socket) {
    if (!runs_on_one_thread(socket)) return nullptr;
    auto& queue =
        asio::use_service<DeadlineQueue>(asio::query(socket.get_executor(), asio::execution::context));
    if (!queue.timer_ && !queue.shut_down_) queue.timer_.emplace(socket.get_executor());
    return queue.shut_down_ ? nullptr : &queue;
}

// The timer goes before the timer service that it was made with, which came after this one. The
// entries unlink themselves as the tasks that hold them are destroyed.
void DeadlineQueue::shutdown() {
    shut_down_ = true;
    timer_.reset();
}

void DeadlineQueue::add(Entry& entry) {
    if (entry.linked) remove(entry);
    // Deadlines are mostly armed in the order they fall due: the place is found from the end.
    Entry* before = latest_;
    while (before != nullptr && before->due > entry.due) before = before->earlier;
    entry.earlier = before;
    entry.later = before != nullptr ? before->later : earliest_;
    (entry.later != nullptr ? entry.later->earlier : latest_) = &entry;
    (before != nullptr ? before->later : earliest_) = &entry;
    entry.linked = true;
    entry.expired = false;
    if (timer_ && earliest_ == &entry && (!waiting_for_ || entry.due < *waiting_for_)) wait_for(entry.due);
}

void DeadlineQueue::remove(Entry& entry) {
    if (!entry.linked) return;
    (entry.earlier != nullptr ? entry.earlier->later : earliest_) = entry.later;
    (entry.later != nullptr ? entry.later->earlier : latest_) = entry.earlier;
    entry.earlier = entry.later = nullptr;
    entry.linked = false;
}

void DeadlineQueue::wait_for(Clock::time_point due) {
    const std::uint64_t generation = ++wait_generation_;
    waiting_for_ = due;
    timer_->expires_at(due);  // a wait under way ends as cancelled, and its handler does nothing
    timer_->async_wait([this, generation](const boost::system::error_code& error) {
        if (error || generation != wait_generation_) return;
        waiting_for_.reset();
        expire_due();
    });
}

void DeadlineQueue::expire_due() {
    const auto now = Clock::now();
    while (earliest_ != nullptr && earliest_->due <= now) {
        Entry& entry = *earliest_;
        remove(entry);
        entry.expired = true;
        boost::system::error_code ignored;
        entry.socket->cancel(ignored);
    }
    if (earliest_ != nullptr) wait_for(earliest_->due);
}

}  // namespace marrowfen::hub
