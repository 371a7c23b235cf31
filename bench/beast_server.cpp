// The floors the benchmark holds the project's server against: plain Beast on
// loopback with nothing but what serving takes. N threads, each owning an
// io_context; the connections are dealt to them in turn, as the project's
// server deals them to its I/O threads. A plain socket per connection (no
// timers, no strand), one buffer and one message per connection.
// - GET / (any path but the one below) answers the body given on the command
//   line with the headers the project's server sends with GET /.
// - With ADD_EXECUTABLE, every thread also owns one warm process of it, its
//   stdin and stdout registered once with that thread's io_context. POST
//   /demo/add turns the body into the request line by text alone (the
//   function's name put in front of the body's members: no JSON is parsed or
//   written) and goes to its own thread's process: written at once when the
//   process is free, else queued, and when an answer line arrives that thread
//   answers it and writes the next queued request itself. The answer is the
//   line the process wrote. What a warm call costs where the architecture
//   does nothing but that.
// - With ONCE_EXECUTABLE as well, POST /demo/once runs the one-shot function
//   right there on the thread, blocking it: the request line written to a
//   process started with posix_spawn (the bare spawn floor's environment),
//   the answer line read and sent back, and while it goes out, the process
//   waited for and the next call's started. What a one-shot call costs once
//   HTTP is added to a bare spawn, and nothing else.
//   usage: corvex_beast_floor THREADS BODY_FILE [ADD_EXECUTABLE [ONCE_EXECUTABLE]]
// Prints "port=N" once listening, then serves until its standard input closes.
#include "piped_child.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// One warm process owned by one thread: calls go to it one at a time, in
// the order they came.
class Worker {
public:
    using Done = std::function<void(bool ok, const std::string& line)>;

    Worker(net::io_context& ioc, const char* path) : in_(ioc), out_(ioc) {
        bench::PipedChild child;
        if (const int e = bench::spawn_piped(path, environ, child))
            throw std::runtime_error(std::string("cannot start ") + path + ": " + std::strerror(e));
        pid_ = child.pid;
        ::fcntl(child.in, F_SETFL, O_NONBLOCK);
        in_.assign(child.in);  // registered with the thread's reactor here, once
        out_.assign(child.out);
        read_answer();
    }

    ~Worker() {
        beast::error_code ec;
        in_.close(ec);
        out_.close(ec);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }

    // On the owning thread.
    void call(std::string line, Done done) {
        queue_.push_back({std::move(line), std::move(done)});
        if (queue_.size() == 1) write_head();
    }

private:
    struct Call {
        std::string line;
        Done done;
    };

    // The pipe nearly always takes a request line whole: written here and
    // now, the reactor only for what it did not take.
    void write_head() {
        const std::string& line = queue_.front().line;
        ssize_t n;
        do {
            n = ::write(in_.native_handle(), line.data(), line.size());
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(line.size())) return;
        if (n < 0 && errno != EAGAIN) return fail();
        const std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
        net::async_write(in_, net::buffer(line.data() + done, line.size() - done),
                         [this](beast::error_code ec, std::size_t) {
                             if (ec) fail();
                         });
    }

    // Always armed: the next answer is read as soon as the process writes it.
    void read_answer() {
        out_.async_read_some(net::buffer(chunk_), [this](beast::error_code ec, std::size_t n) {
            if (ec) return fail();
            const std::size_t from = buffer_.size();
            buffer_.append(chunk_, n);
            std::size_t scanned = from, nl;
            while ((nl = buffer_.find('\n', scanned)) != std::string::npos) {
                if (queue_.empty()) return fail();  // a line nobody asked for
                answer_.assign(buffer_, 0, nl);
                buffer_.erase(0, nl + 1);
                scanned = 0;
                Call call = std::move(queue_.front());
                queue_.pop_front();
                if (!queue_.empty()) write_head();
                call.done(true, answer_);
            }
            read_answer();
        });
    }

    void fail() {
        if (failed_) return;
        failed_ = true;
        std::fprintf(stderr, "corvex_beast_floor: the warm process failed\n");
        for (Call& c : queue_) c.done(false, {});
        queue_.clear();
    }

    pid_t pid_ = -1;
    net::posix::stream_descriptor in_;
    net::posix::stream_descriptor out_;
    std::deque<Call> queue_;
    char chunk_[65536];
    std::string buffer_;
    std::string answer_;
    bool failed_ = false;
};

// One-shot processes of one function, one call each, on one thread,
// started as the bare spawn floor starts them. The next call's process is
// started as soon as a call is answered, while the answer goes out, as the
// project's server starts a spare.
class OneShot {
public:
    explicit OneShot(const char* path) : path_(path) {}
    ~OneShot() { end(); }

    // Blocks for the call, start (unless a spare waits) to answer: the
    // answer line without its newline. False when the process gave none.
    bool call(const std::string& request, std::string& answer) {
        if (child_.pid < 0 && !start()) return false;
        std::string pending;
        if (!bench::write_all(child_.in, request) || !bench::read_line(child_.out, pending, answer)) return false;
        answer.pop_back();
        return true;
    }

    // After the answer has been handed on: the process waited for, and the
    // next call's started.
    void next() {
        end();
        start();
    }

private:
    bool start() { return bench::spawn_piped(path_, bench::bare_environment(), child_) == 0; }

    void end() {
        if (child_.in >= 0) ::close(child_.in);
        if (child_.out >= 0) ::close(child_.out);
        if (child_.pid > 0) {
            int status;
            while (::waitpid(child_.pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        child_ = {};
    }

    const char* path_;
    bench::PipedChild child_;
};

struct Lane {
    net::io_context ioc{1};
    std::unique_ptr<Worker> worker;  // with ADD_EXECUTABLE
    std::unique_ptr<OneShot> once;   // with ONCE_EXECUTABLE
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, Lane& lane, std::shared_ptr<const std::string> body)
        : socket_(std::move(socket)), lane_(lane), body_(std::move(body)) {}

    void start() { read(); }

private:
    void read() {
        request_ = {};
        http::async_read(socket_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(beast::error_code ec) {
        if (ec) return close();
        response_ = {};
        response_.version(request_.version());
        response_.keep_alive(request_.keep_alive());
        response_.set(http::field::content_type, "application/json");
        response_.set(http::field::cache_control, "no-store");
        response_.set("X-Content-Type-Options", "nosniff");
        if (request_.method() == http::verb::post && request_.target() == "/demo/add" && lane_.worker) return call();
        if (request_.method() == http::verb::post && request_.target() == "/demo/once" && lane_.once) return once();
        response_.result(http::status::ok);
        response_.body() = *body_;
        write();
    }

    // {"args":...} becomes {"function":"NAME","args":...}: text, no JSON.
    // False, with the answer set, for a body that is no object.
    bool request_line(const char* function, std::string& line) {
        const std::string& body = request_.body();
        const std::size_t open = body.find_first_not_of(" \t\r\n");
        if (open == std::string::npos || body[open] != '{') {
            response_.result(http::status::bad_request);
            return false;
        }
        std::size_t end = body.find_last_not_of(" \t\r\n") + 1;
        line.reserve(end - open + 24);
        line.append("{\"function\":\"").append(function).append("\",");
        line.append(body, open + 1, end - open - 1);
        line.push_back('\n');
        return true;
    }

    void once() {
        std::string line;
        if (!request_line("once", line)) return write();
        const bool ok = lane_.once->call(line, response_.body());
        response_.result(ok ? http::status::ok : http::status::internal_server_error);
        write();
        lane_.once->next();
    }

    void call() {
        std::string line;
        if (!request_line("add", line)) return write();
        lane_.worker->call(std::move(line), [self = shared_from_this()](bool ok, const std::string& answer) {
            self->response_.result(ok ? http::status::ok : http::status::internal_server_error);
            self->response_.body() = answer;
            self->write();
        });
    }

    void write() {
        response_.prepare_payload();
        http::async_write(socket_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_write(ec);
        });
    }

    void on_write(beast::error_code ec) {
        if (ec || !response_.keep_alive()) return close();
        read();
    }

    void close() {
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

    tcp::socket socket_;
    Lane& lane_;
    std::shared_ptr<const std::string> body_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    http::response<http::string_body> response_;
};

// Accepts on the first lane's thread and deals each connection to the next
// lane, whose thread alone then runs it.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(std::vector<std::unique_ptr<Lane>>& lanes, std::shared_ptr<const std::string> body)
        : lanes_(lanes), acceptor_(lanes.front()->ioc), body_(std::move(body)) {
        const tcp::endpoint endpoint(net::ip::address_v4::loopback(), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen(net::socket_base::max_listen_connections);
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

    void accept() {
        Lane& lane = *lanes_[next_++ % lanes_.size()];
        acceptor_.async_accept(lane.ioc, [self = shared_from_this(), &lane](beast::error_code ec, tcp::socket socket) {
            if (!ec) {
                socket.set_option(tcp::no_delay(true), ec);
                std::make_shared<Session>(std::move(socket), lane, self->body_)->start();
            }
            self->accept();
        });
    }

private:
    std::vector<std::unique_ptr<Lane>>& lanes_;
    tcp::acceptor acceptor_;
    std::shared_ptr<const std::string> body_;
    std::size_t next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::cerr << "usage: corvex_beast_floor THREADS BODY_FILE [ADD_EXECUTABLE [ONCE_EXECUTABLE]]\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const int threads = std::max(1, std::atoi(argv[1]));
    std::ifstream in(argv[2], std::ios::binary);
    auto body = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        std::cerr << "cannot read " << argv[2] << "\n";
        return 2;
    }

    std::vector<std::unique_ptr<Lane>> lanes;
    for (int i = 0; i < threads; ++i) {
        lanes.push_back(std::make_unique<Lane>());
        if (argc >= 4) lanes.back()->worker = std::make_unique<Worker>(lanes.back()->ioc, argv[3]);
        if (argc == 5) lanes.back()->once = std::make_unique<OneShot>(argv[4]);
    }
    auto listener = std::make_shared<Listener>(lanes, body);
    listener->accept();
    std::printf("port=%u\n", listener->port());
    std::fflush(stdout);

    std::vector<std::thread> pool;
    for (auto& lane : lanes) {
        pool.emplace_back([&ioc = lane->ioc] {
            auto work = net::make_work_guard(ioc);
            ioc.run();
        });
    }
    // Serves until the driver closes our standard input.
    for (int c; (c = std::getchar()) != EOF;) {
    }
    for (auto& lane : lanes) lane->ioc.stop();
    for (auto& t : pool) t.join();
    listener.reset();
    for (auto& lane : lanes) {
        lane->worker.reset();  // closes its pipes: the process ends
        lane->once.reset();
    }
    std::_Exit(0);  // sessions stopped mid-operation are not unwound
}
