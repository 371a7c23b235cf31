// Relay of request events to Java request listeners.
#include "events_support.hpp"

#include <mutex>

using namespace jt;

namespace {

// Frames are taken by value, so a caller can pass a braced list that is then moved into the
// result. Left out, they give an empty stack. An error whose texts are both empty is still an
// error: error("", "") is expected as "error[|]", while a done event given no error reads "ok".
ErrorInfo error(const std::string& id, const std::string& message, std::vector<ErrorInfo::StackFrame> frames = {}) {
    ErrorInfo e;
    e.identifier = id;
    e.message = message;
    e.stack = std::move(frames);
    return e;
}

}  // namespace

class RequestEvents : public ProxyTest {};

TEST_F(RequestEvents, EventsReachJavaWithArraysAndFramesInRecordOrder) {
    jobject listener = requestListener(env_);
    registerRequest(env_, handle, listener);
    // The char argument is UTF-8 in three bytes but two UTF-16 units, which is why its record
    // reads 1x2 and 4 B.
    const auto args = std::vector<boost::shared_ptr<dzArray>>{dzArray::makeDouble({1, 3}, {1, 2, 3}), dzArray::makeChar("h\xC3\xA9"),
                                                              dzArray::makeLogical({1, 2}, {true, false})};
    struct Case {
        navo::in_vornak::RequestEvent event;
        std::string expected;
    } cases[] = {
        {startInfo(7, "calc/add", args, 2),
         "start #7 calc/add n=2 [1x3 double [1.0, 2.0, 3.0] (24 B); 1x2 char \"h\u00e9\" (4 B); 1x2 logical [true, false] (2 B)]"},
        {startInfo(8, "calc/none", {}, 0), "start #8 calc/none n=0 []"},
        {doneInfo(7, {dzArray::makeScalar(6)}), "done #7 ok [1x1 double [6.0] (8 B)]"},
        {doneInfo(9, {}, error("calc:bad", "it broke", {{"a.m", "outer", 10}, {"b.m", "inner", -1}})),
         "done #9 error[calc:bad|it broke] at a.m|outer|10 at b.m|inner|-1 []"},
        {doneInfo(10, {}, error("", "")), "done #10 error[|] []"},
    };
    int i = 0;
    for (const auto& c : cases) {
        // The lambda holds the loop's event by reference and the record is checked right after
        // without waiting, so the thread has to be finished when this call returns.
        standin::onUnknownThread([&] { standin::deliverRequest(c.event); });
        // Fatal on a mismatch, since describe needs record i to exist.
        ASSERT_EQ(recorded(env_, listener), i + 1);
        EXPECT_EQ(describe(env_, listener, i), c.expected);
        ++i;
    }
}

// With a registered twice and b once, each event makes three Java objects. Listener a holds
// records 0 and 1 for the start and 2 and 3 for the done; b holds 0 and 1.
TEST_F(RequestEvents, EachListenerGetsItsOwnObjectSharingTheTextAndTheError) {
    jobject a = requestListener(env_);
    jobject b = requestListener(env_);
    registerRequest(env_, handle, a);
    registerRequest(env_, handle, b);
    registerRequest(env_, handle, a);
    const auto arrays = std::vector<boost::shared_ptr<dzArray>>{dzArray::makeScalar(1)};
    standin::deliverRequest(startInfo(1, "c/f", arrays));
    standin::deliverRequest(doneInfo(1, arrays, error("x", "y")));
    ASSERT_EQ(recorded(env_, a), 4);
    ASSERT_EQ(recorded(env_, b), 2);

    jobject aStart = recordedObject(env_, a, 0), aStartAgain = recordedObject(env_, a, 1);
    jobject bStart = recordedObject(env_, b, 0);
    // IsSameObject compares identity, so equal contents do not count as the same object.
    EXPECT_FALSE(env_->IsSameObject(aStart, bStart));
    EXPECT_FALSE(env_->IsSameObject(aStart, aStartAgain)) << "a listener registered twice gets two objects";
    const char* pathSig = "()Ljava/lang/String;";
    EXPECT_TRUE(env_->IsSameObject(call<jobject>(env_, aStart, "getFunctionPath", pathSig),
                                   call<jobject>(env_, bStart, "getFunctionPath", pathSig)));
    const char* argsSig = "()Ljava/util/List;";
    jobject aArgs = call<jobject>(env_, aStart, "getArguments", argsSig);
    jobject bArgs = call<jobject>(env_, bStart, "getArguments", argsSig);
    jobject aRef = call<jobject>(env_, aArgs, "get", "(I)Ljava/lang/Object;", jint{0});
    jobject bRef = call<jobject>(env_, bArgs, "get", "(I)Ljava/lang/Object;", jint{0});
    EXPECT_FALSE(env_->IsSameObject(aRef, bRef)) << "each event object has its own array references";

    const char* errSig = "()Lcom/orvanti/toolbox/corvex/tarn/ErrorInfo;";
    // Record 2 of a is its first done event, record 1 of b its only one; both must return the one
    // ErrorInfo built for the event.
    EXPECT_TRUE(env_->IsSameObject(call<jobject>(env_, recordedObject(env_, a, 2), "getError", errSig),
                                   call<jobject>(env_, recordedObject(env_, b, 1), "getError", errSig)));
}

TEST_F(RequestEvents, ListenersAreCalledInRegistrationOrderAndOneThatThrowsDoesNotStopTheOthers) {
    std::mutex m;
    std::vector<std::string> order;
    jobject listeners[3];
    for (int i = 0; i < 3; ++i) {
        listeners[i] = requestListener(env_);
        // The index is copied because the hook outlives the loop step; the mutex and the list are
        // shared by reference.
        setHook(env_, listeners[i], [&, i](JNIEnv*) {
            // The second event comes from another thread than the first, so the list is locked.
            std::lock_guard<std::mutex> lock(m);
            order.push_back("L" + std::to_string(i));
        });
        registerRequest(env_, handle, listeners[i]);
    }
    // The first listener is the one to throw, so both others come after the exception. Its hook
    // has noted "L0" all the same.
    setThrowOnEvent(env_, listeners[0], true);
    // On the attached test thread: the thrown exception must not be left pending.
    standin::deliverRequest(startInfo(1, "c/f"));
    EXPECT_EQ(takeException(env_), "");
    // This thread was attached before the delivery, which must leave it so; only a thread attached
    // for the delivery is detached.
    EXPECT_EQ(envState(), JNI_OK);
    standin::onUnknownThread([] { standin::deliverRequest(doneInfo(1)); });
    EXPECT_EQ(order, (std::vector<std::string>{"L0", "L1", "L2", "L0", "L1", "L2"}));
    EXPECT_EQ(recorded(env_, listeners[2]), 2);
}

TEST_F(RequestEvents, AnUnknownThreadIsDetachedAfterwardsAndNoReferenceRemains) {
    jobject listener = requestListener(env_);
    registerRequest(env_, handle, listener);
    const auto event = doneInfo(1, {dzArray::makeScalar(1)}, error("e", "m", {{"f", "n", 1}}));
    // Once first, for what the JVM and the bridge make once per process.
    standin::deliverRequest(event);
    const long before = globalRefCount();
    // Starts as the opposite of the expected value, so the check also fails if the lambda never
    // ran.
    jint after = JNI_OK;
    standin::onUnknownThread([&] {
        standin::deliverRequest(event);
        // Asked on the delivering thread itself, because attachment to the JVM is a state of each
        // thread.
        after = envState();
    });
    EXPECT_EQ(after, JNI_EDETACHED);
    EXPECT_EQ(globalRefCount(), before);
    EXPECT_EQ(recorded(env_, listener), 2);
}

// With 40 listeners and 100 arrays, one event needs 40 x 100 = 4000 array references, and the
// error adds 300 frames. Local references kept until the thread detaches would grow with these
// counts.
TEST_F(RequestEvents, LargeCountsKeepLocalReferencesConstant) {
    std::vector<jobject> listeners;
    for (int i = 0; i < 40; ++i) {
        listeners.push_back(requestListener(env_));
        registerRequest(env_, handle, listeners.back());
    }
    std::vector<boost::shared_ptr<dzArray>> arrays;
    for (int i = 0; i < 100; ++i) arrays.push_back(dzArray::makeScalar(i));
    std::vector<ErrorInfo::StackFrame> frames(300, ErrorInfo::StackFrame{"file", "name", 1});
    standin::onUnknownThread([&] {
        standin::deliverRequest(startInfo(1, "c/f", arrays));
        standin::deliverRequest(doneInfo(1, arrays, error("e", "m", frames)));
    });
    EXPECT_EQ(recorded(env_, listeners.back()), 2);
    // 99 is the value of the last array, so finding it shows that the list arrived to its end.
    EXPECT_NE(describe(env_, listeners.back(), 0).find("[99.0]"), std::string::npos);
}

TEST_F(RequestEvents, AnEmptyListAtSnapshotTimeBuildsNoEventObject) {
    const char* doneClass = "com/orvanti/toolbox/corvex/tarn/InProcessRequestEventDoneInfo";
    // Nothing registered: the handler itself returns at once.
    proxyFrom(handle).broadcastRequestEvent(startInfo(1, "c/f"));
    // Registered when the broadcast tests the count, emptied before it takes
    // the snapshot: its thread attaches in between, and the attachment
    // unregisters. Once with the list kept, to see the counting work.
    jobject listener = requestListener(env_);
    for (const bool emptyAtSnapshot : {false, true}) {
        registerRequest(env_, handle, listener);
        bool attached = false;
        // Called for its effect, with the result unused, so that the count read below belongs to
        // this round.
        newInstances(env_, doneClass);
        standin::onUnknownThread([&] {
            // Set on the delivering thread before the broadcast, as the attachment it waits for
            // happens inside that call.
            whenThisThreadAttaches([&](JNIEnv* env) {
                attached = true;
                if (emptyAtSnapshot) unregisterRequest(env, handle);
            });
            proxyFrom(handle).broadcastRequestEvent(doneInfo(1, {}, error("e", "m")));
        });
        // Without this, a hook that never ran would leave the gap between count and snapshot
        // untested.
        EXPECT_TRUE(attached) << emptyAtSnapshot;
        EXPECT_EQ(newInstances(env_, doneClass), emptyAtSnapshot ? 0 : 1) << emptyAtSnapshot;
        unregisterRequest(env_, handle);
    }
    // Only the round that kept the list delivered anything.
    EXPECT_EQ(recorded(env_, listener), 1);
}
