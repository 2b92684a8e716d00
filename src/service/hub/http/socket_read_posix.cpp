#include <sys/epoll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/reactive_wait_op.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/version.hpp>
#include <cstdint>
#include <mutex>

#include "service/hub/http/one_thread.hpp"
#include "service/hub/http/socket_read.hpp"
#include "service/hub/http/socket_try.hpp"

namespace marrowfen::hub {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Asio's socket state and its reactor's are not public; this file is the one place that reaches
// them. What the reactor knows of a descriptor is private to it: its "try speculative" flag per kind of
// operation, set by every readiness event and read when an operation starts, and the mutex that
// guards it; the events it registered and the epoll descriptor it registered them with; and the
// events of the descriptor's latest readiness event, kept in its operation base. An explicit
// instantiation may name private and protected members; these hand out pointers to them.
// Asio's reactor changes between versions, and the build takes exactly 1.81.
static_assert(BOOST_VERSION == 108100, "review the reactor access below for this Boost version");
#if !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "sockets are expected on Asio's epoll reactor"
#endif

using Reactor = asio::detail::epoll_reactor;
using DescriptorState = Reactor::descriptor_state;
using TryFlags = bool[Reactor::max_ops];

struct TryFlagsOf {
    using type = TryFlags DescriptorState::*;
    friend type member_of(TryFlagsOf);
};
struct MutexOf {
    using type = asio::detail::conditionally_enabled_mutex DescriptorState::*;
    friend type member_of(MutexOf);
};
struct RegisteredEventsOf {
    using type = std::uint32_t DescriptorState::*;
    friend type member_of(RegisteredEventsOf);
};
struct ReactorOf {
    using type = Reactor* DescriptorState::*;
    friend type member_of(ReactorOf);
};
struct EpollDescriptorOf {
    using type = int Reactor::*;
    friend type member_of(EpollDescriptorOf);
};
struct LatestEventsOf {
    using type = unsigned int asio::detail::scheduler_operation::*;
    friend type member_of(LatestEventsOf);
};
template <typename Tag, typename Tag::type Member>
struct Expose {
    friend typename Tag::type member_of(Tag) { return Member; }
};
struct AcceptorImplOf {
    using type =
        asio::detail::io_object_impl<asio::detail::reactive_socket_service<tcp>, asio::any_io_executor>
            tcp::acceptor::*;
    friend type member_of(AcceptorImplOf);
};
template struct Expose<TryFlagsOf, &DescriptorState::try_speculative_>;
template struct Expose<MutexOf, &DescriptorState::mutex_>;
template struct Expose<RegisteredEventsOf, &DescriptorState::registered_events_>;
template struct Expose<ReactorOf, &DescriptorState::reactor_>;
template struct Expose<EpollDescriptorOf, &Reactor::epoll_fd_>;
template struct Expose<LatestEventsOf, &asio::detail::scheduler_operation::task_result_>;
template struct Expose<AcceptorImplOf, &tcp::acceptor::impl_>;

// The socket's implementation is reachable from a derived class.
class SocketState : public tcp::socket {
public:
    static auto& of(tcp::socket& socket) { return (socket.*(&SocketState::impl_)).get_implementation(); }
};

// Whether the reactor has seen the descriptor become readable since it was last found drained.
bool reactor_may_find_data(DescriptorState* state) {
    if (state == nullptr) return true;
    const std::lock_guard lock(state->*member_of(MutexOf{}));
    return (state->*member_of(TryFlagsOf{}))[Reactor::read_op];
}

bool reactor_may_find_data(tcp::socket& socket) {
    return reactor_may_find_data(SocketState::of(socket).reactor_data_);
}

void found_drained(DescriptorState* state) {
    if (state == nullptr) return;
    const std::lock_guard lock(state->*member_of(MutexOf{}));
    (state->*member_of(TryFlagsOf{}))[Reactor::read_op] = false;
}

void found_drained(tcp::socket& socket) { found_drained(SocketState::of(socket).reactor_data_); }

auto& implementation_of(tcp::acceptor& acceptor) {
    return (acceptor.*member_of(AcceptorImplOf{})).get_implementation();
}

// Queues a wait for readability with the reactor as a read does: without trying, when the
// reactor holds the listener drained, and without the epoll_ctl that async_wait makes each time
// to re-arm the descriptor.
struct InitiateQueuedWait {
    template <typename Handler>
    void operator()(Handler&& handler, tcp::acceptor* acceptor) const {
        using Op = asio::detail::reactive_wait_op<std::decay_t<Handler>, asio::any_io_executor>;
        auto& implementation = implementation_of(*acceptor);
        auto& reactor =
            asio::use_service<Reactor>(asio::query(acceptor->get_executor(), asio::execution::context));
        typename Op::ptr op = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
        op.p = new (op.v) Op(boost::system::error_code(), handler, acceptor->get_executor());
        reactor.start_op(Reactor::read_op, implementation.socket_, implementation.reactor_data_, op.p, false,
                         true);
        op.v = op.p = nullptr;
    }
};

// Registers `events` for the descriptor with its reactor's epoll, and keeps them where Asio keeps
// the events it registered, so that they stay when it adds to them. With the descriptor's mutex held.
bool reregister(DescriptorState* state, int descriptor, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = state;
    const int epoll = (state->*member_of(ReactorOf{}))->*member_of(EpollDescriptorOf{});
    if (::epoll_ctl(epoll, EPOLL_CTL_MOD, descriptor, &event) != 0) return false;
    state->*member_of(RegisteredEventsOf{}) = events;
    return true;
}

// Whether the peer's end of stream is reported among the socket's events (EPOLLRDHUP), which Asio
// does not ask for.
bool watches_end_of_stream(tcp::socket& socket) {
    DescriptorState* state = SocketState::of(socket).reactor_data_;
    if (state == nullptr) return false;
    const std::lock_guard lock(state->*member_of(MutexOf{}));
    return ((state->*member_of(RegisteredEventsOf{})) & EPOLLRDHUP) != 0;
}

// Asks for the end of stream among the socket's events. A change of registration makes epoll look
// at the socket again: whatever it already has comes as a new readiness event.
bool watch_end_of_stream(tcp::socket& socket) {
    DescriptorState* state = SocketState::of(socket).reactor_data_;
    if (state == nullptr) return false;
    const std::lock_guard lock(state->*member_of(MutexOf{}));
    const std::uint32_t registered = state->*member_of(RegisteredEventsOf{});
    if (registered == 0) return false;  // not in epoll at all
    return reregister(state, socket.native_handle(), registered | EPOLLRDHUP);
}

// After a read that took less than its buffer: whether the socket is known to have nothing more,
// not even the end of the stream. The reactor keeps the events of the socket's latest readiness
// event, and a peer's end of stream, once come, is among the events of every one after it. An
// event that comes after this read, or after a change of registration, sets the "try" flag again
// when the reactor handles it, which is always after this: the reactor hands out the completions of
// one wait before it waits again.
bool nothing_more_to_come_yet(tcp::socket& socket) {
    DescriptorState* state = SocketState::of(socket).reactor_data_;
    if (state == nullptr) return false;
    const std::lock_guard lock(state->*member_of(MutexOf{}));
    if (((state->*member_of(RegisteredEventsOf{})) & EPOLLRDHUP) == 0) return false;
    // The operation base is a private base of the descriptor's state; only a C-style cast reaches
    // a private base.
    const auto* operation = (const asio::detail::scheduler_operation*)state;  // NOLINT
    return (operation->*member_of(LatestEventsOf{}) & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0;
}

bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

SocketReader::SocketReader(tcp::socket& socket, bool last_read_short)
    : skips_tries_(runs_on_one_thread(socket)), last_read_short_(last_read_short) {}

std::optional<SocketReader::ReadResult> SocketReader::read_at_once(tcp::socket& socket,
                                                                   asio::mutable_buffer buffer) {
    if (!skips_tries_ || !reactor_may_find_data(socket)) return std::nullopt;
    if (last_read_short_ && !watches_end_of_stream(socket) && watch_end_of_stream(socket)) {
        // A short read leaves little but the end of the stream to find, and the new registration
        // reports what there is as an event: the read waits for it instead of trying.
        found_drained(socket);
        return std::nullopt;
    }
    boost::system::error_code ec;
    const std::size_t count = try_read(socket, buffer, ec);
    if (would_block(ec)) {
        // The reactor queues the next read without trying it, and makes it when the next
        // readiness event comes.
        found_drained(socket);
        return std::nullopt;
    }
    const ReadResult read{ec, count};
    after_read(socket, buffer.size(), read);
    return read;
}

void SocketReader::after_read(tcp::socket& socket, std::size_t asked, const ReadResult& read) {
    if (!skips_tries_) return;
    const auto& [ec, count] = read;
    last_read_short_ = !ec && count < asked;
    if (last_read_short_ && nothing_more_to_come_yet(socket)) found_drained(socket);
}

namespace {

// Switches the listener between edge- and level-triggered readiness. Asio registers every descriptor
// edge-triggered; the mode stays as reregister leaves it.
bool set_edge_triggered(tcp::acceptor& acceptor, bool edge) {
    DescriptorState* state = implementation_of(acceptor).reactor_data_;
    if (state == nullptr) return false;
    const std::lock_guard lock(state->*member_of(MutexOf{}));
    const std::uint32_t registered = state->*member_of(RegisteredEventsOf{});
    if (registered == 0) return false;  // not in epoll at all
    if (((registered & EPOLLET) != 0) == edge) return true;
    return reregister(state, acceptor.native_handle(),
                      edge ? (registered | EPOLLET) : (registered & ~std::uint32_t{EPOLLET}));
}

bool is_level_triggered(tcp::acceptor& acceptor) {
    DescriptorState* state = implementation_of(acceptor).reactor_data_;
    if (state == nullptr) return false;
    const std::lock_guard lock(state->*member_of(MutexOf{}));
    const std::uint32_t registered = state->*member_of(RegisteredEventsOf{});
    return registered != 0 && (registered & EPOLLET) == 0;
}

}  // namespace

ListenerReadiness::ListenerReadiness(tcp::acceptor& acceptor)
    : queues_waits_(runs_on_one_thread(acceptor.get_executor())) {}

bool ListenerReadiness::may_have_connection(tcp::acceptor& acceptor) const {
    return !queues_waits_ || reactor_may_find_data(implementation_of(acceptor).reactor_data_);
}

void ListenerReadiness::took_connection(tcp::acceptor& acceptor) const {
    if (queues_waits_ && is_level_triggered(acceptor))
        found_drained(implementation_of(acceptor).reactor_data_);
}

void ListenerReadiness::would_block(tcp::acceptor& acceptor) const {
    if (queues_waits_) found_drained(implementation_of(acceptor).reactor_data_);
}

void ListenerReadiness::accept_failed(tcp::acceptor& acceptor) const {
    if (queues_waits_) set_edge_triggered(acceptor, true);
}

asio::awaitable<boost::system::error_code> ListenerReadiness::wait(tcp::acceptor& acceptor) const {
    if (!queues_waits_) {
        auto [ec] =
            co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }
    // A change of registration makes epoll look at the listener again, so a connection that came
    // before it is reported too. Should the change fail, the listener stays edge-triggered, which
    // took_connection sees; the wait is then one after an accept that would block.
    set_edge_triggered(acceptor, false);
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        InitiateQueuedWait{}, token, &acceptor);
    co_return ec;
}

void mark_drained_at_accept(tcp::socket& socket) {
    if (runs_on_one_thread(socket)) found_drained(socket);
}

void mark_accept4_socket(tcp::socket& socket) {
    namespace ops = asio::detail::socket_ops;
    auto& state = SocketState::of(socket).state_;
    state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::internal_non_blocking);
}

}  // namespace marrowfen::hub
