/*
 * Counts open connections and keeps the idle ones in a doubly linked list, so that the one idle
 * longest can be cancelled. The list and its count change under the list lock, from whichever
 * thread calls. The socket pointer and idle flag belong to the connection's executor instead, so a
 * shed unlinks the entry first and then posts the cancel there.
 */
#include "service/hub/http/connection_tracker.hpp"

#include <boost/asio/post.hpp>
#include <mutex>
#include <utility>

namespace marrowfen::hub {

ConnectionTracker::Entry::Entry(std::shared_ptr<ConnectionTracker> tracker,
                                boost::asio::any_io_executor executor)
    : tracker_(std::move(tracker)), shared_(std::make_shared<Shared>(Shared{nullptr, std::move(executor)})) {}

void ConnectionTracker::Entry::attach(boost::asio::ip::tcp::socket* socket) { shared_->socket = socket; }

ConnectionTracker::Entry::~Entry() {
    {
        const std::lock_guard lock(tracker_->list_lock_);
        if (listed_) tracker_->unlist(*this);
    }
    tracker_->count_.fetch_sub(1, std::memory_order_relaxed);
    // A shed already posted still holds the shared part; the null tells it that the socket is
    // gone.
    shared_->socket = nullptr;
}

void ConnectionTracker::Entry::set_idle(bool idle) {
    // Only this connection writes `idle`; a shed that unlisted it meanwhile leaves it as it was.
    if (shared_->idle == idle) return;
    shared_->idle = idle;
    const std::lock_guard lock(tracker_->list_lock_);
    if (idle && !listed_) {
        tracker_->list_idle(*this);
    } else if (!idle && listed_) {
        tracker_->unlist(*this);
    }
}

// Needs the list lock held and an unlisted entry. In an empty list the entry becomes both the
// oldest and the newest.
void ConnectionTracker::list_idle(Entry& entry) {
    entry.older_ = newest_idle_;
    entry.newer_ = nullptr;
    (newest_idle_ != nullptr ? newest_idle_->newer_ : oldest_idle_) = &entry;
    newest_idle_ = &entry;
    entry.listed_ = true;
    ++idle_count_;
}

void ConnectionTracker::unlist(Entry& entry) {
    (entry.older_ != nullptr ? entry.older_->newer_ : oldest_idle_) = entry.newer_;
    (entry.newer_ != nullptr ? entry.newer_->older_ : newest_idle_) = entry.older_;
    entry.older_ = entry.newer_ = nullptr;
    entry.listed_ = false;
    --idle_count_;
}

std::unique_ptr<ConnectionTracker::Entry> ConnectionTracker::open(boost::asio::any_io_executor executor) {
    count_.fetch_add(1, std::memory_order_relaxed);
    // shared_from_this() lets the entry keep the tracker alive, which its destructor still uses.
    return std::unique_ptr<Entry>(new Entry(shared_from_this(), std::move(executor)));
}

std::size_t ConnectionTracker::count() const { return count_.load(std::memory_order_relaxed); }

std::size_t ConnectionTracker::idle_count() const {
    const std::lock_guard lock(list_lock_);
    return idle_count_;
}

bool ConnectionTracker::shed_oldest_idle() {
    std::shared_ptr<Entry::Shared> shed;
    {
        const std::lock_guard lock(list_lock_);
        if (oldest_idle_ == nullptr) return false;
        Entry* oldest = oldest_idle_;
        unlist(*oldest);
        // The entry may be destroyed as soon as the lock is released, so only its shared part is
        // carried out of the block.
        shed = oldest->shared_;
    }
    // On the connection's executor: it may have begun a request, or ended, meanwhile.
    boost::asio::post(shed->executor, [shed] {
        if (shed->socket == nullptr || !shed->idle) return;
        boost::system::error_code ignored;
        shed->socket->cancel(ignored);
    });
    // True means that a cancel was posted, not that the connection has ended.
    return true;
}

}  // namespace marrowfen::hub
