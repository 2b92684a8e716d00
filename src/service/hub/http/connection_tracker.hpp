#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <mutex>

namespace marrowfen::hub {

// The connections the service holds, and which of them wait idle for a next request, oldest first,
// so that the accept loop can close idle ones when descriptors run short. A connection with a
// request under way is never among them.
class ConnectionTracker : public std::enable_shared_from_this<ConnectionTracker> {
public:
    // One counted connection, for as long as it lives. Used on the connection's own executor.
    class Entry {
    public:
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry();

        // The socket a shed cancels; the connection moves its socket, so it says where it is now
        // (nullptr while it moves).
        void attach(boost::asio::ip::tcp::socket* socket);

        // The connection waits for a request (true), or has one under way (false). Only an
        // attached connection is shed.
        void set_idle(bool idle);

    private:
        friend class ConnectionTracker;
        struct Shared {
            boost::asio::ip::tcp::socket* socket;
            boost::asio::any_io_executor executor;
            bool idle = false;
        };
        Entry(std::shared_ptr<ConnectionTracker> tracker, boost::asio::any_io_executor executor);

        std::shared_ptr<ConnectionTracker> tracker_;
        std::shared_ptr<Shared> shared_;  // also held by a shed on its way to the executor
        // The place in the idle list, which links the entries themselves so that a connection
        // turning idle after every answer costs no allocation. Guarded by the tracker's list lock.
        Entry* older_ = nullptr;
        Entry* newer_ = nullptr;
        bool listed_ = false;
    };

    // Detaches an entry's socket when the socket's owner goes.
    class Attachment {
    public:
        Attachment(Entry* entry, boost::asio::ip::tcp::socket& socket) : entry_(entry) {
            if (entry_ != nullptr) entry_->attach(&socket);
        }
        Attachment(const Attachment&) = delete;
        Attachment& operator=(const Attachment&) = delete;
        ~Attachment() {
            if (entry_ != nullptr) entry_->attach(nullptr);
        }
        void set_idle(bool idle) {
            if (entry_ != nullptr) entry_->set_idle(idle);
        }

    private:
        Entry* entry_;
    };

    static std::shared_ptr<ConnectionTracker> create() {
        return std::shared_ptr<ConnectionTracker>(new ConnectionTracker());
    }

    // Counts a new connection whose socket runs on `executor`, until the entry goes.
    std::unique_ptr<Entry> open(boost::asio::any_io_executor executor);
    std::size_t count() const;
    std::size_t idle_count() const;  // listed as idle now

    // Closes the oldest idle connection (its wait for a request fails); false when none is idle.
    bool shed_oldest_idle();

private:
    ConnectionTracker() = default;
    void list_idle(Entry& entry);
    void unlist(Entry& entry);

    std::atomic<std::size_t> count_ = 0;  // read by every accept, so kept outside the lock
    mutable std::mutex list_lock_;        // held for a few pointer moves
    Entry* oldest_idle_ = nullptr;
    Entry* newest_idle_ = nullptr;
    std::size_t idle_count_ = 0;
};

}  // namespace marrowfen::hub
