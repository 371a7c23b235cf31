// Relay of request start and done events to Java request listeners.
#include "proxy/InProcessTarnServerProxy.hpp"

#include "events/java_text.hpp"
#include "events/snapshot.hpp"
#include "host_bridge.hpp"
#include "jni/jni_support.hpp"

#include <boost/variant/get.hpp>

namespace corvex {
namespace tarn_in_vornak {

namespace {

const char* const kListenerClass = "com/orvanti/toolbox/corvex/tarn/RequestInfoListener";
const char* const kAddArraySig = "(Lcom/orvanti/zunji/types/VkArrayRef;J)V";

// Adds one array reference per array to the event object, in record order.
// A Java exception from "addVkArrayRef" is cleared and the next array added.
void addArrays(JNIEnv* env, jobject event, jmethodID addArray,
               const std::vector<boost::shared_ptr<dzArray>>& arrays) {
    for (const auto& array : arrays) {
        std::size_t bytes = 0;
        dzGetNumberOfBytes(array.get(), &bytes);
        jobject ref = jCreateVkArrayRef(array.get());
        env->CallVoidMethod(event, addArray, ref, static_cast<jlong>(bytes));
        clearPendingException(env);
        vkjReleaseObject(ref);
    }
}

// The lookups one event needs; unresolved when a class or method is missing,
// in which case the event is dropped.
struct EventClasses {
    ScopedLocalRef<jclass> eventClass;
    ScopedLocalRef<jclass> listenerClass;
    jmethodID ctor = nullptr;
    jmethodID addArray = nullptr;
    jmethodID notify = nullptr;

    EventClasses(JNIEnv* env, const char* eventName, const char* ctorSig, const char* notifyName,
                 const char* notifySig)
        : eventClass(env, vkjFindClass(env, eventName)), listenerClass(env, nullptr) {
        if (!eventClass) return;
        ctor = env->GetMethodID(eventClass.get(), "<init>", ctorSig);
        if (ctor == nullptr) return;
        addArray = env->GetMethodID(eventClass.get(), "addVkArrayRef", kAddArraySig);
        if (addArray == nullptr) return;
        listenerClass.reset(vkjFindClass(env, kListenerClass));
        if (!listenerClass) return;
        notify = env->GetMethodID(listenerClass.get(), notifyName, notifySig);
    }
    bool resolved(JNIEnv* env) const {
        if (notify != nullptr) return true;
        clearPendingException(env);
        return false;
    }
};

// Calls every listener of the snapshot with its own event object.
template <typename MakeEvent>
void deliver(JNIEnv* env, const ListenerSnapshot& snapshot, const EventClasses& classes,
             const std::vector<boost::shared_ptr<dzArray>>& arrays, MakeEvent&& makeEvent) {
    for (jobject listener : snapshot.listeners()) {
        ScopedLocalRef<> event(env, makeEvent());
        if (clearPendingException(env) || !event) continue;
        addArrays(env, event.get(), classes.addArray, arrays);
        env->CallVoidMethod(listener, classes.notify, event.get());
        // A listener that throws must not keep the others from the event.
        clearPendingException(env);
    }
}

}  // namespace

void InProcessTarnServerProxy::broadcastRequestEvent(const boost::variant<RequestStartInfo, RequestDoneInfo>& event) {
    if (event.which() == 0)
        broadcastRequestStartEvent(boost::get<RequestStartInfo>(event));
    else
        broadcastRequestDoneEvent(boost::get<RequestDoneInfo>(event));
}

void InProcessTarnServerProxy::broadcastRequestStartEvent(const RequestStartInfo& info) {
    if (requestListenerCount.load(std::memory_order_acquire) == 0) return;
    JvmAttachment attachment(javaVm);
    JNIEnv* env = attachment.env();
    if (env == nullptr) return;

    const EventClasses classes(env, "com/orvanti/toolbox/corvex/tarn/InProcessRequestEventStartInfo",
                               "(JLjava/lang/String;I)V", "requestStartEvent",
                               "(Lcom/orvanti/toolbox/corvex/tarn/RequestEventStartInfo;)V");
    if (!classes.resolved(env)) return;
    ScopedLocalRef<jstring> text = javaString(env, info.function_path);
    if (clearPendingException(env)) return;

    const ListenerSnapshot snapshot(*this, env, requestListeners);
    deliver(env, snapshot, classes, info.arguments, [&] {
        return env->NewObject(classes.eventClass.get(), classes.ctor, static_cast<jlong>(info.request_id), text.get(),
                              static_cast<jint>(info.result_count));
    });
}

void InProcessTarnServerProxy::broadcastRequestDoneEvent(const RequestDoneInfo& info) {
    if (requestListenerCount.load(std::memory_order_acquire) == 0) return;
    JvmAttachment attachment(javaVm);
    JNIEnv* env = attachment.env();
    if (env == nullptr) return;

    ScopedLocalRef<> error(env, nullptr);
    if (info.error) {
        error.reset(convertErrorInfo(env, *info.error));
        if (!error) return;
    }
    const EventClasses classes(env, "com/orvanti/toolbox/corvex/tarn/InProcessRequestEventDoneInfo",
                               "(JLcom/orvanti/toolbox/corvex/tarn/ErrorInfo;)V", "requestDoneEvent",
                               "(Lcom/orvanti/toolbox/corvex/tarn/RequestEventDoneInfo;)V");
    if (!classes.resolved(env)) return;

    const ListenerSnapshot snapshot(*this, env, requestListeners);
    deliver(env, snapshot, classes, info.results, [&] {
        return env->NewObject(classes.eventClass.get(), classes.ctor, static_cast<jlong>(info.request_id), error.get());
    });
}

jobject InProcessTarnServerProxy::convertErrorInfo(JNIEnv* env, const ErrorInfo& error) {
    ScopedLocalRef<jclass> cls(env, vkjFindClass(env, "com/orvanti/toolbox/corvex/tarn/ErrorInfo"));
    if (!cls) return clearPendingException(env), nullptr;
    jmethodID ctor = env->GetMethodID(cls.get(), "<init>", "(Ljava/lang/String;Ljava/lang/String;)V");
    if (ctor == nullptr) return clearPendingException(env), nullptr;
    jmethodID addFrame = env->GetMethodID(cls.get(), "addStackFrame", "(Ljava/lang/String;Ljava/lang/String;I)V");
    if (addFrame == nullptr) return clearPendingException(env), nullptr;

    ScopedLocalRef<jstring> identifier = javaString(env, error.identifier);
    ScopedLocalRef<jstring> message = javaString(env, error.message);
    if (clearPendingException(env)) return nullptr;
    ScopedLocalRef<> object(env, env->NewObject(cls.get(), ctor, identifier.get(), message.get()));
    if (clearPendingException(env) || !object) return nullptr;
    for (const auto& frame : error.stack) {
        ScopedLocalRef<jstring> file = javaString(env, frame.file);
        ScopedLocalRef<jstring> name = javaString(env, frame.name);
        if (clearPendingException(env)) continue;
        env->CallVoidMethod(object.get(), addFrame, file.get(), name.get(), static_cast<jint>(frame.line));
        clearPendingException(env);
    }
    return object.release();
}

}  // namespace tarn_in_vornak
}  // namespace corvex
