// What checking each connection's user costs.
//   corvex_peer_check serve THREADS   two in-process servers, the same but for
//                                     the check (on for one, off for the
//                                     other); prints "checked_port=N" and
//                                     "unchecked_port=N", then serves until
//                                     standard input closes
//   corvex_peer_check lookup SECONDS  the kernel lookup alone, asked again and
//                                     again about one held connection; prints
//                                     "RESULT lookups=N ns=M" (M per lookup)
// Switching the check off is for this comparison only.
#include "peer_user.hpp"

#include <navo/in_vornak/server.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

using navo::in_vornak::Server;
using navo::in_vornak::ServerLimits;
using tcp = boost::asio::ip::tcp;

int serve(unsigned threads) {
    ServerLimits limits;
    limits.io_threads = threads;
    Server checked(0), unchecked(0);
    checked.set_limits(limits);
    limits.check_peer_user = false;
    unchecked.set_limits(limits);
    checked.start();
    unchecked.start();
    std::printf("checked_port=%u\nunchecked_port=%u\n", checked.get_port(), unchecked.get_port());
    std::fflush(stdout);
    for (int c; (c = std::getchar()) != EOF;) {
    }
    return 0;
}

int lookup(double seconds) {
    boost::asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(ioc), accepted(ioc);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(accepted);
    const tcp::endpoint local = accepted.local_endpoint(), remote = accepted.remote_endpoint();

    navo::in_vornak::PeerUserLookup peers;
    const auto first = peers.client_owner(local, remote);
    if (!first.uid) {
        std::cerr << "lookup failed: " << first.error << "\n";
        return 1;
    }
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    const auto begin = Clock::now();
    long long count = 0;
    while ((count & 1023) != 0 || Clock::now() < until) {
        if (!peers.client_owner(local, remote).uid) {
            std::cerr << "a lookup failed\n";
            return 1;
        }
        ++count;
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - begin).count() / count;
    std::printf("RESULT lookups=%lld ns=%.0f\n", count, ns);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return serve(std::max(1, std::atoi(argv[2])));
    if (argc == 3 && std::strcmp(argv[1], "lookup") == 0) return lookup(std::atof(argv[2]));
    std::cerr << "usage: corvex_peer_check serve THREADS | lookup SECONDS\n";
    return 2;
}
