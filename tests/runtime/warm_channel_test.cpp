// Calls whose answer is read on the caller's executor: on warm processes,
// and on one-shot functions' spares.
#include "runtime_test_support.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <set>

namespace runtime_test {
namespace {

namespace asio = boost::asio;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class WarmOnExecutor : public ComponentDir {
protected:
    void SetUp() override {
        ComponentDir::SetUp();
        io_thread = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        work.reset();
        io_thread.join();
        ComponentDir::TearDown();
    }

    struct Outcome {
        CallResult result;
        bool on_io_thread = false;
    };

    // A call on the executor, as a session makes it: from the io thread.
    // `hold` keeps the io thread busy that long once the call is made.
    std::future<Outcome> call_on_io(ComponentRuntime& rt, const std::string& function,
                                    std::vector<boost::shared_ptr<dzArray>> args = {},
                                    std::chrono::milliseconds hold = 0ms) {
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        asio::post(io, [&rt, function, args, promise, hold, this] {
            rt.call(function, args, 1,
                    [promise, this](CallResult r) {
                        promise->set_value({std::move(r), std::this_thread::get_id() == io_thread.get_id()});
                    },
                    io.get_executor());
            std::this_thread::sleep_for(hold);
        });
        return future;
    }

    int lines_in(const std::string& name) {
        std::ifstream in(path(name));
        int lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }

    static Outcome wait(std::future<Outcome>& f) {
        if (f.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "call did not complete";
            return {};
        }
        return f.get();
    }

    // Warm, counting its requests in `received`; on request `fatal` it does
    // what `action` says.
    void counting(const std::string& name, int fatal, const std::string& action) {
        script(name, "while IFS= read -r request; do\n"
                     "  echo \"$request\" >> received\n"
                     "  n=$(wc -l < received)\n"
                     "  if [ \"$n\" -eq " + std::to_string(fatal) + " ]; then " + action + "; fi\n"
                     "  echo \"{\\\"results\\\":[$n]}\"\n"
                     "done\n");
    }

    int received() { return lines_in("received"); }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread io_thread;
};

TEST_F(WarmOnExecutor, AnswersCompleteOnTheExecutorWithTheSameProcess) {
    helper("pid");
    ComponentRuntime rt("comp", definition({"pid"}), quick());
    auto first = call_on_io(rt, "pid");
    const Outcome a = wait(first);
    ASSERT_EQ(a.result.http_status, 200) << describe(a.result);
    for (int i = 0; i < 20; ++i) {
        auto next = call_on_io(rt, "pid");
        const Outcome b = wait(next);
        ASSERT_EQ(b.result.http_status, 200) << describe(b.result);
        EXPECT_EQ(number(b.result), number(a.result));
        EXPECT_TRUE(b.on_io_thread);
    }
}

TEST_F(WarmOnExecutor, FailuresAreSettledWithTheProcess) {
    counting("crash", 3, "echo 'dying now' >&2; kill -9 $$");
    counting("hang", 3, "sleep 30");
    counting("babble", 3, "echo 'not json'");
    // Both lines in one write, so the stray one is already there when the
    // answer is read; one written later could pass for the next answer.
    counting("extra", 3, "printf '{\"results\":[0]}\\n{\"results\":[3]}\\n'; continue");
    RuntimeOptions o = quick();
    o.call_timeout = 500ms;
    const struct {
        const char* function;
        int status;
        const char* identifier;
        const char* message;
    } cases[] = {
        {"crash", 500, "InVornak:noResponse", "signal 9"},
        {"hang", 504, "InVornak:timeout", "500 ms"},
        {"babble", 500, "InVornak:badResponse", "not JSON"},
        {"extra", 200, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        fs::remove(path("received"));
        ComponentRuntime rt("comp", definition({c.function}), o);
        for (int i = 1; i <= 2; ++i) {
            auto f = call_on_io(rt, c.function);
            const Outcome ok = wait(f);
            ASSERT_EQ(ok.result.http_status, 200) << describe(ok.result);
        }
        auto f = call_on_io(rt, c.function);
        const Outcome bad = wait(f);
        EXPECT_EQ(bad.result.http_status, c.status) << describe(bad.result);
        if (c.status != 200) {
            ASSERT_TRUE(bad.result.error);
            EXPECT_EQ(bad.result.error->identifier, c.identifier);
            EXPECT_TRUE(contains(bad.result.error->message, c.message)) << bad.result.error->message;
        }
        // Exactly once: the next call reaches a fresh process, and no
        // request was sent twice.
        auto after = call_on_io(rt, c.function);
        const Outcome next = wait(after);
        ASSERT_EQ(next.result.http_status, 200) << describe(next.result);
        EXPECT_EQ(received(), 4);
    }
}

TEST_F(WarmOnExecutor, OneShotCallsTakeAFreshSpareEachAndFailuresAreSettledWithIt) {
    // One request per process, counted in `received`; the process of the
    // third does what `action` says before it answers.
    const struct {
        const char* name;
        const char* action;
        int status;
        const char* identifier;
        const char* message;
    } cases[] = {
        {"fine", "true", 200, "", ""},
        {"banner", "echo 'still warming up'", 200, "", ""},
        {"crash", "echo 'dying now' >&2; kill -9 $$", 500, "InVornak:noResponse", "dying now"},
        {"hang", "sleep 30", 504, "InVornak:timeout", "500 ms"},
        {"quiet", "exit 3", 500, "InVornak:noResponse", "exit status 3"},
        {"bad", "echo '{\"results\":7}'; exit 0", 500, "InVornak:badResponse", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path("received"));
        script(c.name, std::string("IFS= read -r request\n"
                                   "echo \"$request\" >> received\n"
                                   "n=$(wc -l < received)\n"
                                   "if [ \"$n\" -eq 3 ]; then ") +
                           c.action + "; fi\necho \"{\\\"results\\\":[$$]}\"\n");
        LogCollector log;
        RuntimeOptions o = quick();
        o.call_timeout = 500ms;
        o.log = log.sink();
        // A call that finds every process busy waits for the next spare; one
        // that started a process of its own would be served by its slot.
        o.workers_per_function = 1;
        ComponentRuntime rt("comp", definition({c.name}), o);
        std::set<double> pids;
        for (int i = 1; i <= 4; ++i) {
            auto f = call_on_io(rt, c.name);
            const Outcome r = wait(f);
            const int status = i == 3 ? c.status : 200;
            ASSERT_EQ(r.result.http_status, status) << i << ": " << describe(r.result);
            if (status == 200) {
                pids.insert(number(r.result));
                // The first teaches the runtime the function is one-shot;
                // the others are read where they were made, but for the
                // answer after a banner, which the slot's thread reads.
                const bool after_banner = i == 3 && std::string(c.name) == "banner";
                if (i > 1 && !after_banner) EXPECT_TRUE(r.on_io_thread) << i;
            } else {
                ASSERT_TRUE(r.result.error);
                EXPECT_EQ(r.result.error->identifier, c.identifier);
                EXPECT_TRUE(contains(r.result.error->message, c.message)) << r.result.error->message;
            }
        }
        EXPECT_EQ(pids.size(), c.status == 200 ? 4u : 3u) << "a process answered twice";
        EXPECT_EQ(received(), 4) << "a request went to no process, or to two";
        std::vector<std::string> banner;
        for (const auto& e : log.take())
            if (e.message == "line before the first request") banner.push_back(e.properties.at("line"));
        EXPECT_EQ(banner, std::string(c.name) == "banner" ? std::vector<std::string>{"still warming up"}
                                                          : std::vector<std::string>{});
    }
}

TEST_F(WarmOnExecutor, AOneShotProcessSeenGoneBeforeItsAnswerIsReadGivesItsSlotBack) {
    // The io thread is held up just after it sends the request: the spare
    // answers and exits meanwhile, so its slot's thread sees it gone before
    // the answer is read there. The slot must still start the next spare.
    script("gone", "echo $$ >> started\nIFS= read -r request\necho \"$request\" >> received\n"
                   "echo \"{\\\"results\\\":[$$]}\"\n");
    RuntimeOptions o = quick();
    o.workers_per_function = 1;
    o.call_timeout = 30000ms;  // longer than anything is waited for here
    ComponentRuntime rt("comp", definition({"gone"}), o);
    auto first = call_on_io(rt, "gone");
    ASSERT_EQ(wait(first).result.http_status, 200);  // learnt one-shot
    for (int i = 2; i <= 4; ++i) {
        ASSERT_TRUE(eventually([&] { return lines_in("started") == i; })) << "no spare for call " << i;
        auto f = call_on_io(rt, "gone", {}, 300ms);
        const Outcome r = wait(f);
        ASSERT_EQ(r.result.http_status, 200) << describe(r.result);
    }
    EXPECT_EQ(received(), 4);
}

TEST_F(WarmOnExecutor, ADeclaredOneShotProcessThatStaysIsEndedWithinTheLearnWindow) {
    // `pid` keeps reading, but is declared one-shot: each of its processes
    // answers and stays, and must be ended after the learn window so that
    // the function's only slot takes the next call, not after a call timeout.
    helper("pid");
    RuntimeOptions o = quick();
    o.workers_per_function = 1;
    o.call_timeout = 30000ms;  // longer than a call is waited for here
    o.settings = parse_component_settings(R"({"functions": {"pid": {"mode": "one-shot"}}})", "settings.json", {"pid"});
    ComponentRuntime rt("comp", definition({"pid"}), o);
    std::set<double> pids;
    for (int i = 1; i <= 4; ++i) {
        auto f = call_on_io(rt, "pid");
        const Outcome r = wait(f);
        ASSERT_EQ(r.result.http_status, 200) << i << ": " << describe(r.result);
        pids.insert(number(r.result));
        if (i > 1) EXPECT_TRUE(r.on_io_thread) << i;
    }
    EXPECT_EQ(pids.size(), 4u);
}

TEST(WarmOnStrands, ManyConnectionsShareTheProcessesOfWarmAndOneShotFunctions) {
    // As the server calls: several I/O threads, one strand per connection,
    // each connection calling again from the answer of its last call. Warm
    // calls share the function's processes; one-shot calls each get one.
    char pattern[] = "/tmp/runtime-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    fs::copy_file(RUNTIME_TEST_FUNCTION, dir + "/pid");
    {
        std::ofstream once(dir + "/once");
        once << "#!/bin/sh\nIFS= read -r request\necho \"{\\\"results\\\":[$$]}\"\n";
    }
    fs::permissions(dir + "/once", fs::perms::owner_all);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back([&io] { io.run(); });
    for (const bool warm : {true, false}) {
        const std::string function = warm ? "pid" : "once";
        SCOPED_TRACE(function);
        ComponentDefinition d;
        d.public_functions = {function};
        d.working_directory = dir;
        RuntimeOptions o;
        o.workers_per_function = 3;
        ComponentRuntime rt("comp", d, o);
        constexpr int kConnections = 8, kCalls = 25;
        std::mutex mutex;
        std::set<double> pids;
        std::vector<int> failures;
        std::promise<void> all_done;
        int remaining = kConnections;
        struct Connection {
            asio::strand<asio::io_context::executor_type> strand;
            int left;
        };
        std::vector<std::unique_ptr<Connection>> connections;
        std::function<void(Connection&)> next = [&](Connection& c) {
            rt.call(function, {}, 1,
                    [&, cp = &c](CallResult r) {
                        {
                            std::lock_guard<std::mutex> lock(mutex);
                            if (r.http_status != 200) failures.push_back(r.http_status);
                            else pids.insert(r.results[0]->doubleAt(0));
                            if (--cp->left == 0) {
                                if (--remaining == 0) all_done.set_value();
                                return;
                            }
                        }
                        asio::post(cp->strand, [&, cp] { next(*cp); });
                    },
                    c.strand);
        };
        // Other work keeps the I/O threads busy, as other connections would:
        // an answer then often waits to be read while its slot's thread
        // sees the process exit.
        std::atomic<bool> calling{true};
        std::atomic<int> idle_again{0};
        std::function<void()> busy = [&] {
            std::this_thread::sleep_for(200us);
            if (calling)
                asio::post(io, busy);
            else
                ++idle_again;
        };
        for (int i = 0; i < 3; ++i) asio::post(io, busy);
        for (int i = 0; i < kConnections; ++i) {
            connections.push_back(std::make_unique<Connection>(Connection{asio::make_strand(io), kCalls}));
            Connection* c = connections.back().get();
            asio::post(c->strand, [&, c] { next(*c); });
        }
        // Well within the call timeout: a call that waits for a process
        // nobody looks after shows here, not as a timeout.
        const bool done = all_done.get_future().wait_for(40s) == std::future_status::ready;
        calling = false;
        ASSERT_TRUE(eventually([&] { return idle_again == 3; }));
        ASSERT_TRUE(done);
        EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first with " << failures[0];
        if (warm)
            EXPECT_LE(pids.size(), 3u);
        else
            EXPECT_EQ(pids.size(), static_cast<std::size_t>(kConnections * kCalls)) << "a process answered twice";
    }
    work.reset();
    for (auto& t : threads) t.join();
    fs::remove_all(dir);
}

TEST_F(WarmOnExecutor, AProcessThatClosedItsInputIsReplacedForTheNextCall) {
    // Answers, then closes its stdin and stays: the next request cannot go
    // in at all, so a fresh process must take it.
    script("deaf", "IFS= read -r request\necho \"$request\" >> received\necho \"{\\\"results\\\":[$$]}\"\n"
                   "exec 0<&-\necho $$ >> closed\nexec sleep 30\n");
    RuntimeOptions o = quick();
    o.call_timeout = 30000ms;  // longer than a call is waited for here
    for (const bool on_executor : {false, true}) {
        SCOPED_TRACE(on_executor ? "on the executor" : "on the slot's thread");
        fs::remove(path("received"));
        fs::remove(path("closed"));
        ComponentRuntime rt("comp", definition({"deaf"}), o);
        std::vector<double> pids;
        for (int i = 0; i < 3; ++i) {
            // The last process has closed its input: the request cannot
            // have gone into it.
            ASSERT_TRUE(eventually([&] { return lines_in("closed") == i; }));
            CallResult r;
            if (on_executor) {
                auto f = call_on_io(rt, "deaf");
                r = wait(f).result;
            } else {
                r = call(rt, "deaf");
            }
            ASSERT_EQ(r.http_status, 200) << describe(r);
            pids.push_back(number(r));
        }
        EXPECT_NE(pids[0], pids[1]);
        EXPECT_NE(pids[1], pids[2]);
        EXPECT_EQ(received(), 3);
    }
}

TEST_F(WarmOnExecutor, AnIdleProcessThatGoesWrongIsReplacedAndNoCallIsLost) {
    // Answers two calls, then misbehaves while no call is open: the third
    // call must reach a fresh process and be the third request written.
    const struct {
        const char* name;
        const char* action;
    } cases[] = {
        {"babble", "sleep 0.3; echo 'stray line'"},
        {"quit", "sleep 0.3; exit 0"},
        {"die", "sleep 0.3; kill -9 $$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path("received"));
        script(c.name, std::string("while IFS= read -r request; do\n"
                                   "  echo \"$request\" >> received\n"
                                   "  n=$(wc -l < received)\n"
                                   "  echo \"{\\\"results\\\":[$$]}\"\n"
                                   "  if [ \"$n\" -eq 2 ]; then ") +
                           c.action + "; fi\ndone\n");
        ComponentRuntime rt("comp", definition({c.name}), quick());
        double pid = 0;
        for (int i = 0; i < 2; ++i) {
            auto f = call_on_io(rt, c.name);
            const Outcome ok = wait(f);
            ASSERT_EQ(ok.result.http_status, 200) << describe(ok.result);
            pid = number(ok.result);
        }
        // Gone, and reaped: the server has seen it go wrong.
        const std::string proc = "/proc/" + std::to_string(static_cast<long>(pid));
        ASSERT_TRUE(eventually([&] { return !fs::exists(proc); }));
        auto f = call_on_io(rt, c.name);
        const Outcome next = wait(f);
        ASSERT_EQ(next.result.http_status, 200) << describe(next.result);
        EXPECT_NE(number(next.result), pid);
        EXPECT_EQ(received(), 3);
    }
}

TEST_F(WarmOnExecutor, CallsFromAnotherExecutorShareTheOneProcess) {
    // One process, first taken on `io`: calls made on a second executor,
    // while it is idle and while it is busy with calls from `io`, are served
    // by it too, each once.
    helper("pid");
    RuntimeOptions o = quick();
    o.workers_per_function = 1;
    ComponentRuntime rt("comp", definition({"pid"}), o);
    for (int i = 0; i < 2; ++i) {
        auto f = call_on_io(rt, "pid");
        ASSERT_EQ(wait(f).result.http_status, 200);
    }
    asio::io_context other;
    auto other_work = asio::make_work_guard(other);
    std::thread other_thread([&other] { other.run(); });
    constexpr int kCallers = 6, kCalls = 30;
    std::mutex mutex;
    std::set<double> pids;
    int failed = 0, done_calls = 0;
    std::promise<void> all_done;
    std::function<void(asio::io_context&, int)> next = [&](asio::io_context& ctx, int left) {
        rt.call("pid", {}, 1,
                [&, left, ctx_ptr = &ctx](CallResult r) {
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        if (r.http_status == 200) pids.insert(number(r));
                        else ++failed;
                        if (++done_calls == kCallers * kCalls) all_done.set_value();
                    }
                    if (left > 1) asio::post(*ctx_ptr, [&, ctx_ptr, left] { next(*ctx_ptr, left - 1); });
                },
                ctx.get_executor());
    };
    for (int i = 0; i < kCallers; ++i) {
        asio::io_context& ctx = i % 2 ? other : io;
        asio::post(ctx, [&, ctx_ptr = &ctx] { next(*ctx_ptr, kCalls); });
    }
    ASSERT_EQ(all_done.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(pids.size(), 1u);
    rt.shutdown();
    other_work.reset();
    other_thread.join();
}

TEST_F(WarmOnExecutor, ShutdownEndsACallOnAHomedProcess) {
    counting("hang", 2, "sleep 30");
    ComponentRuntime rt("comp", definition({"hang"}), quick());
    auto first = call_on_io(rt, "hang");
    ASSERT_EQ(wait(first).result.http_status, 200);
    auto hanging = call_on_io(rt, "hang");
    ASSERT_TRUE(eventually([&] { return received() == 2; }));
    rt.shutdown();
    const Outcome r = wait(hanging);
    EXPECT_EQ(r.result.http_status, 503) << describe(r.result);
}

}  // namespace
}  // namespace runtime_test
