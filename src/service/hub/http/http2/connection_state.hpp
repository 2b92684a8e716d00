#pragma once

// One HTTP/2 connection, in three files: the pump between socket and session, with the connection's
// life and deadlines (connection.cpp); the session's callbacks and the judging of late frames
// (session_callbacks.cpp); and the stream table with admission, routing and responses (streams.cpp).
//
// Ownership: the connection's task owns the connection. Everything it starts ends before the
// connection does: its coroutines are joined, its timers are its members, and blocking work hands
// its response back through the connection's executor to a task that waits for every such response
// before it lets the connection go. The tracker entry belongs to serve_connection, which awaits
// this task. A wake for admission reaches the connection through a ticket it clears when it goes.

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/hub/http/admission.hpp"
#include "service/hub/http/budget.hpp"
#include "service/hub/http/connection_tracker.hpp"
#include "service/hub/http/deadline.hpp"
#include "service/hub/http/http2/frame_cutter.hpp"
#include "service/hub/http/http2/limits.hpp"
#include "service/hub/http/http2/peer_streams.hpp"
#include "service/hub/http/http2/stream.hpp"
#include "service/hub/http/message.hpp"

namespace marrowfen::hub {

// nghttp2's data source callback for response bodies; its user data is the connection.
ssize_t http2_read_response_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buffer,
                                 std::size_t size, std::uint32_t* flags, nghttp2_data_source* source,
                                 void* user_data);

// The life of a connection. It only moves forward: each state takes in the ones before it.
enum class ConnectionLife : std::uint8_t {
    starting,     // no request whole yet: the first must be by the first request's deadline
    open,         // serving
    peer_goaway,  // the peer sent GOAWAY; what it sent with it is still read, then this side answers
    goaway_sent,  // this side's GOAWAY is out or on its way: nothing new is taken
    input_ended,  // the peer's input has ended, or nghttp2 takes no more of it
    closing,      // ends now, whatever is under way
};

enum class ReadState : std::uint8_t {
    working,        // handing what was read to nghttp2
    awaiting_peer,  // a read waits for the peer
    paused,         // waits for work or output to drain (Http2ReadPause)
    ended,
};

class Http2Connection {
public:
    using Clock = std::chrono::steady_clock;

    Http2Connection(boost::asio::ip::tcp::socket socket, SharedRoutes routes, Http2Options options);
    Http2Connection(const Http2Connection&) = delete;
    Http2Connection& operator=(const Http2Connection&) = delete;
    ~Http2Connection();

    // Serves the connection until it ends and every response it started has come back.
    boost::asio::awaitable<void> run(std::string received);

private:
    friend struct SessionCallbacks;

    struct ReadSide {
        explicit ReadSide(const boost::asio::any_io_executor& executor) : wake(executor) {}
        ReadState state = ReadState::working;
        std::vector<std::uint8_t> input;  // received bytes not yet given to nghttp2: [at, end)
        std::size_t at = 0;
        std::size_t end = 0;
        FrameCutter frames;
        PeerStreams peer_streams;
        boost::asio::steady_timer wake;  // cancelled to end a pause
    };

    struct WriteSide {
        explicit WriteSide(const boost::asio::any_io_executor& executor) : wake(executor) {}
        std::string sending;  // the write under way; empty while none is
        std::string queued;   // output taken from nghttp2 for the next write
        Clock::time_point began;
        // Cancelled to wake the writer; once both loops are done, to tell the task that the last
        // blocking work is back.
        boost::asio::steady_timer wake;
    };

    // connection.cpp: the pump, the connection's life and its deadlines.
    boost::asio::awaitable<void> read_loop();
    boost::asio::awaitable<void> write_loop();
    boost::asio::awaitable<bool> flush();
    bool gather_output();
    std::optional<Http2ReadPause> read_pause();
    bool wants_input() const;
    bool finished() const;
    bool quiet() const;
    void update_idle();
    void advance(ConnectionLife to);
    void reply_to_goaway();
    void give_up(std::uint32_t error_code);
    void peer_closed();
    void close_now();
    void wake_writer();
    void wake_reader() { read_.wake.cancel(); }
    void on_deadline();
    void made_progress();
    void abandoned(const Http2Stream& stream);

    // session_callbacks.cpp
    bool open_session();
    void close_session();
    void judge_frame(const FrameHeader& frame);
    bool holds_open(std::int32_t stream_id) const;

    // streams.cpp: the stream table, admission and responses.
    Http2Stream* find_stream(std::int32_t stream_id);
    Http2Stream* live_stream(std::int32_t stream_id);
    Http2Stream* open_stream(std::int32_t stream_id);
    void forget_stream(Http2Stream& stream);
    void set_phase(Http2Stream& stream, StreamPhase to);
    std::size_t in_phase(StreamPhase phase) const { return in_phase_[phase_index(phase)]; }
    void responses_released();
    void work_released();
    bool admits() const;
    HeldResponse hold_response(Response response);
    void head_complete(Http2Stream& stream);
    void wait_for_admission(Http2Stream& stream);
    void admit_waiting();
    void start_routing(Http2Stream& stream);
    void on_route_step(Http2Stream& stream, HeldStep step);
    void finish_body(Http2Stream& stream);
    void run_blocking(std::int32_t stream_id, BlockingWork work);
    void on_work_done(std::int32_t stream_id, HeldResponse held);
    void drop_response(HeldResponse& held);
    void drop_head(Http2Stream& stream);
    void drop_body(Http2Stream& stream);
    void keep_body(Http2Stream& stream, std::string_view chunk);
    void reset_stream(Http2Stream& stream, std::uint32_t error_code);
    void refuse(Http2Stream& stream);
    void respond(Http2Stream& stream, HeldResponse held);
    void body_taken(Http2Stream& stream);
    void response_sent(std::int32_t stream_id);
    void check_counts_at_close() const;

    boost::asio::ip::tcp::socket socket_;
    const boost::asio::any_io_executor executor_;
    const SharedRoutes routes_;
    const std::function<void(Http2ReadPause)> on_read_paused_;
    const ConnectionTimeouts timeouts_;
    ProcessBudgets& budgets_;
    // This connection's shares of the budgets; before the streams, whose holds refer to them.
    ByteBudget responses_;  // responses made and not yet taken by nghttp2; no limit of its own
    ByteBudget bodies_{HTTP2_CONNECTION_BODY_BUDGET};
    ByteBudget work_;  // what its queued blocking work holds; no limit of its own
    ReadSide read_;
    WriteSide write_;
    Deadline deadline_;  // the earliest deadline in force
    Deadline::Watch deadline_watch_;
    // The first request's deadline, and after that the earliest deadline of a request that was
    // abandoned unfinished; either holds until a request is whole or a response taken.
    Clock::time_point stall_due_;
    std::shared_ptr<AdmissionWaiters::Ticket> admission_;
    nghttp2_session* session_ = nullptr;
    std::list<Http2Stream> streams_;  // every stream with state of ours, oldest first
    std::set<std::int32_t> waiting_;  // the streams in the waiting phase, oldest first
    std::array<std::size_t, STREAM_PHASE_COUNT> in_phase_{};
    std::size_t work_out_ = 0;  // blocking work whose response has not come back
    ConnectionLife life_ = ConnectionLife::starting;
    bool trim_on_close_ = false;             // it held much: its freed memory goes back to the system
    bool admitting_ = false;                 // admit_waiting is under way
    ConnectionTracker::Attachment tracked_;  // last: detaches first
};

}  // namespace marrowfen::hub
