#include "console.hpp"
#include "navo/in_vornak/json_text.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <array>
#include <mutex>
#include <string>

namespace navo {
namespace in_vornak {
namespace console {

namespace net = boost::asio;
namespace json = boost::json;
using tcp = net::ip::tcp;

namespace {

// What one stream may hold for a client that reads slowly; past it events
// are dropped and the client is told how many. Above the backlog's bound,
// so that a page always gets its backlog whole.
constexpr std::size_t kPendingLimit = 2 * Feed::kBacklogBytes;

const char kHeader[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Cross-Origin-Resource-Policy: same-origin\r\n"
    "Connection: close\r\n"
    "\r\n"
    "retry: 2000\n\n";

class EventStream : public Feed::Sink, public std::enable_shared_from_this<EventStream> {
public:
    EventStream(tcp::socket& socket, std::shared_ptr<Feed> feed, std::shared_ptr<void> owner)
        : socket_(socket), executor_(socket.get_executor()), feed_(std::move(feed)), owner_(std::move(owner)) {}

    // On the socket's executor. The backlog and whatever follows it go out
    // after the header, in order.
    void start(boost::beast::string_view last_event_id) {
        send(std::string(kHeader, sizeof kHeader - 1));
        feed_->attach(shared_from_this(), last_event_id);
        read();
    }

    // ---- any thread (the feed's, under its lock) ----

    void send(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!owner_) return;
        if (pending_.size() + text.size() > kPendingLimit) {
            ++dropped_;
            return;
        }
        if (dropped_ != 0) {
            pending_ += "event: dropped\ndata: " + json_text::write(json::object{{"count", dropped_}}) + "\n\n";
            dropped_ = 0;
        }
        pending_ += text;
        if (flush_posted_) return;
        flush_posted_ = true;
        // The owner keeps the io_context alive while this is queued on it.
        net::post(executor_, [self = shared_from_this(), owner = owner_] { self->flush(); });
    }

private:
    // ---- the socket's executor ----

    void flush() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!owner_ || writing_) return;
            if (pending_.empty()) {
                flush_posted_ = false;
                return;
            }
            out_.swap(pending_);
            pending_.clear();
        }
        writing_ = true;
        net::async_write(socket_, net::buffer(out_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            self->writing_ = false;
            self->out_.clear();
            if (ec) return self->end();
            self->flush();
            self->release_if_done();
        });
    }

    // The client sends nothing more; a read ends when it leaves.
    void read() {
        reading_ = true;
        socket_.async_read_some(net::buffer(discard_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            self->reading_ = false;
            if (ec) return self->end();
            self->read();
        });
    }

    void end() {
        feed_->detach(this);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (ended_) return release_if_done_locked();
            ended_ = true;
            pending_.clear();
        }
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        release_if_done();
    }

    // The socket belongs to the owner: it stays until no operation of ours
    // is left on it.
    void release_if_done() {
        std::lock_guard<std::mutex> lock(mutex_);
        release_if_done_locked();
    }

    void release_if_done_locked() {
        if (ended_ && !reading_ && !writing_) owner_.reset();
    }

    tcp::socket& socket_;
    net::any_io_executor executor_;
    std::shared_ptr<Feed> feed_;

    std::mutex mutex_;
    std::shared_ptr<void> owner_;  // guarded; null once released
    std::string pending_;          // guarded
    std::size_t dropped_ = 0;      // guarded
    bool flush_posted_ = false;    // guarded
    bool ended_ = false;           // guarded

    // The socket's executor only.
    std::string out_;
    bool writing_ = false;
    bool reading_ = false;
    std::array<char, 1024> discard_{};
};

}  // namespace

void serve_events(tcp::socket& socket, const http_handling::Request& req, std::shared_ptr<Feed> feed,
                  std::shared_ptr<void> owner) {
    auto last = req.find("Last-Event-ID");
    std::make_shared<EventStream>(socket, std::move(feed), std::move(owner))
        ->start(last == req.end() ? boost::beast::string_view() : last->value());
}

}  // namespace console
}  // namespace in_vornak
}  // namespace navo
