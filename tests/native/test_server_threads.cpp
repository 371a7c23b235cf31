// The library on the real server: which threads listeners run on, what is
// left of them after disposal, and that thousands of events of every kind
// leave no JNI reference behind on threads attached for their whole life.
#include "events_support.hpp"
#include "test_support.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace jt;
namespace ts = test_support;

jlong callLong(JNIEnv* env, jobject obj, const char* name) { return call<jlong>(env, obj, name, "()J"); }

jint callInt(JNIEnv* env, jobject obj, const char* name) { return call<jint>(env, obj, name, "()I"); }

int threadCount(JNIEnv* env, const char* prefix, bool daemonsOnly = false) {
    jstring name = str(env, prefix);
    const jint n = callStatic<jint>(env, "com/orvanti/toolbox/corvex/tarn/testing/ThreadCensus", "count",
                                    "(Ljava/lang/String;Z)I", name, daemonsOnly ? JNI_TRUE : JNI_FALSE);
    env->DeleteLocalRef(name);
    return n;
}

// A real server behind a proxy, with the test workers deployed as "demo".
class RealServerTest : public JvmTest {
protected:
    void SetUp() override {
        JvmTest::SetUp();
        handle = create(env_, 0);
        ASSERT_NE(handle, 0);
        entry = proxyFrom(handle).getServer().add_component("demo", ts::worker_component(dir.path(), {"add", "fail"}));
    }
    void TearDown() override {
        entry = {};
        if (handle) dispose(env_, handle);
        JvmTest::TearDown();
    }
    unsigned int port() { return proxyFrom(handle).getServer().get_port(); }
    void startAndWait() {
        jobject done = newRecorder(env_);
        asyncStart(env_, handle, done);
        ASSERT_TRUE(ts::wait_until([&] { return recorded(env_, done) == 1; }));
        EXPECT_NE(describe(env_, done, 0).find("startSuccess"), std::string::npos) << describe(env_, done, 0);
        EXPECT_EQ(recordedThread(env_, done, 0), "corvex-tarn-control");
        env_->DeleteLocalRef(done);
    }

    ts::TempDir dir;
    navo::in_vornak::ComponentEntry entry;
    jlong handle = 0;
};

TEST_F(RealServerTest, ListenersRunOnNamedDaemonThreadsAndNoneRemainsAfterDisposal) {
    jobject counter = newObject(env_, std::string(kTesting) + "CountingListener");
    registerRequest(env_, handle, counter);
    registerLog(env_, handle, counter);
    startAndWait();
    // Threads of a second server are its own.
    jlong other = create(env_, 0);
    // Each server delivers its log events on one thread and its request events on another.
    EXPECT_TRUE(ts::wait_until([&] { return threadCount(env_, "corvex-tarn-events", true) == 4; }));
    EXPECT_TRUE(ts::wait_until([&] { return threadCount(env_, "corvex-tarn-control", true) == 2; }));

    const unsigned int p = port();
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(ts::exchange(p, ts::make_call(i % 2 ? "/demo/fail" : "/demo/add", p, R"({"args": [1, 2]})")).result_int(),
                  i % 2 ? 500 : 200);
    ASSERT_TRUE(ts::wait_until([&] { return callLong(env_, counter, "dones") == 40 && callLong(env_, counter, "answered") == 40; }));
    EXPECT_EQ(callLong(env_, counter, "starts"), 40);
    EXPECT_EQ(callLong(env_, counter, "errors"), 20);
    // Every event of this server on its two delivery threads, one per kind.
    EXPECT_EQ(callInt(env_, counter, "threadCount"), 2);
    EXPECT_EQ(callText(env_, counter, "threadNames"), "corvex-tarn-events daemon");
    dispose(env_, other);
    EXPECT_EQ(threadCount(env_, "corvex-tarn-"), 3);

    // A completion listener that throws leaves nothing pending for the next.
    jobject thrower = newRecorder(env_);
    setThrowOnEvent(env_, thrower, true);
    asyncStop(env_, handle, thrower);
    ASSERT_TRUE(ts::wait_until([&] { return recorded(env_, thrower) == 1; }));
    startAndWait();

    dispose(env_, handle);
    handle = 0;
    EXPECT_EQ(threadCount(env_, "corvex-tarn-"), 0);
    EXPECT_EQ(threadCount(env_, "Thread-"), 0) << "an unnamed attachment";
}

void disposeHandle(JNIEnv* env, jlong h) {
    Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_disposeProxy(env, nullptr, h);
}

TEST_F(RealServerTest, DisposingOnItsOwnServerThreadIsRefusedAndTheProxyGoesOn) {
    std::mutex mutex;
    std::vector<std::string> outcomes;  // what each attempt raised, "" for nothing
    auto attempt = [&](JNIEnv* env, jlong h) {
        disposeHandle(env, h);
        std::string raised = takeException(env);
        std::lock_guard<std::mutex> lock(mutex);
        outcomes.push_back(raised);
    };
    auto count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return outcomes.size();
    };
    const std::string refusal = "java.lang.IllegalStateException: a proxy cannot be disposed of on one of its own server threads";

    // From a completion, on the control thread: refused. Another proxy may be
    // disposed of there all the same.
    jlong other = create(env_, 0);
    ASSERT_NE(other, 0);
    jobject done = newRecorder(env_);
    setHook(env_, done, [&](JNIEnv* env) {
        attempt(env, handle);
        attempt(env, other);
    });
    asyncStart(env_, handle, done);
    ASSERT_TRUE(ts::wait_until([&] { return count() == 2; }));
    EXPECT_EQ(outcomes[0].rfind(refusal, 0), 0u) << outcomes[0];
    EXPECT_EQ(outcomes[1], "") << "another proxy's disposal";
    EXPECT_EQ(recordedThread(env_, done, 0), "corvex-tarn-control");
    ASSERT_TRUE(ts::wait_until([&] { return proxyFrom(handle).getServer().get_status() == navo::in_vornak::kRunning; }));

    // From a request listener, on the events thread: refused for the start and the done.
    jobject requests = newRecorder(env_);
    setHook(env_, requests, [&](JNIEnv* env) { attempt(env, handle); });
    registerRequest(env_, handle, requests);
    const unsigned int p = port();
    EXPECT_EQ(ts::exchange(p, ts::make_call("/demo/add", p, R"({"args": [1, 2]})")).result_int(), 200);
    ASSERT_TRUE(ts::wait_until([&] { return count() == 4; }));
    for (std::size_t i = 2; i < 4; ++i) EXPECT_EQ(outcomes[i].rfind(refusal, 0), 0u) << outcomes[i];
    EXPECT_EQ(recordedThread(env_, requests, 0), "corvex-tarn-events");

    // The proxy is whole: it serves, and is disposed of from this thread at the end.
    EXPECT_EQ(ts::exchange(p, ts::make_call("/demo/add", p, R"({"args": [3, 4]})")).result_int(), 200);
    ASSERT_TRUE(ts::wait_until([&] { return recorded(env_, requests) == 4; }));
    // The recorder counts an event before its hook runs: the hooks' own
    // outcomes tell that they are done with this test's locals.
    ASSERT_TRUE(ts::wait_until([&] { return count() == 6; }));
    unregisterRequest(env_, handle);
}

TEST_F(RealServerTest, ThousandsOfEventsOfEveryKindLeaveNoReferenceBehind) {
    std::vector<jobject> counters;
    for (int i = 0; i < 3; ++i) {
        counters.push_back(newObject(env_, std::string(kTesting) + "CountingListener"));
        registerRequest(env_, handle, counters.back());
        if (i < 2) registerLog(env_, handle, counters.back());
    }
    startAndWait();
    const unsigned int p = port();
    auto run_calls = [&](int calls, int clients) {
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                try {
                    ts::Connection conn(p);
                    for (int i = c; i < calls; i += clients) {
                        // Arrays both ways, errors with stack frames, and
                        // log events with their properties.
                        auto res = conn.roundtrip(ts::make_call(i % 3 ? "/demo/add" : "/demo/fail", p,
                                                                R"({"args": [[1, 2, 3], [4, 5, 6]], "resultCount": 1})"));
                        if (res.result_int() != (i % 3 ? 200 : 500)) failures.fetch_add(1);
                    }
                } catch (const std::exception&) {
                    failures.fetch_add(1);
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(failures.load(), 0);
    };
    long expected = 0;
    auto settle = [&](long calls) {
        expected += calls;
        for (jobject c : counters)
            ASSERT_TRUE(ts::wait_until([&] { return callLong(env_, c, "dones") == expected; }, std::chrono::seconds(60)))
                << callLong(env_, c, "dones") << " of " << expected;
        ASSERT_TRUE(ts::wait_until([&] { return callLong(env_, counters[0], "answered") == expected; }));
    };
    run_calls(50, 2);  // warm: the lookups' classes are loaded, the threads are up
    settle(50);
    const long globals = globalRefCount();
    const long locals = localRefCount();
    const int calls = 6000;
    run_calls(calls, 4);
    settle(calls);
    EXPECT_EQ(callLong(env_, counters[2], "logs"), 0);
    EXPECT_EQ(callLong(env_, counters[0], "errors"), (50 + 2) / 3 + (calls + 2) / 3);
    // The JVM's own references may come and go meanwhile; ours would only add.
    EXPECT_LE(globalRefCount(), globals);
    EXPECT_LE(localRefCount(), locals);
    const std::string output = takeJvmOutput();
    EXPECT_EQ(output.find("local refs"), std::string::npos) << output;
    EXPECT_EQ(output.find("WARNING"), std::string::npos) << output;
    unregisterRequest(env_, handle);
    unregisterLog(env_, handle);
}

}  // namespace
