#include "service/hub/http/connection_tracker.hpp"

#include <boost/asio/post.hpp>
#include <utility>

namespace marrowfen::hub {

ConnectionTracker::Entry::Entry(std::shared_ptr<ConnectionTracker> tracker,
                                boost::asio::any_io_executor executor)
    : tracker_(std::move(tracker)), shared_(std::make_shared<Shared>(Shared{nullptr, std::move(executor)})) {}

void ConnectionTracker::Entry::attach(boost::asio::ip::tcp::socket* socket) { shared_->socket = socket; }

ConnectionTracker::Entry::~Entry() {
    {
        const std::lock_guard lock(tracker_->mutex_);
        if (listed_) tracker_->idle_.erase(place_);
        --tracker_->count_;
    }
    shared_->socket = nullptr;
}

void ConnectionTracker::Entry::set_idle(bool idle) {
    shared_->idle = idle;
    const std::lock_guard lock(tracker_->mutex_);
    if (idle && !listed_) {
        place_ = tracker_->idle_.insert(tracker_->idle_.end(), this);
        listed_ = true;
    } else if (!idle && listed_) {
        tracker_->idle_.erase(place_);
        listed_ = false;
    }
}

std::unique_ptr<ConnectionTracker::Entry> ConnectionTracker::open(boost::asio::any_io_executor executor) {
    {
        const std::lock_guard lock(mutex_);
        ++count_;
    }
    return std::unique_ptr<Entry>(new Entry(shared_from_this(), std::move(executor)));
}

std::size_t ConnectionTracker::count() const {
    const std::lock_guard lock(mutex_);
    return count_;
}

bool ConnectionTracker::shed_oldest_idle() {
    std::shared_ptr<Entry::Shared> shed;
    {
        const std::lock_guard lock(mutex_);
        if (idle_.empty()) return false;
        Entry* oldest = idle_.front();
        idle_.pop_front();
        oldest->listed_ = false;
        shed = oldest->shared_;
    }
    // On the connection's executor: it may have begun a request, or ended, meanwhile.
    boost::asio::post(shed->executor, [shed] {
        if (shed->socket == nullptr || !shed->idle) return;
        boost::system::error_code ignored;
        shed->socket->cancel(ignored);
    });
    return true;
}

}  // namespace marrowfen::hub
