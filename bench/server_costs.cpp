// What the in-process server costs beyond its calls: GET / as the listing
// grows, and the memory an idle connection holds.
//   corvex_server_costs serve COMPONENT_DIR THREADS N...
//       one server per N with N copies of the component deployed (c0000,
//       c0001, ...); prints "port_N=P" for each, then serves until standard
//       input closes
//   corvex_server_costs idle COMPONENT_DIR CONNECTIONS
//       opens CONNECTIONS keep-alive connections to a server of its own, one
//       GET / answered on each, and leaves them idle; prints
//       "RESULT connections=N bytes_per_connection=B" from the process's
//       resident set before and after
#include <navo/in_vornak/server.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using navo::in_vornak::ComponentDefinition;
using navo::in_vornak::ComponentEntry;
using navo::in_vornak::Server;
using navo::in_vornak::ServerLimits;
using tcp = boost::asio::ip::tcp;

struct Deployment {
    std::unique_ptr<Server> server;
    std::vector<ComponentEntry> entries;
};

Deployment deploy(const std::string& dir, unsigned threads, int components, std::size_t max_connections) {
    Deployment d;
    ServerLimits limits;
    limits.io_threads = threads;
    limits.max_connections = max_connections;
    d.server = std::make_unique<Server>(0);
    d.server->set_limits(limits);
    d.server->start();
    ComponentDefinition def;
    def.public_functions = {"add", "greet"};
    def.working_directory = dir;
    for (int i = 0; i < components; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "c%04d", i);
        d.entries.push_back(d.server->add_component(name, def));
    }
    return d;
}

long resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
    return 0;
}

// Room for the clients' and the server's ends of every connection.
void raise_descriptor_limit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

int serve(const std::string& dir, unsigned threads, const std::vector<int>& counts) {
    std::vector<Deployment> servers;
    for (int n : counts) {
        servers.push_back(deploy(dir, threads, n, 256));
        std::printf("port_%d=%u\n", n, servers.back().server->get_port());
    }
    std::fflush(stdout);
    for (int c; (c = std::getchar()) != EOF;) {
    }
    return 0;
}

int idle(const std::string& dir, int connections) {
    raise_descriptor_limit();
    // One component: the listing stays small, and what is measured is the
    // connection, not its answer.
    Deployment d = deploy(dir, 4, 1, static_cast<std::size_t>(connections) + 16);
    const unsigned port = d.server->get_port();
    boost::asio::io_context ioc;
    const tcp::endpoint at(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    auto open_one = [&](std::vector<std::unique_ptr<tcp::socket>>& into) {
        auto s = std::make_unique<tcp::socket>(ioc);
        s->connect(at);
        boost::asio::write(*s, boost::asio::buffer(request));
        boost::asio::streambuf answer;
        const std::size_t header = boost::asio::read_until(*s, answer, "\r\n\r\n");
        std::string head(boost::asio::buffers_begin(answer.data()), boost::asio::buffers_begin(answer.data()) + header);
        const auto at_length = head.find("Content-Length: ");
        const std::size_t length = at_length == std::string::npos ? 0 : std::atol(head.c_str() + at_length + 16);
        if (answer.size() < header + length) boost::asio::read(*s, answer, boost::asio::transfer_exactly(header + length - answer.size()));
        into.push_back(std::move(s));
    };
    // A first few, so that the threads' own first allocations are behind us.
    std::vector<std::unique_ptr<tcp::socket>> warm, held;
    for (int i = 0; i < 16; ++i) open_one(warm);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long before = resident_bytes();
    for (int i = 0; i < connections; ++i) open_one(held);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long after = resident_bytes();
    std::printf("RESULT connections=%d bytes_per_connection=%.0f\n", connections,
                static_cast<double>(after - before) / connections);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "serve") == 0) {
        std::vector<int> counts;
        for (int i = 4; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
        return serve(argv[2], static_cast<unsigned>(std::max(1, std::atoi(argv[3]))), counts);
    }
    if (argc == 4 && std::strcmp(argv[1], "idle") == 0) return idle(argv[2], std::max(1, std::atoi(argv[3])));
    std::cerr << "usage: corvex_server_costs serve COMPONENT_DIR THREADS N... | idle COMPONENT_DIR CONNECTIONS\n";
    return 2;
}
