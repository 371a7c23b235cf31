// The library's side of the JNI boundary: thread attachment and the one
// guard through which native failures cross. Local references, lookups and
// the peer classes' names come from the helpers it shares with the host bridge.
#pragma once

#include "jni_helpers.hpp"

#include <jni.h>

#include <exception>
#include <stdexcept>

// Raises a Java exception of the class (JNI form) with the message.
void throwJavaException(JNIEnv* env, const char* message, const char* className);

namespace corvex {
namespace tarn_in_vornak {

using jni_helpers::clearPendingException;
using jni_helpers::found;
using jni_helpers::methodOf;
using jni_helpers::ScopedLocalRef;
namespace peer = jni_helpers::peer;

// Thrown when a Java exception is already pending (a getter threw, say): the
// guard leaves that exception to reach the Java caller unchanged.
struct JavaExceptionPending : std::exception {
    const char* what() const noexcept override { return "a Java exception is pending"; }
};

// Gives the current thread a JNIEnv: attaches it only when the JVM does not
// know it, and detaches on destruction only what it attached.
class JvmAttachment {
public:
    explicit JvmAttachment(JavaVM* vm) noexcept : vm_(vm) {
        void* env = nullptr;
        if (vm_ != nullptr && vm_->GetEnv(&env, JNI_VERSION_1_6) == JNI_EDETACHED) {
            env = nullptr;
            vm_->AttachCurrentThread(&env, nullptr);
            attached_ = env != nullptr;
        }
        env_ = static_cast<JNIEnv*>(env);
    }
    ~JvmAttachment() {
        if (attached_) vm_->DetachCurrentThread();
    }
    JvmAttachment(const JvmAttachment&) = delete;
    JvmAttachment& operator=(const JvmAttachment&) = delete;

    JNIEnv* env() const noexcept { return env_; }
    bool attached() const noexcept { return attached_; }

private:
    JavaVM* vm_;
    JNIEnv* env_ = nullptr;
    bool attached_ = false;
};

// Runs one native method's operation; a failure becomes a pending
// java.lang.Exception carrying the failure's own message.
template <typename R, typename Op>
R guarded(JNIEnv* env, R onFailure, Op&& op) noexcept {
    try {
        return op();
    } catch (const JavaExceptionPending&) {
    } catch (const std::exception& e) {
        if (!env->ExceptionCheck()) throwJavaException(env, e.what(), "java/lang/Exception");
    } catch (...) {
        if (!env->ExceptionCheck()) throwJavaException(env, "native failure of an unknown kind", "java/lang/Exception");
    }
    return onFailure;
}

template <typename Op>
void guarded(JNIEnv* env, Op&& op) noexcept {
    guarded(env, 0, [&] {
        op();
        return 0;
    });
}

}  // namespace tarn_in_vornak
}  // namespace corvex
