#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/version.hpp>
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
// guards it. An explicit instantiation may name private members; these hand out pointers to them.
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
template <typename Tag, typename Tag::type Member>
struct Expose {
    friend typename Tag::type member_of(Tag) { return Member; }
};
template struct Expose<TryFlagsOf, &DescriptorState::try_speculative_>;
template struct Expose<MutexOf, &DescriptorState::mutex_>;

// The socket's implementation is reachable from a derived class.
class SocketState : public tcp::socket {
public:
    static auto& of(tcp::socket& socket) { return (socket.*(&SocketState::impl_)).get_implementation(); }
};

// Whether the reactor has seen the socket become readable since it was last found drained.
bool reactor_may_find_data(tcp::socket& socket) {
    DescriptorState* state = SocketState::of(socket).reactor_data_;
    if (state == nullptr) return true;
    const std::lock_guard lock(state->*member_of(MutexOf{}));
    return (state->*member_of(TryFlagsOf{}))[Reactor::read_op];
}

void found_drained(tcp::socket& socket) {
    DescriptorState* state = SocketState::of(socket).reactor_data_;
    if (state == nullptr) return;
    const std::lock_guard lock(state->*member_of(MutexOf{}));
    (state->*member_of(TryFlagsOf{}))[Reactor::read_op] = false;
}

bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

SocketReader::SocketReader(tcp::socket& socket) : skips_tries_(runs_on_one_thread(socket)) {}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> SocketReader::read_some(
    tcp::socket& socket, asio::mutable_buffer buffer) const {
    if (!skips_tries_) co_return co_await socket.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec;
    std::size_t count = 0;
    // Only a try that would block proves the socket drained. A read that takes less than its
    // buffer does not: the end of the stream may have come with the bytes, in the same readiness
    // event, and no event follows it.
    if (reactor_may_find_data(socket)) {
        count = try_read(socket, buffer, ec);
        if (!would_block(ec)) co_return std::tuple{ec, count};
        found_drained(socket);
    }
    // The reactor queues the read without trying it, and makes it when the next readiness event
    // comes.
    co_return co_await socket.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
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
