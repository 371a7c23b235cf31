// A refusal's answer, its lingering read and its close.
#include "net/refusal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <exception>

namespace navo {
namespace in_vornak {

// The lingering path hands the socket to an object that its pending handlers keep alive; one timer
// bounds both the write and the reads after it.
void Refusal::answer(Socket socket, std::string answer, const std::shared_ptr<std::atomic<int>>& lingering) {
    if (lingering->load() < kMaxLingering) {
        try {
            // The answer is copied, not moved, so the text is still here for the direct write if
            // allocation fails.
            return std::make_shared<Refusal>(std::move(socket), answer, lingering)->start();
        } catch (const std::exception&) {
            // Out of memory: closed at once below.
        }
    }
    beast::error_code ec;
    // A client that does not read must not block the calling thread.
    socket.non_blocking(true, ec);
    if (!ec) socket.write_some(net::buffer(answer), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

Refusal::Refusal(Socket socket, std::string answer, std::shared_ptr<std::atomic<int>> lingering)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      answer_(std::move(answer)),
      lingering_(std::move(lingering)) {
    ++*lingering_;
}

// Runs once the last handler lets go, freeing a place under kMaxLingering.
Refusal::~Refusal() { --*lingering_; }

void Refusal::start() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
        self->timer_.expires_after(kLingerTime);
        self->timer_.async_wait([self](beast::error_code) { self->finish(); });
        net::async_write(self->socket_, net::buffer(self->answer_),
                         [self](beast::error_code ec, std::size_t) {
                             if (ec) return self->finish();
                             self->socket_.shutdown(tcp::socket::shutdown_send, ec);
                             self->drain();
                         });
    });
}

void Refusal::drain() {
    // The timer may have fired while the write's completion was queued.
    if (done_) return;
    socket_.async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->read_ += n;
        // Sixteen full reads of 4096 bytes reach 65536 exactly and go on; one more byte ends it.
        if (ec || self->read_ > kLingerBytes) return self->finish();
        self->drain();
    });
}

void Refusal::finish() {
    if (done_) return;
    // The handlers aborted below call finish() again and must find this set.
    done_ = true;
    timer_.cancel();
    beast::error_code ignored;
    socket_.close(ignored);
}

}  // namespace in_vornak
}  // namespace navo
