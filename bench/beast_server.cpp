// The floor the benchmark holds the project's server against: plain Beast
// on loopback with nothing but what serving takes. N threads on one
// io_context, a plain socket per connection (no timers, no strand), one
// buffer and one message per connection. It answers every request with the
// body given on the command line and the headers the project's server
// sends with GET /.
//   usage: corvex_beast_floor THREADS BODY_FILE
// Prints "port=N" once listening, then serves until its standard input closes.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<const std::string> body)
        : socket_(std::move(socket)), body_(std::move(body)) {}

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
        response_.result(http::status::ok);
        response_.version(request_.version());
        response_.set(http::field::content_type, "application/json");
        response_.set(http::field::cache_control, "no-store");
        response_.set("X-Content-Type-Options", "nosniff");
        response_.keep_alive(request_.keep_alive());
        response_.body() = *body_;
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
    std::shared_ptr<const std::string> body_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    http::response<http::string_body> response_;
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(net::io_context& ioc, std::shared_ptr<const std::string> body)
        : ioc_(ioc), acceptor_(ioc), body_(std::move(body)) {
        const tcp::endpoint endpoint(net::ip::address_v4::loopback(), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen(net::socket_base::max_listen_connections);
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

    void accept() {
        acceptor_.async_accept(ioc_, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
            if (!ec) {
                socket.set_option(tcp::no_delay(true), ec);
                std::make_shared<Session>(std::move(socket), self->body_)->start();
            }
            self->accept();
        });
    }

    void close() {
        beast::error_code ec;
        acceptor_.close(ec);
    }

private:
    net::io_context& ioc_;
    tcp::acceptor acceptor_;
    std::shared_ptr<const std::string> body_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: corvex_beast_floor THREADS BODY_FILE\n";
        return 2;
    }
    const int threads = std::max(1, std::atoi(argv[1]));
    std::ifstream in(argv[2], std::ios::binary);
    auto body = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        std::cerr << "cannot read " << argv[2] << "\n";
        return 2;
    }

    net::io_context ioc(threads);
    auto listener = std::make_shared<Listener>(ioc, body);
    listener->accept();
    std::printf("port=%u\n", listener->port());
    std::fflush(stdout);

    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
    // Serves until the driver closes our standard input.
    for (int c; (c = std::getchar()) != EOF;) {
    }
    ioc.stop();
    for (auto& t : pool) t.join();
    return 0;
}
