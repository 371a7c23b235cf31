// The process floors the benchmark holds function calls against.
//   corvex_process_floor pipe EXECUTABLE SECONDS [PARALLEL [REQUEST_FILE]]
//     PARALLEL (default 1) warm processes, each driven by a thread of its
//     own, one request line written and one answer line read at a time:
//     prints the round trip's p50 and p99 in microseconds and the rate of
//     round trips all of them made together. The request line is the one
//     the server sends for the benchmark's add call, or REQUEST_FILE's
//     first line (a large one, for the rate a pipe moves bytes at).
//   corvex_process_floor spawn EXECUTABLE SECONDS PARALLEL
//     PARALLEL threads, each spawning the one-shot function with
//     posix_spawn, writing its request, reading its answer and waiting for
//     it: prints calls per second. The request names the function by the
//     executable's file name.
#include "piped_child.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using bench::PipedChild;
using bench::read_line;

PipedChild spawn(const char* path) {
    PipedChild c;
    if (const int e = bench::spawn_piped(path, bench::bare_environment(), c)) {
        std::fprintf(stderr, "cannot start %s: %s\n", path, std::strerror(e));
        std::exit(1);
    }
    return c;
}

void write_all(int fd, const std::string& s) {
    if (!bench::write_all(fd, s)) std::perror("write"), std::exit(1);
}

// PARALLEL threads, each with a warm process of its own, exchanging one
// line at a time: the latencies of all of them, and the rate they make
// together (the most a pool of that many processes could answer).
int pipe_floor(const char* path, double seconds, int parallel, const std::string& request) {
    std::vector<std::vector<double>> per_thread(static_cast<std::size_t>(parallel));
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < parallel; ++i) {
        threads.emplace_back([&, i] {
            PipedChild c = spawn(path);
            std::string pending, line;
            std::vector<double>& micros = per_thread[static_cast<std::size_t>(i)];
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                write_all(c.in, request);
                if (!read_line(c.out, pending, line)) std::fprintf(stderr, "%s ended\n", path), std::exit(1);
                micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
            ::close(c.in);
            ::close(c.out);
            ::waitpid(c.pid, nullptr, 0);
        });
    }
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> micros;
    for (auto& m : per_thread) micros.insert(micros.end(), m.begin(), m.end());
    if (micros.empty()) return std::fprintf(stderr, "no round trip completed\n"), 1;
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
    std::printf("RESULT count=%zu p50=%.1f p99=%.1f rps=%.1f\n", micros.size(), at(0.50), at(0.99),
                static_cast<double>(micros.size()) / elapsed);
    return 0;
}

int spawn_floor(const char* path, double seconds, int parallel) {
    const char* slash = std::strrchr(path, '/');
    const std::string request =
        std::string("{\"function\":\"") + (slash ? slash + 1 : path) + "\",\"args\":[\"bench\"],\"resultCount\":1}\n";
    std::atomic<long> calls{0};
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < parallel; ++i) {
        threads.emplace_back([&] {
            std::string pending, line;
            while (Clock::now() < end) {
                PipedChild c = spawn(path);
                write_all(c.in, request);
                ::close(c.in);
                pending.clear();
                if (!read_line(c.out, pending, line)) std::fprintf(stderr, "%s gave no answer\n", path), std::exit(1);
                ::close(c.out);
                int status = 0;
                while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
                }
                calls.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("RESULT rps=%.1f calls=%ld\n", calls.load() / elapsed, calls.load());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc >= 4 && argc <= 6 && std::string(argv[1]) == "pipe") {
        std::string request = "{\"function\":\"add\",\"args\":[[1,2,3,4],[10,20,30,40]],\"resultCount\":1}\n";
        if (argc == 6) {
            std::ifstream in(argv[5], std::ios::binary);
            if (!std::getline(in, request)) return std::fprintf(stderr, "cannot read %s\n", argv[5]), 2;
            request.push_back('\n');
        }
        return pipe_floor(argv[2], std::atof(argv[3]), argc >= 5 ? std::max(1, std::atoi(argv[4])) : 1, request);
    }
    if (argc == 5 && std::string(argv[1]) == "spawn") return spawn_floor(argv[2], std::atof(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr, "usage: corvex_process_floor pipe EXECUTABLE SECONDS [PARALLEL [REQUEST_FILE]] | spawn EXECUTABLE SECONDS PARALLEL\n");
    return 2;
}
