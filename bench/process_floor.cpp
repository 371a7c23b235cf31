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
#include <fcntl.h>
#include <spawn.h>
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

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output
};

Child spawn(const char* path) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) std::perror("pipe"), std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    char* argv[] = {const_cast<char*>(path), nullptr};
    char path_env[] = "PATH=/usr/bin:/bin";
    char* envp[] = {path_env, nullptr};
    Child c;
    if (int e = posix_spawn(&c.pid, path, &actions, nullptr, argv, envp)) {
        std::fprintf(stderr, "posix_spawn %s: %s\n", path, std::strerror(e));
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    c.in = to[1];
    c.out = from[0];
    return c;
}

void write_all(int fd, const std::string& s) {
    for (std::size_t done = 0; done < s.size();) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::perror("write"), std::exit(1);
        done += static_cast<std::size_t>(n);
    }
}

// Reads up to and with the next newline; false at end of file. Each byte is
// scanned once, so that a long line costs what its bytes cost.
bool read_line(int fd, std::string& pending, std::string& line) {
    static thread_local char chunk[65536];
    std::size_t scanned = 0;
    for (;;) {
        auto nl = pending.find('\n', scanned);
        if (nl != std::string::npos) {
            line.assign(pending, 0, nl + 1);
            pending.erase(0, nl + 1);
            return true;
        }
        scanned = pending.size();
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending.append(chunk, static_cast<std::size_t>(n));
    }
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
            Child c = spawn(path);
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
                Child c = spawn(path);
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
