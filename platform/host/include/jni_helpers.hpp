// JNI helpers shared by the library and the host bridge: the scoped local
// reference, the check after a lookup, and the names and signatures of the
// peer classes. Classes and members are still looked up at each use, so that
// nothing here pins a class loader; only their spelling lives here.
#pragma once

#include <jni.h>

#include <utility>

namespace jni_helpers {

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

// True (and the exception cleared) when the last call into Java threw.
inline bool clearPendingException(JNIEnv* env) noexcept {
    if (!env->ExceptionCheck()) return false;
    env->ExceptionClear();
    return true;
}

// The check after a lookup (a class, method, field or new object): true when
// it found one; otherwise false, with the exception the lookup left pending
// cleared, for a caller that gives up quietly or throws its own failure.
template <typename T>
bool found(JNIEnv* env, const T& result) noexcept {
    if (result) return true;
    clearPendingException(env);
    return false;
}

// A method or field: its name and JNI signature.
struct Member {
    const char* name;
    const char* signature;
};

// The method `member` of `cls`; null, with NoSuchMethodError pending, when it has none.
inline jmethodID methodOf(JNIEnv* env, jclass cls, const Member& member) {
    return env->GetMethodID(cls, member.name, member.signature);
}

// The Java classes the native code works with, in JNI form.
namespace peer {

struct TarnServerStatus {
    static constexpr const char* kClass = "com/orvanti/toolbox/corvex/tarn/TarnServerStatus";
    static constexpr const char* kType = "Lcom/orvanti/toolbox/corvex/tarn/TarnServerStatus;";
};

struct TarnServerEvent {
    static constexpr const char* kClass = "com/orvanti/toolbox/corvex/tarn/TarnServerEvent";
    static constexpr const char* kType = "Lcom/orvanti/toolbox/corvex/tarn/TarnServerEvent;";
};

struct TarnServerExceptionType {
    static constexpr const char* kClass = "com/orvanti/toolbox/corvex/tarn/TarnServerExceptionType";
    static constexpr const char* kType = "Lcom/orvanti/toolbox/corvex/tarn/TarnServerExceptionType;";
};

struct ServerEventInfo {
    static constexpr const char* kClass = "com/orvanti/toolbox/corvex/tarn/ServerEventInfo";
    static constexpr Member kSuccessCtor{"<init>", "(Lcom/orvanti/toolbox/corvex/tarn/TarnServerEvent;)V"};
    static constexpr Member kFailureCtor{"<init>",
                                         "(Lcom/orvanti/toolbox/corvex/tarn/TarnServerEvent;"
                                         "Lcom/orvanti/toolbox/corvex/tarn/TarnServerExceptionType;Ljava/lang/String;)V"};
};

struct ServerEventListener {
    static constexpr Member kServerEvent{"serverEvent", "(Lcom/orvanti/toolbox/corvex/tarn/ServerEventInfo;)V"};
};

struct LogEventListener {
    static constexpr Member kLogInfoEvent{"logInfoEvent", "(Lcom/orvanti/toolbox/corvex/tarn/LogEventInfo;)V"};
};

struct InProcessLogEventInfo {
    static constexpr const char* kClass = "com/orvanti/toolbox/corvex/tarn/InProcessLogEventInfo";
    static constexpr Member kCtor{"<init>", "(JLjava/lang/String;Ljava/util/Date;Ljava/lang/String;Ljava/util/Map;)V"};
};

struct RequestInfoListener {
    static constexpr const char* kClass = "com/orvanti/toolbox/corvex/tarn/RequestInfoListener";
    static constexpr Member kRequestStartEvent{"requestStartEvent",
                                               "(Lcom/orvanti/toolbox/corvex/tarn/RequestEventStartInfo;)V"};
    static constexpr Member kRequestDoneEvent{"requestDoneEvent",
                                              "(Lcom/orvanti/toolbox/corvex/tarn/RequestEventDoneInfo;)V"};
};

// The two request event classes, which take their arrays alike.
struct RequestEvent {
    const char* className;
    Member ctor;
    static constexpr Member kAddVkArrayRef{"addVkArrayRef", "(Lcom/orvanti/zunji/types/VkArrayRef;J)V"};
};
constexpr RequestEvent kInProcessRequestEventStartInfo{
    "com/orvanti/toolbox/corvex/tarn/InProcessRequestEventStartInfo", {"<init>", "(JLjava/lang/String;I)V"}};
constexpr RequestEvent kInProcessRequestEventDoneInfo{
    "com/orvanti/toolbox/corvex/tarn/InProcessRequestEventDoneInfo",
    {"<init>", "(JLcom/orvanti/toolbox/corvex/tarn/ErrorInfo;)V"}};

struct ErrorInfo {
    static constexpr const char* kClass = "com/orvanti/toolbox/corvex/tarn/ErrorInfo";
    static constexpr Member kCtor{"<init>", "(Ljava/lang/String;Ljava/lang/String;)V"};
    static constexpr Member kAddStackFrame{"addStackFrame", "(Ljava/lang/String;Ljava/lang/String;I)V"};
};

struct VkArrayRef {
    static constexpr const char* kClass = "com/orvanti/zunji/types/VkArrayRef";
    // The private constructor that takes its arrays as they are.
    static constexpr Member kCtor{"<init>", "(Ljava/lang/String;[J[BZ)V"};
};

}  // namespace peer

}  // namespace jni_helpers
