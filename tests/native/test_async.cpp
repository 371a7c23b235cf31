// Asynchronous start and stop and the completion notice.
#include "jvm.hpp"

#include <boost/system/system_error.hpp>

#include <stdexcept>

using namespace jt;

namespace {

// Has no std::exception base and so no what() text, which forces the fixed message for unknown
// kinds.
struct NotAStdException {};

}  // namespace

class Async : public ProxyTest {
protected:
    // The base comes first: it sets env_ and opens the local frame that owns the listener
    // reference.
    void SetUp() override {
        ProxyTest::SetUp();
        listener = newRecorder(env_);
    }
    jobject listener = nullptr;
};

TEST_F(Async, OutcomesOnAnUnknownThreadAreClassifiedAndTheThreadIsLeftDetached) {
    // An empty outcome means success. The failures cover the order of classification: out_of_range
    // counts as a logicError because it derives from std::logic_error, while bad_alloc fits none
    // of the named kinds and keeps only its what() text.
    struct Case {
        bool stop;
        boost::exception_ptr outcome;
        std::string expected;
    } cases[] = {
        {false, {}, "startSuccess"},
        {true, {}, "stopSuccess"},
        {false,
         boost::copy_exception(boost::system::system_error(
             boost::system::error_code(EADDRINUSE, boost::system::system_category()), "bind")),
         "startFailed systemError [bind: Address already in use [system:98]]"},
        {false, boost::copy_exception(std::logic_error("already running")), "startFailed logicError [already running]"},
        {true, boost::copy_exception(std::out_of_range("range")), "stopFailed logicError [range]"},
        {true, boost::copy_exception(std::runtime_error("stop broke")), "stopFailed runtimeError [stop broke]"},
        {false, boost::copy_exception(std::bad_alloc()), "startFailed unknownError [std::bad_alloc]"},
        {true, boost::copy_exception(std::runtime_error("")), "stopFailed runtimeError []"},
        {false, boost::copy_exception(NotAStdException{}),
         "startFailed unknownError [the operation failed with an exception of an unknown kind]"},
    };
    const long before = globalRefCount();
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const auto& c = cases[i];
        (c.stop ? asyncStop : asyncStart)(env_, handle, listener);
        ASSERT_EQ(standin::pendingCompletions(), i + 1);
        // Starts as the wrong answer, so the check below passes only if the thread really reported
        // being detached.
        jint stateAfter = JNI_OK;
        standin::onUnknownThread([&] {
            standin::complete(i, c.outcome);
            // Asked on the same thread right after the completion, before the thread ends.
            stateAfter = envState();
        });
        EXPECT_EQ(stateAfter, JNI_EDETACHED) << c.expected;
        ASSERT_EQ(recorded(env_, listener), static_cast<int>(i + 1));
        EXPECT_EQ(describe(env_, listener, static_cast<int>(i)), c.expected);
        EXPECT_NE(recordedThread(env_, listener, static_cast<int>(i)), "main");
    }
    // Compared once after the loop, so a single reference kept in any of the rounds shows up here.
    EXPECT_EQ(globalRefCount(), before) << "every notice deletes its listener reference";
}

TEST_F(Async, OneListenerForTwoOperationsHearsTwiceThroughIndependentReferences) {
    const long before = globalRefCount();
    asyncStart(env_, handle, listener);
    asyncStop(env_, handle, listener);
    EXPECT_EQ(globalRefCount(), before + 2);
    // Completed in reverse: index 1 is the stop, so stopSuccess is heard first. The first notice
    // must not release the reference the second one still needs.
    standin::onUnknownThread([] { standin::complete(1, {}); });
    standin::onUnknownThread([] { standin::complete(0, {}); });
    ASSERT_EQ(recorded(env_, listener), 2);
    EXPECT_EQ(describe(env_, listener, 0), "stopSuccess");
    EXPECT_EQ(describe(env_, listener, 1), "startSuccess");
    EXPECT_EQ(globalRefCount(), before);
}

TEST_F(Async, AnAttachedThreadStaysAttachedAndAListenerExceptionStaysPending) {
    asyncStart(env_, handle, listener);
    setThrowOnEvent(env_, listener, true);
    // Runs on the test thread, which is attached already, so the notice must neither detach it nor
    // swallow the listener's exception.
    standin::complete(0, {});
    EXPECT_EQ(envState(), JNI_OK);
    EXPECT_EQ(takeException(env_), "java.lang.IllegalStateException: listener failure");
    // Asked only after the exception was taken, as a call into Java is not allowed while one is
    // pending. The count of 1 shows the event was recorded before the throw.
    EXPECT_EQ(recorded(env_, listener), 1);
    EXPECT_EQ(recordedThread(env_, listener, 0), "main");
}

TEST_F(Async, AFailedAsyncCallRaisesAndLeaksNoReference) {
    const long before = globalRefCount();
    standin::fail("async_stop", std::runtime_error("queue full"));
    asyncStop(env_, handle, listener);
    EXPECT_EQ(takeException(env_), "java.lang.Exception: queue full");
    EXPECT_EQ(standin::pendingCompletions(), 0u);
    EXPECT_EQ(globalRefCount(), before);

    asyncStart(env_, handle, nullptr);
    EXPECT_EQ(takeException(env_), "java.lang.Exception: completion listener is null");
    // The null listener is refused before the server is called at all.
    EXPECT_EQ(standin::count("async_start"), 0u);
}

TEST_F(Async, AnOutcomeAfterDisposalStillReachesTheListener) {
    asyncStart(env_, handle, listener);
    dispose(env_, handle);
    // Keeps TearDown from disposing of the same proxy a second time; it passes 0 instead.
    handle = 0;
    standin::onUnknownThread([] { standin::complete(0, {}); });
    ASSERT_EQ(recorded(env_, listener), 1);
    EXPECT_EQ(describe(env_, listener, 0), "startSuccess");
}

TEST_F(Async, AListenerWithoutServerEventIsSkippedButItsReferenceReleased) {
    const long before = globalRefCount();
    // A plain Object has no method to receive the event. The notice is dropped, but the global
    // reference taken at the start must still go.
    jobject notAListener = newObject(env_, "java/lang/Object");
    asyncStart(env_, handle, notAListener);
    standin::onUnknownThread([] { standin::complete(0, {}); });
    EXPECT_EQ(globalRefCount(), before);
}
