// Warm calls on executors while runtimes are created, called and shut down
// from several threads: every call gets exactly its own answer or a clean
// 503, and a shutdown never waits on a call.
#include "runtime_test_support.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <sched.h>

#include <atomic>
#include <mutex>
#include <random>

namespace runtime_test {
namespace {

namespace asio = boost::asio;

// Connections as the server makes them: one strand each, each calling again
// from the answer of its last call, each call with a value of its own that
// the echo function must send back.
class Caller {
public:
    Caller(ComponentRuntime& rt, asio::io_context& io, int id) : rt_(rt), strand_(asio::make_strand(io)), id_(id) {}

    void begin() {
        asio::post(strand_, [this] { next(); });
    }
    // After the runtime has shut down: the chain has ended, with every call
    // answered.
    bool finished(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [this] { return ended_; });
    }
    std::string problem() {
        std::lock_guard<std::mutex> lock(mutex_);
        return problem_;
    }

private:
    void next() {
        const double sent = id_ * 1e6 + (++count_);
        rt_.call("echo", {dzArray::makeScalar(sent)}, 1,
                 [this, sent](CallResult r) {
                     bool go_on = false;
                     {
                         std::lock_guard<std::mutex> lock(mutex_);
                         if (r.http_status == 200) {
                             if (r.results.size() != 1 || r.results[0]->doubleAt(0) != sent)
                                 problem_ = "call " + std::to_string(sent) + " got another call's answer";
                             else
                                 go_on = true;
                         } else if (r.http_status != 503 || !r.error || r.error->identifier != "InVornak:stopped") {
                             problem_ = describe(r);
                         }
                         if (!go_on) {
                             ended_ = true;
                             cv_.notify_all();
                         }
                     }
                     if (go_on) asio::post(strand_, [this] { next(); });
                 },
                 strand_);
    }

    ComponentRuntime& rt_;
    asio::strand<asio::io_context::executor_type> strand_;
    const int id_;
    int count_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
    std::string problem_;
};

// All threads of the test, and the processes they start, on one CPU: a
// thread then loses the CPU to whichever thread it wakes, so that the
// callers, the slots' threads and the stopping thread interleave at every
// hand-over between them, as they do on a loaded machine.
class OneCpu {
public:
    OneCpu() {
        ok_ = ::sched_getaffinity(0, sizeof saved_, &saved_) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(std::max(0, ::sched_getcpu()), &one);
        if (ok_) ok_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneCpu() {
        if (ok_) ::sched_setaffinity(0, sizeof saved_, &saved_);
    }

private:
    cpu_set_t saved_;
    bool ok_ = false;
};

TEST(RuntimeChurn, ShutdownsAmidWarmCallsLoseNoCall) {
    const OneCpu pinned;
    char pattern[] = "/tmp/runtime-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    fs::copy_file(RUNTIME_TEST_FUNCTION, dir + "/echo");
    ComponentDefinition d;
    d.public_functions = {"echo"};
    d.working_directory = dir;
    RuntimeOptions o;
    o.workers_per_function = 4;
    o.call_timeout = 5000ms;
    o.stop_grace = 0ms;
    o.learn_window = 1ms;

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> io_threads;
    for (int t = 0; t < 24; ++t) io_threads.emplace_back([&io] { io.run(); });

    // Meanwhile other runtimes come and go, so that the descriptor numbers
    // of ended processes are soon taken again.
    std::atomic<bool> churning{true};
    std::vector<std::thread> churn;
    for (int t = 0; t < 3; ++t) {
        churn.emplace_back([&] {
            while (churning.load()) {
                ComponentRuntime other("other", d, o);
                call(other, "echo", {dzArray::makeScalar(1.0)});
            }
        });
    }

    std::mt19937 random(20240917);
    std::string failure;
    const auto end = std::chrono::steady_clock::now() + 8s;
    int rounds = 0;
    while (failure.empty() && std::chrono::steady_clock::now() < end && rounds < 300) {
        ++rounds;
        auto rt = std::make_unique<ComponentRuntime>("comp", d, o);
        std::vector<std::unique_ptr<Caller>> callers;
        for (int i = 0; i < 3; ++i) callers.push_back(std::make_unique<Caller>(*rt, io, i));
        for (auto& c : callers) c->begin();
        std::this_thread::sleep_for(std::chrono::microseconds(5000 + random() % 20000));
        // From another thread, as a stop or a withdrawal comes.
        std::thread stopper([&rt] { rt->shutdown(); });
        stopper.join();
        for (auto& c : callers) {
            if (!c->finished(5000ms)) {
                failure = "round " + std::to_string(rounds) + ": a call was never answered";
                break;
            }
            if (!c->problem().empty()) {
                failure = "round " + std::to_string(rounds) + ": " + c->problem();
                break;
            }
        }
        if (!failure.empty()) {
            // The lost call's objects cannot be let go safely.
            (void)rt.release();
            for (auto& c : callers) (void)c.release();
            break;
        }
    }
    churning = false;
    for (auto& t : churn) t.join();
    EXPECT_EQ(failure, "") << "after " << rounds << " rounds";
    if (failure.empty()) {
        work.reset();
        for (auto& t : io_threads) t.join();
    } else {
        io.stop();
        for (auto& t : io_threads) t.join();
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace runtime_test
