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

// Adds one array reference per array to the event object, in record order.
// A Java exception from "addVkArrayRef" is cleared and the next array added.
void addArrays(JNIEnv* env, jobject event, jmethodID addArray,
               const std::vector<boost::shared_ptr<dzArray>>& arrays) {
    for (const auto& array : arrays) {
        // A 2 x 3 array of doubles gives 6 * 8 = 48 here, the byte count Java gets beside the
        // reference.
        std::size_t bytes = 0;
        dzGetNumberOfBytes(array.get(), &bytes);
        jobject ref = jCreateVkArrayRef(array.get());
        env->CallVoidMethod(event, addArray, ref, static_cast<jlong>(bytes));
        clearPendingException(env);
        // The reference is released in the same pass, so a request with many arrays does not pile
        // up local references on a thread that stays attached.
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

    // Each lookup runs only if the one before it succeeded, since JNI lookups must not run with an
    // exception pending. notify comes last, so it is non-null only when the other four lookups
    // succeeded.
    EventClasses(JNIEnv* env, const peer::RequestEvent& event, const jni_helpers::Member& listenerMethod)
        : eventClass(env, vkjFindClass(env, event.className)), listenerClass(env, nullptr) {
        if (!eventClass) return;
        ctor = methodOf(env, eventClass.get(), event.ctor);
        if (ctor == nullptr) return;
        addArray = methodOf(env, eventClass.get(), peer::RequestEvent::kAddVkArrayRef);
        if (addArray == nullptr) return;
        listenerClass.reset(vkjFindClass(env, peer::RequestInfoListener::kClass));
        if (!listenerClass) return;
        notify = methodOf(env, listenerClass.get(), listenerMethod);
    }
    // Testing notify alone therefore covers all the lookups; found also clears the exception a
    // failed one left, so call this before further JNI work.
    bool resolved(JNIEnv* env) const { return found(env, notify); }
};

// Calls every listener of the snapshot with its own event object.
template <typename MakeEvent>
void deliver(JNIEnv* env, const ListenerSnapshot& snapshot, const EventClasses& classes,
             const std::vector<boost::shared_ptr<dzArray>>& arrays, MakeEvent&& makeEvent) {
    for (jobject listener : snapshot.listeners()) {
        ScopedLocalRef<> event(env, makeEvent());
        // A failed construction skips this listener only; the next one gets a fresh try.
        if (clearPendingException(env) || !event) continue;
        addArrays(env, event.get(), classes.addArray, arrays);
        env->CallVoidMethod(listener, classes.notify, event.get());
        // A listener that throws must not keep the others from the event.
        clearPendingException(env);
    }
}

}  // namespace

// Index 0 is RequestStartInfo, the variant's first type; reordering the types without changing
// this test would make boost::get throw bad_get.
void InProcessTarnServerProxy::broadcastRequestEvent(const boost::variant<RequestStartInfo, RequestDoneInfo>& event) {
    if (event.which() == 0)
        broadcastRequestStartEvent(boost::get<RequestStartInfo>(event));
    else
        broadcastRequestDoneEvent(boost::get<RequestDoneInfo>(event));
}

void InProcessTarnServerProxy::broadcastRequestStartEvent(const RequestStartInfo& info) {
    // Tested before the thread is attached, so an event nobody listens to costs no JVM work.
    if (requestListenerCount.load(std::memory_order_acquire) == 0) return;
    // Declared before the scoped references and the snapshot, so it is destroyed after them and
    // they are released while env is still valid.
    JvmAttachment attachment(javaVm);
    JNIEnv* env = attachment.env();
    if (env == nullptr) return;

    const EventClasses classes(env, peer::kInProcessRequestEventStartInfo, peer::RequestInfoListener::kRequestStartEvent);
    if (!classes.resolved(env)) return;
    ScopedLocalRef<jstring> text = javaString(env, info.function_path);
    if (clearPendingException(env)) return;

    const ListenerSnapshot snapshot(*this, env, requestListeners);
    deliver(env, snapshot, classes, info.arguments, [&] {
        // The arguments pass through C varargs, which convert nothing to the Java signature, so
        // the casts must match (JLjava/lang/String;I)V exactly. One text serves all the events.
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
    // Without info.error, error stays null and the Java constructor gets null.
    if (info.error) {
        error.reset(convertErrorInfo(env, *info.error));
        // A failed conversion drops the event; going on with null would report the request as one
        // without an error.
        if (!error) return;
    }
    const EventClasses classes(env, peer::kInProcessRequestEventDoneInfo, peer::RequestInfoListener::kRequestDoneEvent);
    if (!classes.resolved(env)) return;

    const ListenerSnapshot snapshot(*this, env, requestListeners);
    deliver(env, snapshot, classes, info.results, [&] {
        return env->NewObject(classes.eventClass.get(), classes.ctor, static_cast<jlong>(info.request_id), error.get());
    });
}

// Returns a local reference the caller must delete, or null with the exception cleared, so the
// caller can go on making JNI calls.
jobject InProcessTarnServerProxy::convertErrorInfo(JNIEnv* env, const ErrorInfo& error) {
    ScopedLocalRef<jclass> cls(env, vkjFindClass(env, peer::ErrorInfo::kClass));
    if (!found(env, cls)) return nullptr;
    jmethodID ctor = methodOf(env, cls.get(), peer::ErrorInfo::kCtor);
    if (!found(env, ctor)) return nullptr;
    jmethodID addFrame = methodOf(env, cls.get(), peer::ErrorInfo::kAddStackFrame);
    if (!found(env, addFrame)) return nullptr;

    ScopedLocalRef<jstring> identifier = javaString(env, error.identifier);
    ScopedLocalRef<jstring> message = javaString(env, error.message);
    if (clearPendingException(env)) return nullptr;
    ScopedLocalRef<> object(env, env->NewObject(cls.get(), ctor, identifier.get(), message.get()));
    if (clearPendingException(env) || !object) return nullptr;
    for (const auto& frame : error.stack) {
        ScopedLocalRef<jstring> file = javaString(env, frame.file);
        ScopedLocalRef<jstring> name = javaString(env, frame.name);
        // A frame whose text fails is left out and the later ones are still added: with the second
        // of three failing, Java gets frames one and three.
        if (clearPendingException(env)) continue;
        env->CallVoidMethod(object.get(), addFrame, file.get(), name.get(), static_cast<jint>(frame.line));
        clearPendingException(env);
    }
    // release keeps the destructor from deleting the reference being returned.
    return object.release();
}

}  // namespace tarn_in_vornak
}  // namespace corvex
