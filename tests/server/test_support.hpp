// Helpers for the server tests: a blocking HTTP client on loopback, bounded
// waits, event collectors and temporary component directories.
#pragma once

#include <navo/in_vornak/server.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::chrono::seconds kTimeout{10};

// Polls `done` until it holds or the time is up.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kTimeout) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// One client connection. Every operation is bounded by `limit` (kTimeout
// unless a test's requests are big enough to need more); a failure throws
// boost::system::system_error.
class Connection {
public:
    explicit Connection(unsigned int port, std::chrono::milliseconds limit = kTimeout) : stream_(ioc_), limit_(limit) {
        beast::error_code result = net::error::would_block;
        stream_.expires_after(limit_);
        stream_.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
                              [&](beast::error_code ec) { result = ec; });
        run();
        if (result) throw boost::system::system_error(result, "connect");
    }

    void write_raw(const std::string& bytes) {
        beast::error_code result = net::error::would_block;
        stream_.expires_after(limit_);
        net::async_write(stream_, net::buffer(bytes), [&](beast::error_code ec, std::size_t) { result = ec; });
        run();
        if (result) throw boost::system::system_error(result, "write");
    }

    // The bytes in pieces of `piece` bytes, each its own segment, with a
    // pause between them so that the server reads them one by one.
    void write_in_pieces(const std::string& bytes, std::size_t piece) {
        stream_.socket().set_option(tcp::no_delay(true));
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            if (at != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            write_raw(bytes.substr(at, piece));
        }
    }

    void write(Request req) {
        req.prepare_payload();
        beast::error_code result = net::error::would_block;
        stream_.expires_after(limit_);
        http::async_write(stream_, req, [&](beast::error_code ec, std::size_t) { result = ec; });
        run();
        if (result) throw boost::system::system_error(result, "write");
    }

    // `head`: the answer to a HEAD request, whose Content-Length announces no body.
    Response read(bool head = false) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(64u << 20);
        parser.skip(head);
        beast::error_code result = net::error::would_block;
        stream_.expires_after(limit_);
        http::async_read(stream_, buffer_, parser, [&](beast::error_code ec, std::size_t) { result = ec; });
        run();
        if (result) throw boost::system::system_error(result, "read");
        return parser.release();
    }

    // The answer to raw bytes, written whole (piece 0) or in pieces; none, and
    // a test failure, when writing or reading fails.
    std::optional<Response> answer_to(const std::string& bytes, std::size_t piece = 0) {
        try {
            if (piece) write_in_pieces(bytes, piece);
            else write_raw(bytes);
            return read();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            return std::nullopt;
        }
    }

    Response roundtrip(Request req) {
        write(std::move(req));
        return read();
    }

    // True once the server has closed the connection (end of file or reset),
    // false when it sends something more or the wait runs out.
    bool closed_by_peer(std::chrono::milliseconds limit = kTimeout) {
        if (buffer_.size() != 0) return false;
        char byte;
        beast::error_code result = net::error::would_block;
        std::size_t got = 0;
        stream_.expires_after(limit);
        stream_.async_read_some(net::buffer(&byte, 1), [&](beast::error_code ec, std::size_t n) {
            result = ec;
            got = n;
        });
        run();
        if (got) return false;
        return result == net::error::eof || result == net::error::connection_reset;
    }

private:
    void run() {
        ioc_.restart();
        ioc_.run();
    }

    net::io_context ioc_;
    beast::tcp_stream stream_;
    std::chrono::milliseconds limit_;
    beast::flat_buffer buffer_;
};

inline Request make_request(http::verb method, const std::string& target, unsigned int port) {
    Request req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    return req;
}

inline Request make_call(const std::string& target, unsigned int port, const std::string& body,
                         const std::string& content_type = "application/json") {
    Request req = make_request(http::verb::post, target, port);
    req.set(http::field::content_type, content_type);
    req.body() = body;
    return req;
}

// A plain socket connected to the server, for what a Beast client cannot
// do (half-close, reset, send nothing); reads give up after `timeout`. The
// socket, or -1.
inline int connect_raw(unsigned int port, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval limit{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<unsigned short>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline Response exchange(unsigned int port, Request req) { return Connection(port).roundtrip(std::move(req)); }

inline boost::json::value body_json(const Response& res) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(res.body(), ec);
    if (ec) throw std::runtime_error("not JSON: " + res.body());
    return v;
}

inline std::string error_identifier(const Response& res) {
    return boost::json::value_to<std::string>(body_json(res).at("error").at("identifier"));
}

inline std::string header(const Response& res, http::field field) {
    auto it = res.find(field);
    return it == res.end() ? std::string() : std::string(it->value());
}

template <class T>
class Collector {
public:
    void add(const T& item) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(item);
    }
    std::vector<T> items() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<T> items_;
};

using LogCollector = Collector<navo::in_vornak::LogEventInfo>;

inline bool has_log(const LogCollector& logs, const std::string& message) {
    for (const auto& e : logs.items())
        if (e.message == message) return true;
    return false;
}

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "in_vornak_test_XXXXXX").string();
        if (!::mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A component whose functions are the test worker programs.
inline navo::in_vornak::ComponentDefinition worker_component(const std::string& working_directory,
                                                             std::vector<std::string> functions) {
    navo::in_vornak::ComponentDefinition def;
    def.public_functions = std::move(functions);
    def.working_directory = working_directory;
    def.vornak_path = std::vector<std::string>{SERVER_TEST_WORKERS_DIR};
    return def;
}

}  // namespace test_support
