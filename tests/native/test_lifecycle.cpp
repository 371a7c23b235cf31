// Creating, disposing of, starting, stopping and querying a proxy.
#include "jvm.hpp"

#include "jni/jni_support.hpp"

#include <boost/thread/exceptions.hpp>

#include <stdexcept>

using namespace jt;

extern "C" {
// Calls the proxy's JNI entry points directly and compares what reaches the recorded server, what
// Java sees and what is left behind. A handle from create is passed to each later call and ends
// with dispose. Failures are injected by the name of a server step, and must come back as a
// pending Java exception plus a neutral return value. The standin state is shared, so tests that
// compare whole call lists in a loop reset it each round. The strings declared here are the
// library's identity data, matched by the last test.
extern const char* libcorvex_tarn_jni_relative_path;
extern const char* libcorvex_tarn_jni_build_date;
extern const char* libcorvex_tarn_jni_version;
}

namespace {

// Fetches the enum constant through its static field. The result is a new local reference that the
// caller deletes.
jobject statusConstant(JNIEnv* env, const char* name) {
    jclass cls = env->FindClass("com/orvanti/toolbox/corvex/tarn/TarnServerStatus");
    jobject value = env->GetStaticObjectField(
        cls, env->GetStaticFieldID(cls, name, "Lcom/orvanti/toolbox/corvex/tarn/TarnServerStatus;"));
    env->DeleteLocalRef(cls);
    return value;
}

// Passes null as the class argument and returns a local reference, or null when the call raised an
// exception.
jobject status(JNIEnv* env, jlong h) {
    return Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_getProxyStatus(env, nullptr, h);
}

}  // namespace

class Lifecycle : public JvmTest {};

TEST_F(Lifecycle, CreateBuildsServerAndSwitchesCorsOnlyWithoutStartingOrSubscribing) {
    // Port and flag are converted on the way: -1 arrives as the unsigned 32-bit value 4294967295,
    // and any nonzero jboolean, such as 2 or 255, is normalized to 1.
    struct Case {
        jint port;
        jboolean cors;
        std::string server;
        std::string corsCall;
    } cases[] = {
        {8420, 0, "Server(8420)", "enable_cors(0)"},
        {0, 1, "Server(0)", "enable_cors(1)"},
        {1, 2, "Server(1)", "enable_cors(1)"},
        {-1, 255, "Server(4294967295)", "enable_cors(1)"},
    };
    for (const auto& c : cases) {
        // Clears the calls of the previous round, since the full list is compared below.
        standin::reset();
        const jlong h = create(env_, c.port, c.cors);
        ASSERT_NE(h, 0);
        // Comparing the entire list also proves that nothing was started or subscribed.
        EXPECT_EQ(standin::calls(), (std::vector<std::string>{c.server, c.corsCall}));
        EXPECT_EQ(standin::activeSubscriptions("requests") + standin::activeSubscriptions("log"), 0);
        dispose(env_, h);
        EXPECT_EQ(standin::calls().back(), "~Server");
        EXPECT_EQ(standin::liveServers(), 0);
    }
}

TEST_F(Lifecycle, FailedConstructionReturnsZeroWithTheFailureMessageAndLeavesNoServer) {
    // Failing the constructor and failing the step after it are different cases: when enable_cors
    // fails, a server already exists and must be destroyed before 0 is returned.
    const std::pair<std::string, std::exception_ptr> cases[] = {
        {"Server", std::make_exception_ptr(std::runtime_error("cannot make server"))},
        {"enable_cors", std::make_exception_ptr(boost::thread_resource_error(12, "no resources"))},
        {"enable_cors", std::make_exception_ptr(std::bad_alloc())},
    };
    for (auto& c : cases) {
        standin::reset();
        standin::failOn(c.first, c.second);
        std::string what;
        // An exception_ptr cannot be inspected directly, so it is rethrown to read the message
        // Java should receive. This also avoids hard-coding the library's text for bad_alloc.
        try {
            std::rethrow_exception(c.second);
        } catch (const std::exception& e) {
            what = e.what();
        }
        EXPECT_EQ(create(env_), 0);
        EXPECT_EQ(takeException(env_), "java.lang.Exception: " + what);
        EXPECT_FALSE(what.empty());
        EXPECT_EQ(standin::liveServers(), 0) << c.first;
    }
}

TEST_F(Lifecycle, DisposeOfZeroDoesNothing) {
    // Zero is what a failed create returns, so disposing of it must neither reach a server nor
    // raise.
    dispose(env_, 0);
    EXPECT_TRUE(standin::calls().empty());
    EXPECT_EQ(takeException(env_), "");
}

TEST_F(Lifecycle, StartStopAndPortGoStraightToTheServer) {
    const jlong h = create(env_);
    standin::setPort(40123);
    Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_startProxy(env_, nullptr, h);
    EXPECT_EQ(Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_getHttpPortProxy(env_, nullptr, h), 40123);
    Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_stopProxy(env_, nullptr, h);
    EXPECT_EQ(takeException(env_), "");
    EXPECT_EQ(standin::count("start"), 1u);
    EXPECT_EQ(standin::count("stop"), 1u);
    dispose(env_, h);
}

TEST_F(Lifecycle, StatusCodesMapToConstantsAndUnknownCodesToNotRunning) {
    const jlong h = create(env_);
    // Codes 0 to 3 have their own constants; 4 and -1 lie just outside that range and fall back to
    // notRunning.
    const std::pair<int, const char*> cases[] = {{0, "notRunning"}, {1, "starting"}, {2, "running"},
                                                 {3, "stopping"},  {4, "notRunning"}, {-1, "notRunning"}};
    for (const auto& c : cases) {
        standin::setStatus(c.first);
        jobject got = status(env_, h);
        jobject want = statusConstant(env_, c.second);
        // Two local references to one object may differ as pointers, so identity has to be asked
        // of the JVM.
        EXPECT_TRUE(env_->IsSameObject(got, want)) << "code " << c.first;
        env_->DeleteLocalRef(got);
        env_->DeleteLocalRef(want);
    }
    dispose(env_, h);
}

TEST_F(Lifecycle, FailuresBecomeJavaExceptionsWithTheirOwnMessageAndTheFailureValue) {
    const jlong h = create(env_);
    standin::fail("start", std::logic_error("already running"));
    Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_startProxy(env_, nullptr, h);
    EXPECT_EQ(takeException(env_), "java.lang.Exception: already running");

    // An empty message is kept as it is and not replaced by the generic text used further down.
    standin::fail("stop", std::runtime_error(""));
    Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_stopProxy(env_, nullptr, h);
    EXPECT_EQ(takeException(env_), "java.lang.Exception: ");

    // With a nonzero port configured, the 0 below can only be the failure value.
    standin::setPort(1234);
    standin::fail("get_port", std::out_of_range("no port"));
    EXPECT_EQ(Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_getHttpPortProxy(env_, nullptr, h), 0);
    EXPECT_EQ(takeException(env_), "java.lang.Exception: no port");

    standin::fail("get_status", std::runtime_error("no status"));
    EXPECT_EQ(status(env_, h), nullptr);
    EXPECT_EQ(takeException(env_), "java.lang.Exception: no status");

    // An int is not a std::exception and has no message, so this reaches the fallback for unknown
    // kinds.
    standin::failOn("start", std::make_exception_ptr(42));
    Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_startProxy(env_, nullptr, h);
    EXPECT_EQ(takeException(env_), "java.lang.Exception: native failure of an unknown kind");
    dispose(env_, h);
}

TEST_F(Lifecycle, ZeroHandleRaisesInsteadOfCrashing) {
    // Each entry point must turn handle 0 into an exception before using it. takeException is
    // called after every step, so a pending exception does not leak into the next one.
    Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_startProxy(env_, nullptr, 0);
    EXPECT_NE(takeException(env_).find("java.lang.Exception: no server proxy"), std::string::npos);
    EXPECT_EQ(status(env_, 0), nullptr);
    EXPECT_NE(takeException(env_).find("handle is 0"), std::string::npos);
    EXPECT_EQ(Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_getHttpPortProxy(env_, nullptr, 0), 0);
    EXPECT_NE(takeException(env_).find("handle is 0"), std::string::npos);
}

TEST_F(Lifecycle, ThrowJavaExceptionWithAMissingClassLeavesOnlyTheLookupError) {
    // The failed class lookup leaves its own error pending, and the requested message must not
    // replace it.
    throwJavaException(env_, "never raised", "no/such/Exception");
    EXPECT_EQ(takeException(env_), "java.lang.NoClassDefFoundError: no/such/Exception");
    throwJavaException(env_, "raised", "java/lang/IllegalStateException");
    EXPECT_EQ(takeException(env_), "java.lang.IllegalStateException: raised");
}

TEST_F(Lifecycle, DisposeReleasesListenerReferencesAfterTheServerAndDropsComponentsWithoutRemove) {
    // Once to settle the JVM's own lazily made references.
    for (int round = 0; round < 2; ++round) {
        standin::reset();
        // Taken before create, so that everything the proxy holds is measured against it.
        const long before = globalRefCount();
        const jlong h = create(env_);
        jobject log = newRecorder(env_);
        jobject req = newRecorder(env_);
        Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_registerInfoEventListenerProxy(env_, nullptr, h, log);
        Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_registerRequestEventListenerProxy(env_, nullptr, h, req);
        // The same listener is registered a second time on purpose; dispose has to release what
        // both registrations hold.
        Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_registerRequestEventListenerProxy(env_, nullptr, h, req);
        jobject def = newObject(env_, std::string(kTesting) + "ScriptedDefinition");
        Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_addComponentProxy(env_, nullptr, h, str(env_, "c1"), def);
        ASSERT_EQ(takeException(env_), "");
        // The registrations and the component together hold exactly three global references.
        EXPECT_EQ(globalRefCount(), before + 3);
        // Dispose is called with listeners and a component still registered, so it must clean up
        // without prior unregistering.
        dispose(env_, h);
        EXPECT_EQ(globalRefCount(), before) << "round " << round;
        const auto calls = standin::calls();
        EXPECT_EQ(standin::count("remove(c1)"), 0u);
        EXPECT_EQ(standin::count("cancel(requests)") + standin::count("cancel(log)"), 0u);
        // The server must be gone before the component entry is destroyed; otherwise it could
        // still use a component that no longer exists.
        EXPECT_EQ(calls[calls.size() - 2], "~Server");
        EXPECT_EQ(calls.back(), "~ComponentEntry(c1)");
    }
}

TEST_F(Lifecycle, IdentityData) {
    // FullMatch needs the whole string to fit, so an absolute path or a trailing suffix fails.
    EXPECT_TRUE(::testing::internal::RE::FullMatch(libcorvex_tarn_jni_relative_path,
                                                   "bin/[a-z0-9_-]+/libcorvex_tarn_jni\\.so"))
        << libcorvex_tarn_jni_relative_path;
    // The day may start with a space, as the compiler's __DATE__ pads one-digit days.
    EXPECT_TRUE(::testing::internal::RE::FullMatch(libcorvex_tarn_jni_build_date, "[A-Z][a-z][a-z] [ 0-9][0-9] [0-9]{4}"))
        << libcorvex_tarn_jni_build_date;
    EXPECT_TRUE(::testing::internal::RE::FullMatch(libcorvex_tarn_jni_version, "[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"))
        << libcorvex_tarn_jni_version;
}
