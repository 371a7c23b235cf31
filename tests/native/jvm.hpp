// An embedded JVM, run with -Xcheck:jni, for tests of the native layer.
#pragma once

#include "com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy.h"
#include "standin.hpp"

#include <gtest/gtest.h>
#include <jni.h>

#include <functional>
#include <string>
#include <type_traits>

namespace jt {

JavaVM* vm();
JNIEnv* env();  // the test thread's environment

// Everything the JVM has printed through its vfprintf hook since the last call.
std::string takeJvmOutput();

// Strong JNI global references alive in the whole JVM right now.
long globalRefCount();
// JNI local references alive on every thread of the JVM right now.
long localRefCount();

// Runs `code` on the calling thread, a thread the JVM does not know, inside
// its next attachment to the JVM (when the JVM reports the thread started).
void whenThisThreadAttaches(std::function<void(JNIEnv*)> code);
// Objects of `className` (JNI form) on the heap that no call before counted,
// garbage not yet collected included.
long newInstances(JNIEnv* env, const char* className);

constexpr const char* kTesting = "com/orvanti/toolbox/corvex/tarn/testing/";

jobject newObject(JNIEnv* env, const std::string& className);  // no-argument constructor
jstring str(JNIEnv* env, const std::string& text);
std::string toStd(JNIEnv* env, jstring text);

// Fails the test when a Java exception is pending (and prints it).
void expectNoException(JNIEnv* env);

namespace detail {
// One call through `method`: static on `cls` when `obj` is null.
template <typename R, typename... A>
R invoke(JNIEnv* env, jobject obj, jclass cls, jmethodID method, A... args) {
    if constexpr (std::is_void_v<R>)
        obj ? env->CallVoidMethod(obj, method, args...) : env->CallStaticVoidMethod(cls, method, args...);
    else if constexpr (std::is_same_v<R, jint>)
        return obj ? env->CallIntMethod(obj, method, args...) : env->CallStaticIntMethod(cls, method, args...);
    else if constexpr (std::is_same_v<R, jlong>)
        return obj ? env->CallLongMethod(obj, method, args...) : env->CallStaticLongMethod(cls, method, args...);
    else if constexpr (std::is_same_v<R, jboolean>)
        return obj ? env->CallBooleanMethod(obj, method, args...) : env->CallStaticBooleanMethod(cls, method, args...);
    else
        return static_cast<R>(obj ? env->CallObjectMethod(obj, method, args...)
                                  : env->CallStaticObjectMethod(cls, method, args...));
}

// Looks the method up and calls it; a missing method or class, or a Java
// exception from the call, fails the test. The class reference is dropped.
template <typename R, typename... A>
R lookUpAndCall(JNIEnv* env, jobject obj, jclass cls, const char* name, const char* sig, A... args) {
    struct Done {
        JNIEnv* env;
        jclass cls;
        ~Done() {
            expectNoException(env);
            if (cls != nullptr) env->DeleteLocalRef(cls);
        }
    } done{env, cls};
    jmethodID method = cls == nullptr ? nullptr
                       : obj != nullptr ? env->GetMethodID(cls, name, sig)
                                        : env->GetStaticMethodID(cls, name, sig);
    if (method == nullptr) {
        ADD_FAILURE() << "no method " << name << sig;
        env->ExceptionClear();
        return R();
    }
    return invoke<R>(env, obj, cls, method, args...);
}
}  // namespace detail

// Calls the method `name` (JNI signature `sig`) of `obj`'s class on `obj`. R
// is jobject (or a subtype), jint, jlong, jboolean or void.
template <typename R, typename... A>
R call(JNIEnv* env, jobject obj, const char* name, const char* sig, A... args) {
    return detail::lookUpAndCall<R>(env, obj, env->GetObjectClass(obj), name, sig, args...);
}

// Calls the static method `name` of the class `className` (JNI form).
template <typename R, typename... A>
R callStatic(JNIEnv* env, const char* className, const char* name, const char* sig, A... args) {
    return detail::lookUpAndCall<R>(env, nullptr, env->FindClass(className), name, sig, args...);
}

// The text of a String-returning method, the string itself not kept.
template <typename... A>
std::string callText(JNIEnv* env, jobject obj, const char* name, const char* sig, A... args) {
    auto s = call<jstring>(env, obj, name, sig, args...);
    std::string out = toStd(env, s);
    env->DeleteLocalRef(s);
    return out;
}
inline std::string callText(JNIEnv* env, jobject obj, const char* name) {
    return callText(env, obj, name, "()Ljava/lang/String;");
}

// A new object of the class `className` through the constructor `sig`.
template <typename... A>
jobject newObject(JNIEnv* env, const char* className, const char* sig, A... args) {
    jclass cls = env->FindClass(className);
    if (cls == nullptr) {
        ADD_FAILURE() << "no class " << className;
        env->ExceptionClear();
        return nullptr;
    }
    jobject obj = env->NewObject(cls, env->GetMethodID(cls, "<init>", sig), args...);
    expectNoException(env);
    env->DeleteLocalRef(cls);
    return obj;
}

// The shared test Recorder, a listener of every kind: what it heard, in
// order, of which `describe` gives a one-line text (testing.Describe).
jobject newRecorder(JNIEnv* env);
int recorded(JNIEnv* env, jobject recorder);
std::string describe(JNIEnv* env, jobject recorder, int i);
std::string recordedThread(JNIEnv* env, jobject recorder, int i);
jobject recordedObject(JNIEnv* env, jobject recorder, int i);
void setThrowOnEvent(JNIEnv* env, jobject recorder, bool value);
// Runs `code` inside the recorder's Java callback, on the callback's thread.
void setHook(JNIEnv* env, jobject recorder, std::function<void(JNIEnv*)> code);

// Takes the pending Java exception: "class.Name: message", or "" when none.
std::string takeException(JNIEnv* env);

// Every test runs inside its own local frame, on a clean stand-in server, and
// fails when the JVM printed any JNI warning or an exception is left pending.
class JvmTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    JNIEnv* env_ = nullptr;
};

// Exported functions, named short.
jlong create(JNIEnv* env, jint port = 8420, jboolean cors = JNI_FALSE);
void dispose(JNIEnv* env, jlong handle);
void asyncStart(JNIEnv* env, jlong handle, jobject listener);
void asyncStop(JNIEnv* env, jlong handle, jobject listener);

// What GetEnv says of the calling thread: JNI_OK or JNI_EDETACHED.
jint envState();

// A test with one proxy, created before and disposed of after it.
class ProxyTest : public JvmTest {
protected:
    void SetUp() override {
        JvmTest::SetUp();
        handle = create(env_);
    }
    void TearDown() override {
        dispose(env_, handle);
        JvmTest::TearDown();
    }
    jlong handle = 0;
};

}  // namespace jt
