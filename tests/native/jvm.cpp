/*
 * Starts one JVM inside the test process and gives the tests typed helpers to drive Java objects
 * and inspect the JVM. main runs startJvm, the tests and DestroyJavaVM on a single thread, because
 * g_env belongs to the thread that created the JVM. Java calls back in through runHook, which
 * finds the C++ code to run by a number held in a Java object, while threadStarted runs code left
 * in a thread-local. JVMTI heap walks count references and instances. JvmTest wraps a test in a
 * local frame, then fails it on a pending exception or a JNI warning in the captured output.
 */
#include "jvm.hpp"

#include <jvmti.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace jt {

namespace {

JavaVM* g_vm = nullptr;
JNIEnv* g_env = nullptr;
jvmtiEnv* g_jvmti = nullptr;
// Guards g_output, since the JVM may print from any of its threads.
std::mutex g_outputMutex;
std::string g_output;
std::mutex g_hookMutex;
// Entries stay for the life of the process, so a Java hook object can be run repeatedly and its
// token stays valid.
std::map<jlong, std::function<void(JNIEnv*)>> g_hooks;
jlong g_nextHook = 1;

// Keeps a copy of the JVM's output for takeJvmOutput and still passes it on to the stream. The
// return value is vsnprintf's, the length of the whole formatted text.
jint JNICALL captureOutput(FILE* stream, const char* format, va_list args) {
    char buffer[4096];
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    {
        std::lock_guard<std::mutex> lock(g_outputMutex);
        g_output.append(buffer);
    }
    fputs(buffer, stream);
    return n;
}

// What the calling thread runs as it next attaches (whenThisThreadAttaches).
thread_local std::function<void(JNIEnv*)> t_onAttach;

// Runs on the thread that has just started. The thread-local is emptied before the code runs, so
// the code runs for one attachment only; threads that left nothing there pass straight through.
void JNICALL threadStarted(jvmtiEnv*, JNIEnv* env, jthread) {
    if (auto code = std::exchange(t_onAttach, nullptr)) code(env);
}

// Instances are tagged once counted.
jint JNICALL countUntagged(jlong, jlong, jlong* tag, jint, void* user) {
    // A tag of 0 means no earlier walk saw this object. Tags last between walks, which is how
    // newInstances reports only what is new.
    if (*tag == 0) {
        ++*static_cast<long*>(user);
        *tag = 1;
    }
    return 0;
}

// Native body of NativeHook.run(long). An unknown token does nothing.
void JNICALL runHook(JNIEnv* env, jclass, jlong token) {
    std::function<void(JNIEnv*)> code;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        auto it = g_hooks.find(token);
        if (it == g_hooks.end()) return;
        // Copied so that the code runs with the lock released; it may then call setHook itself,
        // which takes the same mutex.
        code = it->second;
    }
    code(env);
}

// The kind is a template argument because the callback's one user pointer already carries the
// counter.
template <jvmtiHeapReferenceKind Counted>
jint JNICALL countRoot(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo*, jlong, jlong, jlong, jlong*, jlong*, jint,
                       void* user) {
    if (kind == Counted) ++*static_cast<long*>(user);
    return 0;  // roots only; do not follow into the heap
}

// A null initial object makes the walk start from the heap roots, and JNI references are reported
// among those. Comparing two counts shows a leak; a single count includes the JVM's own
// references.
template <jvmtiHeapReferenceKind Counted>
long rootCount() {
    long count = 0;
    jvmtiHeapCallbacks callbacks{};
    callbacks.heap_reference_callback = &countRoot<Counted>;
    g_jvmti->FollowReferences(0, nullptr, nullptr, &callbacks, &count);
    return count;
}

// Exits the process with status 2 on failure, since no test can run without the JVM. The order
// matters: JVM, then JVMTI, then capabilities, events and the hook binding.
void startJvm() {
    std::string classPath = std::string("-Djava.class.path=") + CORVEX_TEST_CLASSPATH;
    JavaVMOption options[] = {
        {const_cast<char*>("-Xcheck:jni"), nullptr},
        {const_cast<char*>(classPath.c_str()), nullptr},
        {const_cast<char*>("-Xmx256m"), nullptr},
        {const_cast<char*>("vfprintf"), reinterpret_cast<void*>(&captureOutput)},
    };
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = sizeof options / sizeof options[0];
    args.options = options;
    // An option the JVM does not know makes creation fail instead of being dropped silently.
    args.ignoreUnrecognized = JNI_FALSE;
    void* env = nullptr;
    if (JNI_CreateJavaVM(&g_vm, &env, &args) != JNI_OK) {
        fprintf(stderr, "cannot create the JVM\n");
        std::exit(2);
    }
    g_env = static_cast<JNIEnv*>(env);
    if (g_vm->GetEnv(reinterpret_cast<void**>(&g_jvmti), JVMTI_VERSION_1_2) != JNI_OK) {
        fprintf(stderr, "no JVMTI\n");
        std::exit(2);
    }
    jvmtiCapabilities caps{};
    // The heap walks and the tags in countUntagged depend on this capability.
    caps.can_tag_objects = 1;
    if (g_jvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) {
        fprintf(stderr, "JVMTI lacks a capability the tests use\n");
        std::exit(2);
    }
    jvmtiEventCallbacks events{};
    // Callbacks are set before the event is enabled, and the null thread below enables it for the
    // whole JVM.
    events.ThreadStart = &threadStarted;
    g_jvmti->SetEventCallbacks(&events, sizeof events);
    g_jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_START, nullptr);

    jclass hook = g_env->FindClass("com/orvanti/toolbox/corvex/tarn/testing/NativeHook");
    // The signature (J)V and the jclass parameter of runHook must match a static native method
    // taking one long.
    JNINativeMethod method{const_cast<char*>("run"), const_cast<char*>("(J)V"), reinterpret_cast<void*>(&runHook)};
    if (hook == nullptr || g_env->RegisterNatives(hook, &method, 1) != 0) {
        fprintf(stderr, "cannot bind the test hook\n");
        std::exit(2);
    }
    g_env->DeleteLocalRef(hook);
}

}  // namespace

// The harness checks for exceptions after every call into Java, as the
// checked JNI mode demands of any native code.
void expectNoException(JNIEnv* env) {
    // ExceptionDescribe also clears the exception, so later JNI calls are legal again after the
    // failure is noted.
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        ADD_FAILURE() << "a fixture call threw";
    }
}

JavaVM* vm() { return g_vm; }
JNIEnv* env() { return g_env; }

// Empties the buffer as it reads, so a second call returns only what was printed in between.
std::string takeJvmOutput() {
    std::lock_guard<std::mutex> lock(g_outputMutex);
    return std::exchange(g_output, std::string());
}

long globalRefCount() { return rootCount<JVMTI_HEAP_REFERENCE_JNI_GLOBAL>(); }

long localRefCount() { return rootCount<JVMTI_HEAP_REFERENCE_JNI_LOCAL>(); }

void whenThisThreadAttaches(std::function<void(JNIEnv*)> code) { t_onAttach = std::move(code); }

// Counts exact instances of the class, not those of subclasses. A first call sets the baseline:
// with 3 objects alive it returns 3, and after 2 more are made the next call returns 2. A class
// that is not found gives -1 and a test failure.
long newInstances(JNIEnv* env, const char* className) {
    jclass cls = env->FindClass(className);
    if (cls == nullptr) {
        ADD_FAILURE() << "no class " << className;
        env->ExceptionClear();
        return -1;
    }
    long count = 0;
    jvmtiHeapCallbacks callbacks{};
    callbacks.heap_iteration_callback = &countUntagged;
    g_jvmti->IterateThroughHeap(0, cls, &callbacks, &count);
    env->DeleteLocalRef(cls);
    return count;
}

jobject newObject(JNIEnv* env, const std::string& className) { return newObject(env, className.c_str(), "()V"); }

jobject newRecorder(JNIEnv* env) { return newObject(env, std::string(kTesting) + "Recorder"); }

jstring str(JNIEnv* env, const std::string& text) { return env->NewStringUTF(text.c_str()); }

// The bytes are JNI's modified UTF-8, which differs from plain UTF-8 for NUL and for characters
// beyond U+FFFF. Null becomes a visible text, so a comparison fails readably.
std::string toStd(JNIEnv* env, jstring text) {
    if (text == nullptr) return "<null>";
    const char* chars = env->GetStringUTFChars(text, nullptr);
    std::string out(chars);
    env->ReleaseStringUTFChars(text, chars);
    return out;
}

int recorded(JNIEnv* env, jobject recorder) { return call<jint>(env, recorder, "count", "()I"); }

// Frees both local references, so a test can describe many events without filling its local frame.
std::string describe(JNIEnv* env, jobject recorder, int i) {
    jobject event = recordedObject(env, recorder, i);
    auto text = callStatic<jstring>(env, (std::string(kTesting) + "Describe").c_str(), "of",
                                    "(Ljava/lang/Object;)Ljava/lang/String;", event);
    std::string out = toStd(env, text);
    env->DeleteLocalRef(text);
    env->DeleteLocalRef(event);
    return out;
}

std::string recordedThread(JNIEnv* env, jobject recorder, int i) {
    return callText(env, recorder, "thread", "(I)Ljava/lang/String;", jint{i});
}

// Returns a local reference that the caller may delete; otherwise the test's frame frees it.
jobject recordedObject(JNIEnv* env, jobject recorder, int i) {
    return call<jobject>(env, recorder, "get", "(I)Ljava/lang/Object;", jint{i});
}

void setThrowOnEvent(JNIEnv* env, jobject recorder, bool value) {
    jclass cls = env->GetObjectClass(recorder);
    env->SetBooleanField(recorder, env->GetFieldID(cls, "throwOnEvent", "Z"), value ? JNI_TRUE : JNI_FALSE);
    env->DeleteLocalRef(cls);
}

// The C++ code stays in g_hooks and the Java object carries only its token. The lock is released
// before any Java call is made.
void setHook(JNIEnv* env, jobject recorder, std::function<void(JNIEnv*)> code) {
    jlong token;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        token = g_nextHook++;
        g_hooks[token] = std::move(code);
    }
    jobject hook = newObject(env, (std::string(kTesting) + "NativeHook").c_str(), "(J)V", token);
    jclass cls = env->GetObjectClass(recorder);
    env->SetObjectField(recorder, env->GetFieldID(cls, "onEvent", "Ljava/lang/Runnable;"), hook);
    env->DeleteLocalRef(cls);
    env->DeleteLocalRef(hook);
}

std::string takeException(JNIEnv* env) {
    jthrowable t = env->ExceptionOccurred();
    if (t == nullptr) return "";
    // Must come before the calls below: with an exception pending, JNI allows only a few
    // functions. A throwable without a message reads as "Name: <null>".
    env->ExceptionClear();
    jclass cls = env->GetObjectClass(t);
    std::string out = callText(env, cls, "getName") + ": " + callText(env, t, "getMessage");
    env->DeleteLocalRef(cls);
    env->DeleteLocalRef(t);
    return out;
}

void JvmTest::SetUp() {
    env_ = env();
    standin::reset();
    // Drops output left from before this test, so TearDown judges only what the test itself
    // caused.
    takeJvmOutput();
    ASSERT_EQ(env_->PushLocalFrame(32), 0);
}

void JvmTest::TearDown() {
    // Taken first, because the remaining steps need a thread without a pending exception. A test
    // that expects an exception must have taken it already.
    const std::string pending = takeException(env_);
    EXPECT_EQ(pending, "") << "a Java exception was left pending";
    env_->PopLocalFrame(nullptr);
    // Read after the frame is popped, so warnings raised by this cleanup count too.
    const std::string output = takeJvmOutput();
    EXPECT_EQ(output.find("WARNING"), std::string::npos) << output;
    EXPECT_EQ(output.find("Warning"), std::string::npos) << output;
    EXPECT_EQ(output.find("FATAL"), std::string::npos) << output;
}

// Calls the exported function directly as C++ code, with a null class. A Java exception it raises
// therefore stays pending until the test takes it.
jlong create(JNIEnv* env, jint port, jboolean cors) {
    return Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_createProxy(env, nullptr, port, cors);
}

void dispose(JNIEnv* env, jlong handle) {
    Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_disposeProxy(env, nullptr, handle);
}

void asyncStart(JNIEnv* env, jlong handle, jobject listener) {
    Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_asyncStartProxy(env, nullptr, handle, listener);
}

void asyncStop(JNIEnv* env, jlong handle, jobject listener) {
    Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_asyncStopProxy(env, nullptr, handle, listener);
}

// Only asks; it does not attach the calling thread, so a test can use it to see whether the native
// layer detached.
jint envState() {
    void* env = nullptr;
    return vm()->GetEnv(&env, JNI_VERSION_1_6);
}

}  // namespace jt

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Stays 1 unless the tests ran to their end.
    int result = 1;
    // The JVM is not created on the primordial thread, as the java launcher does.
    std::thread runner([&] {
        jt::startJvm();
        result = RUN_ALL_TESTS();
        jt::vm()->DestroyJavaVM();
    });
    runner.join();
    return result;
}
