#pragma once

// One HTTP/2 connection, in three files: the pump between socket and session (connection.cpp), the
// session's callbacks and the judging of late frames (session_callbacks.cpp), and the stream table
// with admission, routing and answers (streams.cpp).
//
// Ownership: the connection's task owns the connection. Everything it starts ends before the
// connection does: its coroutines are joined, its timers are its members, and blocking work hands
// its answer back through the connection's executor to a task that waits for every such answer
// before it lets the connection go. The tracker entry belongs to serve_connection, which awaits
// this task. A wake for admission reaches the connection through a ticket it clears when it goes.

#include <nghttp2/nghttp2.h>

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

#include "service/hub/http/connection_tracker.hpp"
#include "service/hub/http/http2/admission.hpp"
#include "service/hub/http/http2/budget.hpp"
#include "service/hub/http/http2/connection_internal.hpp"
#include "service/hub/http/http2/frame_cutter.hpp"
#include "service/hub/http/http2/peer_streams.hpp"
#include "service/hub/http/http2/stream.hpp"
#include "service/hub/http/message.hpp"

namespace marrowfen::hub {

// nghttp2's data source callback for response bodies; its user data is the connection.
ssize_t http2_read_response_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buffer,
                                 std::size_t size, std::uint32_t* flags, nghttp2_data_source* source,
                                 void* user_data);

class Http2Connection {
public:
    using Clock = std::chrono::steady_clock;

    Http2Connection(boost::asio::ip::tcp::socket socket, SharedRoutes routes, Http2Options options);
    Http2Connection(const Http2Connection&) = delete;
    Http2Connection& operator=(const Http2Connection&) = delete;
    ~Http2Connection();

    // Serves the connection until it ends and every answer it started has come back.
    boost::asio::awaitable<void> run(std::string received);

private:
    friend struct SessionCallbacks;

    // connection.cpp: the pump.
    boost::asio::awaitable<void> read_loop();
    boost::asio::awaitable<void> write_loop();
    boost::asio::awaitable<void> deadline_loop();
    boost::asio::awaitable<bool> flush();
    bool gather_output();
    std::optional<Http2ReadPause> read_pause();
    bool wants_input() const;
    bool finished() const;
    bool quiet() const;
    void update_idle();
    void peer_closed();
    void close_now();
    void wake_writer();
    void wake_reader() { read_wake_.cancel(); }
    void deadline_moved(Clock::time_point due);
    Clock::time_point next_deadline(Clock::time_point now);
    void output_pending();

    // session_callbacks.cpp
    bool open_session();
    void close_session();
    void judge_frame(const FrameHeader& frame);
    bool holds_open(std::int32_t stream_id) const;

    // streams.cpp: the stream table, admission and answers.
    Http2Stream* find_stream(std::int32_t stream_id);
    Http2Stream* live_stream(std::int32_t stream_id);
    Http2Stream* open_stream(std::int32_t stream_id);
    void forget_stream(std::int32_t stream_id, Http2Stream& stream);
    bool admits() const;
    HeldAnswer hold_answer(Response response);
    void head_complete(std::int32_t stream_id, Http2Stream& stream);
    void wait_for_admission(std::int32_t stream_id, Http2Stream& stream);
    void admit_waiting();
    void start_routing(std::int32_t stream_id, Http2Stream& stream);
    void on_route_step(std::int32_t stream_id, HeldStep step);
    void finish_body(std::int32_t stream_id, Http2Stream& stream);
    void run_blocking(std::int32_t stream_id, BlockingWork work);
    void on_body_response(std::int32_t stream_id, HeldAnswer held);
    void route_task_done();
    void drop_head(Http2Stream& stream);
    void drop_body(Http2Stream& stream);
    void keep_body(std::int32_t stream_id, Http2Stream& stream, std::string_view chunk);
    void reset_stream(std::int32_t stream_id, Http2Stream& stream, std::uint32_t error_code);
    void refuse(std::int32_t stream_id, Http2Stream& stream);
    void answer(std::int32_t stream_id, Http2Stream& stream, HeldAnswer held);
    void drop_answer(HeldAnswer& held);
    void answers_released();
    void end_unfinished_requests(Clock::time_point opened_before);

    boost::asio::ip::tcp::socket socket_;
    const boost::asio::any_io_executor executor_;
    const SharedRoutes routes_;
    const std::function<void(Http2ReadPause)> on_read_paused_;
    const Clock::duration send_timeout_;
    const Clock::duration receive_timeout_;
    Http2Budgets& budgets_;
    // This connection's shares of the budgets; before the streams, whose holds refer to them.
    ByteBudget answers_;  // answers made and not yet taken by nghttp2; no limit of its own
    ByteBudget bodies_{HTTP2_CONNECTION_BODY_BUDGET};
    boost::asio::steady_timer wake_;       // cancelled to wake the writer
    boost::asio::steady_timer read_wake_;  // cancelled to end a read pause
    boost::asio::steady_timer deadline_;   // due at the next deadline, or never
    boost::asio::steady_timer work_back_;  // cancelled when the last blocking work comes back
    std::shared_ptr<AdmissionWaiters::Ticket> admission_;
    nghttp2_session* session_ = nullptr;
    std::list<Http2Stream> streams_;   // every stream with state of ours, oldest first
    std::set<std::int32_t> waiting_;   // streams in the waiting phase, oldest first
    std::vector<std::uint8_t> input_;  // received bytes not yet given to nghttp2: [input_at_, input_end_)
    std::size_t input_at_ = 0;
    std::size_t input_end_ = 0;
    FrameCutter frames_;
    PeerStreams peer_streams_;
    std::size_t outstanding_routes_ = 0;  // route tasks not yet answered, blocking work included
    std::size_t blocking_out_ = 0;        // blocking work whose answer has not come back
    std::size_t unsent_answers_ = 0;      // streams whose response body nghttp2 has not all taken
    Clock::time_point answer_progress_;   // when nghttp2 last took response body bytes
    Clock::time_point write_progress_;    // when the write under way began or last moved
    std::string sending_;                 // the write under way
    std::string queued_;                  // output taken from nghttp2 for the next write
    bool write_in_progress_ = false;
    bool send_failed_ = false;
    bool reading_ended_ = false;
    bool closing_ = false;      // the connection ends now, whatever is under way
    bool peer_goaway_ = false;  // the peer sent GOAWAY: its own requests still count
    bool goaway_out_ = false;   // this side's GOAWAY is on its way: no more input is looked at
    bool held_much_ = false;
    bool awaiting_peer_ = false;             // a read waits for the peer
    bool admitting_ = false;                 // admit_waiting is under way
    bool processing_input_ = false;          // the read loop works through what it read
    ConnectionTracker::Attachment tracked_;  // last: detaches first
};

}  // namespace marrowfen::hub
