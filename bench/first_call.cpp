// The first call of a function, against the bare start-up of its program.
//   corvex_first_call COMPONENT_DIR FUNCTION ROUNDS
// Each round deploys FUNCTION of the component anew (so the call is its
// first, with no process yet) and times call() to its answer; and, alone,
// starts the program with posix_spawn, writes the same request and times
// its first answer line. Prints both medians and their difference, which
// is what the runtime adds to a first call.
#include "runtime/component_runtime.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace navo::in_vornak;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<boost::shared_ptr<dzArray>> arguments(const std::string& function) {
    if (function == "greet") return {dzArray::makeChar("bench")};
    return {dzArray::makeScalar(1.0), dzArray::makeScalar(2.0)};
}

std::string request_line(const std::string& function) {
    if (function == "greet") return "{\"function\":\"greet\",\"args\":[\"bench\"],\"resultCount\":1}\n";
    return "{\"function\":\"" + function + "\",\"args\":[1,2],\"resultCount\":1}\n";
}

// posix_spawn, the request, the first answer line: the program's own start.
double bare_start(const std::string& path, const std::string& dir, const std::string& function) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) std::perror("pipe"), std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const auto t0 = Clock::now();
    pid_t pid;
    if (int e = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ)) {
        std::fprintf(stderr, "posix_spawn %s: %s\n", path.c_str(), std::strerror(e));
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    const std::string request = request_line(function);
    if (::write(to[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::exit(1);
    std::string got;
    char chunk[4096];
    while (got.find('\n') == std::string::npos) {
        const ssize_t n = ::read(from[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::fprintf(stderr, "%s gave no answer\n", path.c_str()), std::exit(1);
        got.append(chunk, static_cast<std::size_t>(n));
    }
    const double ms = millis(Clock::now() - t0);
    ::close(to[1]);
    ::close(from[0]);
    ::waitpid(pid, nullptr, 0);
    return ms;
}

double first_call(const std::string& dir, const std::string& function) {
    ComponentDefinition d;
    d.public_functions = {function};
    d.working_directory = dir;
    runtime::ComponentRuntime rt("bench", d);
    std::promise<runtime::CallResult> answered;
    auto result = answered.get_future();
    const auto t0 = Clock::now();
    rt.call(function, arguments(function), 1, [&](runtime::CallResult r) { answered.set_value(std::move(r)); });
    const runtime::CallResult r = result.get();
    const double ms = millis(Clock::now() - t0);
    if (r.http_status != 200) {
        std::fprintf(stderr, "%s answered %d: %s\n", function.c_str(), r.http_status,
                     r.error ? r.error->message.c_str() : "");
        std::exit(1);
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return std::fprintf(stderr, "usage: corvex_first_call COMPONENT_DIR FUNCTION ROUNDS\n"), 2;
    char* real = ::realpath(argv[1], nullptr);
    if (!real) return std::perror(argv[1]), 1;
    const std::string dir = real, function = argv[2];
    std::free(real);
    const int rounds = std::max(1, std::atoi(argv[3]));
    std::vector<double> calls, bare;
    first_call(dir, function);  // page cache and interpreter warm, as for any later deployment
    bare_start(dir + "/" + function, dir, function);
    for (int i = 0; i < rounds; ++i) {
        calls.push_back(first_call(dir, function));
        bare.push_back(bare_start(dir + "/" + function, dir, function));
    }
    std::printf("RESULT first_ms=%.2f bare_ms=%.2f added_ms=%.2f\n", median(calls), median(bare),
                median(calls) - median(bare));
    return 0;
}
