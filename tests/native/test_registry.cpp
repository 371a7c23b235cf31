// Registering and unregistering listeners, and snapshots.
#include "events_support.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace jt;

// Checks how Java listeners are registered, called and dropped, for request and log events
// separately. The first registration of a kind subscribes at the server and later ones share that
// subscription; unregistering cancels it and drops every listener of the kind at once. A delivery
// works on a snapshot of the listeners, so changes made during it count from the next event.
// Several tests compare the global reference count with a baseline to show that dropped listeners
// are released.
class Registry : public ProxyTest {};

TEST_F(Registry, TheSameObjectTwiceIsCalledTwiceAndOneUnregistrationDropsBoth) {
    const long before = globalRefCount();
    jobject listener = requestListener(env_);
    registerRequest(env_, handle, listener);
    registerRequest(env_, handle, listener);
    EXPECT_EQ(standin::count("listen_for_requests"), 1u) << "a second registration does not call the server";
    standin::onUnknownThread([] { standin::deliverRequest(startInfo(1, "c/f")); });
    EXPECT_EQ(recorded(env_, listener), 2);
    unregisterRequest(env_, handle);
    EXPECT_EQ(standin::count("cancel(requests)"), 1u);
    // The listener itself is a local reference, so only references taken by the proxy could change
    // this count.
    EXPECT_EQ(globalRefCount(), before);
    // With the subscription cancelled, this event reaches nobody and the count stays at 2.
    standin::onUnknownThread([] { standin::deliverRequest(startInfo(2, "c/f")); });
    EXPECT_EQ(recorded(env_, listener), 2);
}

TEST_F(Registry, UnregisteringNothingCallsNothingAndANewRegistrationSubscribesAnew) {
    unregisterRequest(env_, handle);
    unregisterLog(env_, handle);
    // Only the two calls made by create are listed, so neither unregistration tried to cancel
    // anything.
    EXPECT_EQ(standin::calls(), (std::vector<std::string>{"Server(8420)", "enable_cors(0)"}));
    jobject listener = logListener(env_);
    registerLog(env_, handle, listener);
    unregisterLog(env_, handle);
    registerLog(env_, handle, listener);
    // The unregistration in between cancelled the first subscription, so the same listener needs a
    // second one.
    EXPECT_EQ(standin::count("listen_for_log_events"), 2u);
    EXPECT_EQ(standin::activeSubscriptions("log"), 1);
    unregisterLog(env_, handle);
}

TEST_F(Registry, TheTwoKindsAreIndependent) {
    jobject req = requestListener(env_);
    jobject log = logListener(env_);
    registerRequest(env_, handle, req);
    registerLog(env_, handle, log);
    unregisterLog(env_, handle);
    EXPECT_EQ(standin::activeSubscriptions("requests"), 1);
    EXPECT_EQ(standin::activeSubscriptions("log"), 0);
    standin::deliverRequest(startInfo(1, "c/f"));
    EXPECT_EQ(recorded(env_, req), 1);
    // Now the reverse: requests are dropped while log events continue.
    registerLog(env_, handle, log);
    unregisterRequest(env_, handle);
    standin::deliverLog(logInfo(1, "still here"));
    EXPECT_EQ(recorded(env_, log), 1);
    // Log was registered twice but cancelled once so far; unregistering requests must not add to
    // this.
    EXPECT_EQ(standin::count("cancel(log)"), 1u);
    EXPECT_EQ(standin::count("cancel(requests)"), 1u);
    unregisterLog(env_, handle);
}

TEST_F(Registry, AFailedSubscriptionKeepsTheListenerAndTheNextRegistrationRetries) {
    jobject first = requestListener(env_);
    jobject second = requestListener(env_);
    standin::fail("listen_for_requests", std::runtime_error("no subscriptions today"));
    registerRequest(env_, handle, first);
    EXPECT_EQ(takeException(env_), "java.lang.Exception: no subscriptions today");
    registerRequest(env_, handle, second);
    // The failed attempt counts too: one call that raised, then the retry.
    EXPECT_EQ(standin::count("listen_for_requests"), 2u);
    standin::deliverRequest(startInfo(1, "c/f"));
    // The first listener hears the event although its own registration reported an error, because
    // it was kept and the retry subscribed for both.
    EXPECT_EQ(recorded(env_, first), 1);
    EXPECT_EQ(recorded(env_, second), 1);

    // When cancelling fails, the subscription is still active, so dropping the listeners would
    // lose events.
    standin::fail("cancel", std::runtime_error("cannot cancel"));
    unregisterRequest(env_, handle);
    EXPECT_EQ(takeException(env_), "java.lang.Exception: cannot cancel");
    standin::deliverRequest(startInfo(2, "c/f"));
    EXPECT_EQ(recorded(env_, first), 2) << "a failed cancel keeps every listener";
    unregisterRequest(env_, handle);
}

TEST_F(Registry, ListenersThatCouldNotTakeAnEventAreRefused) {
    // The two kinds are checked differently: a request listener must be an instance of the
    // interface, while a log listener only needs a matching method.
    jobject plain = newObject(env_, "java/lang/Object");
    registerRequest(env_, handle, nullptr);
    EXPECT_EQ(takeException(env_), "java.lang.Exception: request event listener is null");
    registerRequest(env_, handle, plain);
    EXPECT_EQ(takeException(env_),
              "java.lang.Exception: request event listener is not a com.orvanti.toolbox.corvex.tarn.RequestInfoListener");
    registerLog(env_, handle, nullptr);
    EXPECT_EQ(takeException(env_), "java.lang.Exception: log event listener is null");
    registerLog(env_, handle, plain);
    EXPECT_EQ(takeException(env_), "java.lang.Exception: log event listener has no method logInfoEvent(LogEventInfo)");
    // Refusal comes before any contact with the server.
    EXPECT_EQ(standin::count("listen_for_requests") + standin::count("listen_for_log_events"), 0u);
}

TEST_F(Registry, ListenersMayRegisterAndUnregisterFromInsideTheirCall) {
    const long before = globalRefCount();
    const jlong h = handle;
    jobject first = requestListener(env_);
    jobject second = requestListener(env_);
    // Made global because the hook uses it on the delivering thread, while a local reference is
    // valid only on the thread that created it.
    jobject late = env_->NewGlobalRef(requestListener(env_));
    std::atomic<int> hookRuns{0};
    // The first listener registers `late` on its first call and unregisters
    // everybody on its second; `second` still hears both events, because the
    // snapshot was taken before.
    setHook(env_, first, [&, h](JNIEnv* env) {
        // The old value decides: 0 on the first event registers, 1 on the second unregisters
        // everybody.
        if (hookRuns++ == 0)
            registerRequest(env, h, late);
        else
            unregisterRequest(env, h);
    });
    registerRequest(env_, handle, first);
    registerRequest(env_, handle, second);
    standin::onUnknownThread([] { standin::deliverRequest(startInfo(1, "c/f")); });
    EXPECT_EQ(recorded(env_, late), 0) << "registered during a broadcast: not part of its snapshot";
    // The snapshot now holds all three listeners, so late hears this event although first
    // unregisters everybody during it.
    standin::onUnknownThread([] { standin::deliverRequest(startInfo(2, "c/f")); });
    EXPECT_EQ(recorded(env_, first), 2);
    EXPECT_EQ(recorded(env_, second), 2);
    EXPECT_EQ(recorded(env_, late), 1);
    // Nobody is left, so the count for first stays at 2.
    standin::onUnknownThread([] { standin::deliverRequest(startInfo(3, "c/f")); });
    EXPECT_EQ(recorded(env_, first), 2);
    // The test's own global reference has to go before the count is compared with the baseline.
    env_->DeleteGlobalRef(late);
    EXPECT_EQ(globalRefCount(), before);
}

TEST_F(Registry, ConcurrentRegistrationAndDeliveryKeepOneSubscriptionAndLoseNothing) {
    const long before = globalRefCount();
    const jlong h = handle;
    // Shared by three registering threads, hence a global reference.
    jobject listener = env_->NewGlobalRef(requestListener(env_));
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    // Bounds the loops in all threads, so that a slow machine shortens the test and does not hang
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);

    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, h, t] {
            JNIEnv* env = nullptr;
            // A JNIEnv belongs to one thread, so each native thread must attach to get its own.
            vm()->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
            // Only once deliveries flow: on a loaded machine the delivering
            // threads may start after these have finished otherwise.
            while (delivered.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            for (int i = 0; i < 400 && std::chrono::steady_clock::now() < deadline; ++i) {
                // A native thread never returns to Java, which would free its local references;
                // the frame releases them on each pass.
                env->PushLocalFrame(16);
                // The offset t spreads the work: for any i, exactly one of the three threads
                // unregisters while the other two register.
                if ((i + t) % 3 == 2)
                    unregisterRequest(env, h);
                else
                    registerRequest(env, h, listener);
                EXPECT_FALSE(env->ExceptionCheck());
                // Most JNI calls are not allowed while an exception is pending, so a failed check
                // must not spoil the next pass.
                env->ExceptionClear();
                env->PopLocalFrame(nullptr);
            }
            // An attached thread has to detach before it ends.
            vm()->DetachCurrentThread();
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                standin::deliverRequest(startInfo(i, "c/f"));
                // Counted after the delivery returns, so a nonzero value means that at least one
                // ran to completion.
                ++delivered;
                if (stop || std::chrono::steady_clock::now() >= deadline) break;
            }
        });
    }
    // The first three are the registering threads; deliveries go on until these are done and only
    // then are told to stop.
    for (int t = 0; t < 3; ++t) threads[t].join();
    stop = true;
    for (std::size_t t = 3; t < threads.size(); ++t) threads[t].join();

    EXPECT_LE(standin::activeSubscriptions("requests"), 1);
    // Whatever the interleaving, a final registration is heard.
    registerRequest(env_, handle, listener);
    EXPECT_EQ(standin::activeSubscriptions("requests"), 1);
    const int seen = recorded(env_, listener);
    standin::deliverRequest(startInfo(-1, "c/f"));
    // Greater, not exactly one more: the threads may have left the listener registered several
    // times, and each registration is called.
    EXPECT_GT(recorded(env_, listener), seen);
    // One call drops all registrations left over from the threads, which the count below relies
    // on.
    unregisterRequest(env_, handle);
    env_->DeleteGlobalRef(listener);
    EXPECT_EQ(globalRefCount(), before);
    // Without this, a run in which nothing was delivered would pass unnoticed.
    EXPECT_GT(delivered.load(), 0);
}
