// The first call of a function, against the bare start-up of its program.
//   corvex_first_call COMPONENT_DIR FUNCTION ROUNDS
// Each round deploys FUNCTION of the component anew (so the call is its
// first, with no process yet) and times call() to its answer; and, alone,
// starts the program with posix_spawn, writes the same request and times
// its first answer line. Prints both medians and their difference, which
// is what the runtime adds to a first call.
#include "piped_child.hpp"
#include "runtime/component_runtime.hpp"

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

// The pipes, posix_spawn, the request, the first answer line: the program's own start.
double bare_start(const std::string& path, const std::string& dir, const std::string& function) {
    const std::string request = request_line(function);
    const auto t0 = Clock::now();
    bench::PipedChild child;
    if (const int e = bench::spawn_piped(path.c_str(), environ, child, dir.c_str())) {
        std::fprintf(stderr, "cannot start %s: %s\n", path.c_str(), std::strerror(e));
        std::exit(1);
    }
    std::string pending, line;
    if (!bench::write_all(child.in, request)) std::exit(1);
    if (!bench::read_line(child.out, pending, line)) std::fprintf(stderr, "%s gave no answer\n", path.c_str()), std::exit(1);
    const double ms = millis(Clock::now() - t0);
    ::close(child.in);
    ::close(child.out);
    ::waitpid(child.pid, nullptr, 0);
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
