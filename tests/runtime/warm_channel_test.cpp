// Warm calls whose answer is read on the caller's executor.
#include "runtime_test_support.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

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
    std::future<Outcome> call_on_io(ComponentRuntime& rt, const std::string& function,
                                    std::vector<boost::shared_ptr<dzArray>> args = {}) {
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        asio::post(io, [&rt, function, args, promise, this] {
            rt.call(function, args, 1,
                    [promise, this](CallResult r) {
                        promise->set_value({std::move(r), std::this_thread::get_id() == io_thread.get_id()});
                    },
                    io.get_executor());
        });
        return future;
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

    int received() {
        std::ifstream in(path("received"));
        int lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }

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

TEST(WarmOnStrands, ManyConnectionsShareTheWarmProcesses) {
    // As the server calls: several I/O threads, one strand per connection,
    // each connection calling again from the answer of its last call.
    char pattern[] = "/tmp/runtime-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    fs::copy_file(RUNTIME_TEST_FUNCTION, dir + "/pid");
    ComponentDefinition d;
    d.public_functions = {"pid"};
    d.working_directory = dir;
    RuntimeOptions o;
    o.workers_per_function = 3;
    o.call_timeout = 5000ms;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back([&io] { io.run(); });
    {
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
            rt.call("pid", {}, 1,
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
        for (int i = 0; i < kConnections; ++i) {
            connections.push_back(std::make_unique<Connection>(Connection{asio::make_strand(io), kCalls}));
            Connection* c = connections.back().get();
            asio::post(c->strand, [&, c] { next(*c); });
        }
        ASSERT_EQ(all_done.get_future().wait_for(60s), std::future_status::ready);
        EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first with " << failures[0];
        EXPECT_LE(pids.size(), 3u);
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
        auto lines_in = [this](const std::string& name) {
            std::ifstream in(path(name));
            int lines = 0;
            for (std::string line; std::getline(in, line);) ++lines;
            return lines;
        };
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
