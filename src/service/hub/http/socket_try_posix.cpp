/*
 * Makes the system calls directly and turns each result into a byte count and an Asio error code.
 * MSG_DONTWAIT applies to the single call, so the socket's own mode stays as it is. Reading ends
 * with the first recv that is not interrupted, while writing loops until both parts are gone or a
 * call fails.
 */
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "service/hub/http/socket_try.hpp"

namespace marrowfen::hub {

namespace asio = boost::asio;

namespace {

// Up to this size the two parts of a write are joined into one buffer.
constexpr std::size_t JOINED_SEND_BYTES = 512;

// Reads errno, so it must run before anything else that could overwrite it.
boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

}  // namespace

std::size_t try_read(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer,
                     boost::system::error_code& ec) {
    for (;;) {
        const ssize_t count = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        // A count of 0 has two meanings: with an empty buffer it is a success, otherwise the peer
        // has ended its side and the caller gets eof.
        if (count > 0 || (count == 0 && buffer.size() == 0)) {
            ec = {};
            return static_cast<std::size_t>(count);
        }
        if (count == 0) {
            ec = asio::error::eof;
            return 0;
        }
        if (errno == EINTR) continue;
        ec = (errno == EAGAIN || errno == EWOULDBLOCK) ? make_error_code(asio::error::would_block)
                                                       : last_error();
        return 0;
    }
}

std::size_t try_write(asio::ip::tcp::socket& socket, asio::const_buffer first, asio::const_buffer second,
                      boost::system::error_code& ec, ThenEnd then_end) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process; with it the call fails with EPIPE.
    const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (then_end == ThenEnd::yes ? MSG_MORE : 0);
    std::size_t written = 0;
    asio::const_buffer parts[2] = {first, second};
    while (parts[0].size() + parts[1].size() > 0) {
        ssize_t sent = 0;
        // Also taken once a partial send has used up the first part.
        if (parts[0].size() == 0 || parts[1].size() == 0) {
            const asio::const_buffer& part = parts[0].size() != 0 ? parts[0] : parts[1];
            sent = ::send(socket.native_handle(), part.data(), part.size(), flags);
        } else if (parts[0].size() + parts[1].size() <= JOINED_SEND_BYTES) {
            // A small answer (a head and a short body) costs less as one send of a copy than as a
            // sendmsg, whose message and vector the system must first copy in.
            char joined[JOINED_SEND_BYTES];
            std::memcpy(joined, parts[0].data(), parts[0].size());
            std::memcpy(joined + parts[0].size(), parts[1].data(), parts[1].size());
            sent = ::send(socket.native_handle(), joined, parts[0].size() + parts[1].size(), flags);
        } else {
            iovec vector[2] = {{const_cast<void*>(parts[0].data()), parts[0].size()},
                               {const_cast<void*>(parts[1].data()), parts[1].size()}};
            msghdr message{};
            message.msg_iov = vector;
            message.msg_iovlen = 2;
            sent = ::sendmsg(socket.native_handle(), &message, flags);
        }
        if (sent < 0) {
            if (errno == EINTR) continue;
            ec = (errno == EAGAIN || errno == EWOULDBLOCK) ? make_error_code(asio::error::would_block)
                                                           : last_error();
            // Bytes from earlier rounds still count, so on an error the caller must go on after
            // `written`, not from the start.
            return written;
        }
        written += static_cast<std::size_t>(sent);
        std::size_t left = static_cast<std::size_t>(sent);
        // Parts of 300 and 1000 bytes with 700 sent shrink by 300 and 400, leaving 0 and 600, so
        // the next round is a plain send.
        for (asio::const_buffer& part : parts) {
            const std::size_t taken = left < part.size() ? left : part.size();
            part += taken;
            left -= taken;
        }
    }
    ec = {};
    return written;
}

}  // namespace marrowfen::hub
