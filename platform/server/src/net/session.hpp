// A session: one connection from its first byte to its close. It reads and
// frames each request, hands it to the request handler or to a function
// call, writes the answer, lingers after an answer that ends the connection,
// and drains what a client still sends then.
#pragma once

#include "connection.hpp"
#include "net/names.hpp"
#include "runtime/component_runtime.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace navo {
namespace in_vornak {

class Lane;
class SessionSet;
class CallsInFlight;

// One connection. Everything it does runs on its lane's one thread, one
// operation chain at a time, so it needs neither strand nor lock; other
// threads reach it only by posting.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<Lane> lane, Socket socket, std::shared_ptr<ServerCore> core,
            std::shared_ptr<SessionSet> sessions, std::shared_ptr<CallsInFlight> calls, const ServerLimits& limits,
            std::shared_ptr<std::atomic<int>> refusals_lingering);

    ~Session();

    std::atomic<bool> idle{true};       // waiting for the first byte of a request
    std::atomic<bool> evicting{false};  // picked to make room

    void start();

    // Safe from any thread: closes now, or after the answer being prepared.
    void stop_gently();

    // Safe from any thread: closes the connection if it is still idle.
    void evict();

    // On the lane's thread.
    Clock::time_point deadline() const { return deadline_; }
    void expire() { close_now(); }

private:
    static constexpr Clock::time_point kNoDeadline = Clock::time_point::max();
    // Reads start this small, so that an idle connection holds little, and
    // double while they fill the room given, up to kReadChunk.
    static constexpr std::size_t kReadStart = 1024;

    void close_now();

    // ---- reading a request: the whole of it within one deadline, so that
    // a client trickling bytes cannot hold the connection.

    void do_read();
    void new_parser();
    void parse();
    beast::string_view pending() const;
    bool skip_empty_lines();
    bool parse_header();
    bool chunk_over_bounds(beast::string_view framing);
    void refuse_framing(http::status status, const char* identifier, const std::string& message);
    void read_more();
    void on_read_some(beast::error_code ec, std::size_t n);
    bool on_header();
    void refuse(beast::error_code ec);
    void note_request(beast::string_view method, beast::string_view target);

    // ---- answering it

    void on_request();
    void hand_to_event_stream();
    void fail_request(const std::string& what);

    struct CallCompletion;
    void begin_call(http_handling::CallPlan plan);
    void watch_for_hangup();
    void on_call_done(runtime::CallResult result);
    // With `results` (a call's results passed as text, kept alive until the
    // write ends), the body is {"results": ...} of them, written from where
    // they are after the header of `res`.
    void send(Response res, beast::string_view results = {});
    bool answer_heard() const;
    void on_write(beast::error_code ec);

    // Answers before reading anything, and leaves the connection to a
    // Refusal: the session ends, and its place under the cap is free.
    void refuse_unread(const Response& res);
    void linger();
    void drain();

    // Declared first, so that its io_context outlives the socket.
    std::shared_ptr<Lane> lane_;
    std::string remote_;
    Socket socket_;
    std::shared_ptr<ServerCore> core_;
    std::shared_ptr<SessionSet> sessions_;
    std::shared_ptr<CallsInFlight> calls_;
    const ServerLimits limits_;
    std::shared_ptr<std::atomic<int>> refusals_lingering_;
    std::size_t body_limit_ = 0;  // of the request being read
    http_handling::RouteContext context_;

    // Kept across the connection's requests, so their storage is reused.
    beast::flat_buffer buffer_;
    boost::optional<http::request_parser<http::string_body>> parser_;
    Request request_;
    std::string body_;  // the last request's body storage, for the next one
    std::string out_;
    // Results passed as text, written from where they are until the write ends.
    boost::optional<runtime::ResultsText> answer_;
    std::string log_method_;
    std::string log_target_;

    Clock::time_point deadline_ = kNoDeadline;
    Clock::time_point started_{};
    std::int64_t call_id_ = 0;  // the request in hand reached a function
    // Its events are heard; by the host's listeners (who get every array),
    // or only by the console (which shows the arrays of small calls alone).
    bool reported_ = false;
    bool host_hears_ = false;
    int status_ = 0;
    bool keep_alive_ = false;
    bool header_seen_ = false;
    std::size_t header_bytes_ = 0;  // of the request in hand
    bool chunk_line_seen_ = false;  // by the last put()
    std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> on_chunk_header_ =
        [this](std::uint64_t, beast::string_view, beast::error_code&) { chunk_line_seen_ = true; };
    bool in_call_ = false;
    bool writing_ = false;
    bool stopping_ = false;
    bool closed_ = false;
    std::unique_ptr<char[]> discard_;  // only while lingering
    std::size_t lingered_ = 0;
    std::size_t read_chunk_ = kReadStart;
    runtime::ComponentRuntime::CallHandle call_;
};

}  // namespace in_vornak
}  // namespace navo
