// Processes on demand: started when calls need them, up to the function's
// most, ended once idle for its idle time; answers go out as soon as read.
#include "runtime_test_support.hpp"

#include <dirent.h>

#include <set>

namespace runtime_test {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Processes whose parent is this one.
std::set<pid_t> children() {
    std::set<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const std::string self = std::to_string(::getpid());
    while (const dirent* e = ::readdir(proc)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        // Read with plain calls: a process that ends between the listing and
        // the read makes it fail with ESRCH, which a filebuf throws for.
        const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buffer[1024];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (n <= 0) continue;
        const std::string text(buffer, static_cast<std::size_t>(n));
        const auto paren = text.rfind(") ");
        if (paren == std::string::npos) continue;
        std::istringstream rest(text.substr(paren + 2));
        std::string state, parent;
        rest >> state >> parent;
        if (parent == self && state != "Z") found.insert(pid);
    }
    ::closedir(proc);
    return found;
}

// Threads of this process. A sanitizer's runtime starts a thread of its own
// with the first thread of the program: baselines are taken after one.
std::size_t threads() {
    static const bool sanitizer_threads_started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)sanitizer_threads_started;
    std::size_t n = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return 0;
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n;
}

using OnDemand = ComponentDir;

TEST_F(OnDemand, AFunctionNobodyCallsHoldsNoProcessNorThread) {
    helper("called");
    helper("never");
    const std::size_t before = threads();
    ComponentRuntime rt("comp", definition({"called", "never"}), quick());
    EXPECT_EQ(threads(), before);
    EXPECT_TRUE(children().empty());
    auto f = call_async(rt, "called", {dzArray::makeScalar(1.0)});
    ASSERT_EQ(wait(f).http_status, 200);
    const std::set<pid_t> now = children();
    EXPECT_EQ(now.size(), 1u) << "only the called function has a process";
    EXPECT_EQ(threads(), before + 1) << "and a thread for it";
}

TEST_F(OnDemand, AnIdleProcessEndsAfterItsIdleTimeAndItsThreadWithIt) {
    const struct {
        const char* name;
        const char* body;
    } cases[] = {
        {"warm", "while IFS= read -r request; do echo \"{\\\"results\\\":[$$]}\"; done\n"},
        {"once", "IFS= read -r request\necho \"{\\\"results\\\":[$$]}\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.name, c.body);
        RuntimeOptions o = quick();
        o.idle_timeout = 300ms;
        const std::size_t before = threads();
        ComponentRuntime rt("comp", definition({c.name}), o);
        const pid_t first = static_cast<pid_t>(number(call(rt, c.name)));
        ASSERT_GT(first, 0);
        EXPECT_TRUE(eventually([&] { return reaped(first) && threads() == before && children().empty(); }))
            << "the process (a one-shot function's unused spare too) and the slot's thread end once idle";
        // Called again, it starts afresh.
        CallResult again = call(rt, c.name);
        ASSERT_EQ(again.http_status, 200) << describe(again);
        EXPECT_NE(static_cast<pid_t>(number(again)), first);
    }
}

TEST_F(OnDemand, NoMoreProcessesThanItsMostEvenWhileTheyStart) {
    // Each process notes its pid when it starts (after a slow start, so that
    // a burst meets starts in progress). A request, while it runs, holds
    // one of `most` directories: with all of them held, it records overlap.
    auto record = [](int most) {
        std::string take = "  n=0\n  for k in";
        for (int k = 1; k <= most; ++k) take += " " + std::to_string(k);
        return take +
               "; do if mkdir running.$k 2>/dev/null; then n=$k; break; fi; done\n"
               "  [ $n -eq 0 ] && echo overlap >> overlaps\n"
               "  sleep 0.02\n"
               "  [ $n -gt 0 ] && rmdir running.$n\n";
    };
    const std::string answer = "  echo \"{\\\"results\\\":[$$]}\"\n";
    const struct {
        const char* name;
        std::size_t most;
        std::string body;
    } cases[] = {
        {"warm", 1, "sleep 0.2\necho $$ >> started\nwhile IFS= read -r request; do\n" + record(1) + answer + "done\n"},
        {"once", 1, "echo $$ >> started\nIFS= read -r request\n" + record(1) + answer},
        {"two", 2, "sleep 0.2\necho $$ >> started\nwhile IFS= read -r request; do\n" + record(2) + answer + "done\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path("started"));
        fs::remove(path("overlaps"));
        script(c.name, c.body);
        RuntimeOptions o = quick();
        o.workers_per_function = c.most;
        ComponentRuntime rt("comp", definition({c.name}), o);
        std::vector<std::future<CallResult>> calls;
        for (int i = 0; i < 12; ++i) calls.push_back(call_async(rt, c.name));
        std::set<double> pids;
        for (auto& f : calls) {
            CallResult r = wait(f);
            ASSERT_EQ(r.http_status, 200) << describe(r);
            pids.insert(number(r));
        }
        EXPECT_FALSE(fs::exists(path("overlaps"))) << "two calls ran at once in one of its processes";
        std::ifstream started(path("started"));
        int starts = 0;
        for (std::string line; std::getline(started, line);) ++starts;
        if (std::string(c.name) == "once") {
            // Each call a process of its own; besides them, at most the spare
            // started for the next call.
            EXPECT_GE(starts, 12);
            EXPECT_LE(starts, 12 + static_cast<int>(c.most));
            EXPECT_EQ(pids.size(), 12u);
        } else {
            EXPECT_LE(starts, static_cast<int>(c.most)) << "a start in progress counts against the most";
            EXPECT_LE(pids.size(), c.most);
        }
        EXPECT_LE(children().size(), c.most);
    }
}

TEST_F(OnDemand, AOneShotFunctionsSpareIsWithinItsMostTakesTheNextCallAndEndsUnusedAtStop) {
    // Each process holds one of `most` directories from its start to its
    // exit: with all of them held, a start records overlap. A spare holds
    // one while it waits for its call.
    for (std::size_t most : {1u, 2u}) {
        SCOPED_TRACE(most);
        fs::remove(path("overlaps"));
        // The last round's spare, ended at the stop, may not have got to
        // give its directory back.
        for (std::size_t k = 1; k <= 2; ++k) fs::remove(path("alive." + std::to_string(k)));
        std::string body = "n=0\nfor k in";
        for (std::size_t k = 1; k <= most; ++k) body += " " + std::to_string(k);
        body += "; do if mkdir alive.$k 2>/dev/null; then n=$k; break; fi; done\n"
                "[ $n -eq 0 ] && echo overlap >> overlaps\n"
                "IFS= read -r request\n"
                "echo \"{\\\"results\\\":[$$]}\"\n"
                "[ $n -gt 0 ] && rmdir alive.$n\n";
        script("once", body);
        RuntimeOptions o = quick();
        o.workers_per_function = most;
        std::set<pid_t> spares;
        {
            ComponentRuntime rt("comp", definition({"once"}), o);
            std::set<pid_t> answered;  // processes that have had their call
            CallResult learnt = call(rt, "once");
            ASSERT_EQ(learnt.http_status, 200);  // learnt one-shot
            answered.insert(static_cast<pid_t>(number(learnt)));
            std::vector<std::future<CallResult>> calls;
            for (int i = 0; i < 12; ++i) calls.push_back(call_async(rt, "once"));
            std::size_t most_seen = 0;
            for (auto& f : calls) {
                most_seen = std::max(most_seen, children().size());
                CallResult r = wait(f);
                ASSERT_EQ(r.http_status, 200) << describe(r);
                answered.insert(static_cast<pid_t>(number(r)));
            }
            EXPECT_LE(most_seen, most);
            EXPECT_FALSE(fs::exists(path("overlaps"))) << "more processes than its most at once";
            // Idle now, with the next call's process started; the last
            // answered ones may still be on their way out.
            auto only_spares = [&] {
                spares = children();
                for (pid_t pid : spares)
                    if (answered.count(pid)) return false;
                return !spares.empty();
            };
            ASSERT_TRUE(eventually(only_spares)) << "no spare was started";
            EXPECT_LE(spares.size(), most);
            CallResult next = call(rt, "once");
            ASSERT_EQ(next.http_status, 200) << describe(next);
            EXPECT_EQ(spares.count(static_cast<pid_t>(number(next))), 1u) << "the next call went to a fresh process";
            ASSERT_TRUE(eventually([&] { return !children().empty(); }));
            spares = children();
        }
        for (pid_t pid : spares) EXPECT_TRUE(reaped(pid)) << "an unused spare outlived the stop";
        EXPECT_TRUE(children().empty());
        EXPECT_FALSE(fs::exists(path("overlaps")));
    }
}

TEST_F(OnDemand, TheFirstAnswerIsNotHeldWhileTheRuntimeLearnsTheFunction) {
    // Answers, then stays until told to go: its answer must arrive while it
    // is still there, long before the runtime could decide it is warm.
    script("slow_exit",
           "IFS= read -r request\necho \"{\\\"results\\\":[$$]}\"\n"
           "i=0\nwhile [ ! -e release ] && [ $i -lt 160 ]; do sleep 0.05; i=$((i+1)); done\n");
    RuntimeOptions o = quick();
    o.learn_window = 30000ms;
    ComponentRuntime rt("comp", definition({"slow_exit"}), o);
    auto first = call_async(rt, "slow_exit");
    const bool answered = first.wait_for(5s) == std::future_status::ready;
    const std::set<pid_t> running = children();
    file("release", "");
    ASSERT_TRUE(answered) << "the answer waited for the process to exit";
    CallResult r = first.get();
    ASSERT_EQ(r.http_status, 200) << describe(r);
    const pid_t pid = static_cast<pid_t>(number(r));
    EXPECT_EQ(running.count(pid), 1u) << "answered while its process was still there";
    // Once it exits it is learnt one-shot: the next call gets a fresh process.
    ASSERT_TRUE(eventually([&] { return reaped(pid); }));
    fs::remove(path("release"));
    auto second = call_async(rt, "slow_exit");
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    r = second.get();
    ASSERT_EQ(r.http_status, 200) << describe(r);
    EXPECT_NE(static_cast<pid_t>(number(r)), pid);
    file("release", "");
}

}  // namespace
}  // namespace runtime_test
