// Small RAII helpers for the JNI boundary: local references, thread
// attachment, and the one guard through which native failures cross.
#pragma once

#include <jni.h>

#include <exception>
#include <stdexcept>
#include <utility>

// Raises a Java exception of the class (JNI form) with the message.
void throwJavaException(JNIEnv* env, const char* message, const char* className);

namespace corvex {
namespace tarn_in_vornak {

// Thrown when a Java exception is already pending (a getter threw, say): the
// guard leaves that exception to reach the Java caller unchanged.
struct JavaExceptionPending : std::exception {
    const char* what() const noexcept override { return "a Java exception is pending"; }
};

// Owns one JNI local reference; deletes it on every path out of the scope.
template <typename T = jobject>
class ScopedLocalRef {
public:
    ScopedLocalRef(JNIEnv* env, T ref) noexcept : env_(env), ref_(ref) {}
    ScopedLocalRef(ScopedLocalRef&& other) noexcept : env_(other.env_), ref_(other.release()) {}
    ScopedLocalRef& operator=(ScopedLocalRef&&) = delete;
    ScopedLocalRef(const ScopedLocalRef&) = delete;
    ~ScopedLocalRef() { reset(); }

    T get() const noexcept { return ref_; }
    explicit operator bool() const noexcept { return ref_ != nullptr; }
    T release() noexcept { return std::exchange(ref_, nullptr); }
    void reset(T ref = nullptr) noexcept {
        if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
        ref_ = ref;
    }

private:
    JNIEnv* env_;
    T ref_;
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

// True (and the exception cleared) when the last call into Java threw.
inline bool clearPendingException(JNIEnv* env) noexcept {
    if (!env->ExceptionCheck()) return false;
    env->ExceptionClear();
    return true;
}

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
