// Temporary component directories, synchronous calls and process checks.
#pragma once

#include "runtime/component_runtime.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace runtime_test {

using namespace navo::in_vornak;
using namespace navo::in_vornak::runtime;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The condition is tested before the clock, so it runs at least once even with a limit of 0, and
// once more after the last sleep. It may run hundreds of times, so it must bear repeating. A
// single slow condition can overrun the limit, which is only looked at between tries.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
}

// Neither running nor a zombie of ours: reaped.
inline bool reaped(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Gone, or a zombie left to whichever process inherited it.
inline bool gone(pid_t pid) {
    if (reaped(pid)) return true;
    // Read with plain calls: the process may be reaped between open and read,
    // which makes the read fail with ESRCH (a filebuf would throw).
    std::string text;
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open usually means the process was reaped since the first check, so ask again. If
    // it failed for another reason, such as no descriptors left, the process still exists and the
    // answer stays false.
    if (fd < 0) return reaped(pid);
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return reaped(pid);
    text.assign(buffer, static_cast<std::size_t>(n));
    // The command name stands in parentheses before the state and may itself hold ") ", so the
    // last one is searched for: in "42 (a) b) Z 1" it is the one right before Z, and the state is
    // two characters on.
    const auto paren = text.rfind(") ");
    return paren != std::string::npos && paren + 2 < text.size() && (text[paren + 2] == 'Z' || text[paren + 2] == 'X');
}

// The promise is shared with the callback because the answer may come after this function has
// returned. The callback may run once only: a second set_value would throw.
inline std::future<CallResult> call_async(ComponentRuntime& rt, const std::string& function,
                                          std::vector<boost::shared_ptr<dzArray>> args = {}, int result_count = 1) {
    auto promise = std::make_shared<std::promise<CallResult>>();
    auto future = promise->get_future();
    rt.call(function, std::move(args), result_count, [promise](CallResult r) { promise->set_value(std::move(r)); });
    return future;
}

// Usable once per future, since get() leaves it invalid. On running out of time the test is marked
// failed but goes on, with a status of -1 that matches no HTTP status a test expects.
inline CallResult wait(std::future<CallResult>& f) {
    if (f.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "call did not complete";
        CallResult r;
        r.http_status = -1;
        return r;
    }
    return f.get();
}

inline CallResult call(ComponentRuntime& rt, const std::string& function,
                       std::vector<boost::shared_ptr<dzArray>> args = {}, int result_count = 1) {
    auto f = call_async(rt, function, std::move(args), result_count);
    return wait(f);
}

inline std::string describe(const CallResult& r) {
    std::ostringstream s;
    s << "status " << r.http_status;
    if (r.error) s << " " << r.error->identifier << ": " << r.error->message;
    return s.str();
}

// Accepts a 1x1 double only. The index is checked first, so a failed call with no results is
// reported with its error instead of being read out of range. The -1 returned then is no valid pid
// either.
inline double number(const CallResult& r, std::size_t i = 0) {
    if (i >= r.results.size() || r.results[i]->classId() != dzClass::Double || r.results[i]->numberOfElements() != 1) {
        ADD_FAILURE() << "result " << i << " is not a number; " << describe(r);
        return -1;
    }
    return r.results[i]->doubleAt(0);
}

inline std::string text(const CallResult& r, std::size_t i = 0) {
    if (i >= r.results.size() || r.results[i]->classId() != dzClass::Char) {
        ADD_FAILURE() << "result " << i << " is not text; " << describe(r);
        return {};
    }
    return r.results[i]->charsUtf8();
}

// Gives each test a new directory of its own. A fixture that overrides SetUp or TearDown must call
// these too, first in SetUp and last in TearDown. A runtime local to the test body is destroyed
// before the directory is removed.
class ComponentDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char pattern[] = "/tmp/runtime-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::string path(const std::string& relative) const { return dir + "/" + relative; }

    // A POSIX sh script at `relative`, made executable unless `mode` says otherwise.
    void script(const std::string& relative, const std::string& body, mode_t mode = 0755) {
        file(relative, "#!/bin/sh\n" + body, mode);
    }

    void file(const std::string& relative, const std::string& content, mode_t mode = 0644) {
        const fs::path p = path(relative);
        fs::create_directories(p.parent_path());
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the mode is set and before a process can execute it; a script still open for
        // writing could fail to start with ETXTBSY.
        std::ofstream(p) << content;
        // Set explicitly, so the umask has no say and a file written over gets the new mode. A
        // failed assertion leaves only this helper, not the calling test.
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    }

    // The C++ test function, under another name.
    void helper(const std::string& relative) {
        const fs::path p = path(relative);
        fs::create_directories(p.parent_path());
        fs::copy_file(RUNTIME_TEST_FUNCTION, p, fs::copy_options::overwrite_existing);
        ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    }

    // A pid a function wrote into `relative`, waiting for it to appear.
    pid_t pid_in(const std::string& relative) {
        pid_t pid = 0;
        // The file is opened anew on each try, as it may be missing or still empty. If no number
        // turns up within the default limit the result is 0 and no failure is recorded, so callers
        // must check it.
        eventually([&] {
            std::ifstream in(path(relative));
            return static_cast<bool>(in >> pid) && pid > 0;
        });
        return pid;
    }

    ComponentDefinition definition(std::vector<std::string> functions,
                                   boost::optional<std::vector<std::string>> search_path = boost::none) const {
        ComponentDefinition d;
        d.public_functions = std::move(functions);
        d.working_directory = dir;
        d.vornak_path = std::move(search_path);
        return d;
    }

    // The call timeout is shorter than the 10 s of wait(), so a hung call comes back as a result
    // with a status, not as a future that never got ready.
    static RuntimeOptions quick() {
        RuntimeOptions o;
        o.call_timeout = 5000ms;
        o.stop_grace = 100ms;
        return o;
    }

    std::string dir;
};

// What a runtime logs, kept for a test to look at.
struct LogEvent {
    std::string level;
    std::string message;
    std::map<std::string, std::string> properties;
};

// The sink keeps a pointer to this collector, so declare it before the runtime that logs to it.
// The mutex lets the runtime log from its own threads while a test reads.
struct LogCollector {
    std::mutex mutex;
    std::vector<LogEvent> events;
    LogSink sink() {
        return [this](const std::string& level, const std::string& message, std::map<std::string, std::string> p) {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back({level, message, std::move(p)});
        };
    }
    // Returns a copy and removes nothing: a second call gives the earlier events again.
    std::vector<LogEvent> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

}  // namespace runtime_test
