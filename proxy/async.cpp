// Asynchronous start and stop, and the completion notice to Java.
#include "proxy/InProcessTarnServerProxy.hpp"

#include "host_bridge.hpp"
#include "jni/jni_support.hpp"

#include <boost/system/system_error.hpp>

#include <functional>
#include <stdexcept>

namespace corvex {
namespace tarn_in_vornak {

namespace {

const char* const kUnknownKindMessage = "the operation failed with an exception of an unknown kind";

// Starts or stops through `call`; the completion owns the listener's global
// reference from here on.
template <typename AsyncCall>
void beginAsync(JNIEnv* env, JavaVM* vm, const jobject& listener, serverEventType type, AsyncCall&& call) {
    if (listener == nullptr) throw std::invalid_argument("completion listener is null");
    jobject ref = env->NewGlobalRef(listener);
    if (ref == nullptr) {
        if (env->ExceptionCheck()) throw JavaExceptionPending();
        throw std::runtime_error("cannot make a global reference to the completion listener");
    }
    try {
        const boost::function<void(const boost::exception_ptr&)> done =
            std::bind(&serverEventCallback, vm, ref, type, std::placeholders::_1);
        call(done);
    } catch (...) {
        // The server never took the completion, so nothing else will delete it.
        env->DeleteGlobalRef(ref);
        throw;
    }
}

struct Failure {
    const char* kind;
    std::u16string message;
};

Failure classify(const boost::exception_ptr& outcome) {
    try {
        boost::rethrow_exception(outcome);
    } catch (const boost::system::system_error& e) {
        return {"systemError", to_ustring(e.what())};
    } catch (const std::logic_error& e) {
        return {"logicError", to_ustring(e.what())};
    } catch (const std::runtime_error& e) {
        return {"runtimeError", to_ustring(e.what())};
    } catch (const std::exception& e) {
        return {"unknownError", to_ustring(e.what())};
    } catch (...) {
        // Reported all the same: a notice that never came would leave the
        // Java caller waiting forever.
        return {"unknownError", to_ustring(kUnknownKindMessage)};
    }
}

// Builds the ServerEventInfo; null (with nothing pending) when a class,
// field or constructor does not resolve.
jobject makeEventInfo(JNIEnv* env, serverEventType type, const boost::exception_ptr& outcome) {
    ScopedLocalRef<jclass> eventClass(env, vkjFindClass(env, peer::TarnServerEvent::kClass));
    if (!found(env, eventClass)) return nullptr;
    const bool ok = !outcome;
    const char* eventName = type == serverStart ? (ok ? "startSuccess" : "startFailed")
                                                : (ok ? "stopSuccess" : "stopFailed");
    jfieldID eventField = env->GetStaticFieldID(eventClass.get(), eventName, peer::TarnServerEvent::kType);
    if (!found(env, eventField)) return nullptr;
    ScopedLocalRef<> event(env, env->GetStaticObjectField(eventClass.get(), eventField));
    ScopedLocalRef<jclass> infoClass(env, vkjFindClass(env, peer::ServerEventInfo::kClass));
    if (!found(env, infoClass)) return nullptr;

    ScopedLocalRef<> info(env, nullptr);
    if (ok) {
        jmethodID ctor = methodOf(env, infoClass.get(), peer::ServerEventInfo::kSuccessCtor);
        if (!found(env, ctor)) return nullptr;
        info.reset(env->NewObject(infoClass.get(), ctor, event.get()));
    } else {
        ScopedLocalRef<jclass> kindClass(env, vkjFindClass(env, peer::TarnServerExceptionType::kClass));
        if (!found(env, kindClass)) return nullptr;
        const Failure failure = classify(outcome);
        jfieldID kindField = env->GetStaticFieldID(kindClass.get(), failure.kind, peer::TarnServerExceptionType::kType);
        if (!found(env, kindField)) return nullptr;
        ScopedLocalRef<jstring> message(env, vkjCreateStringFromUString(env, failure.message));
        if (!found(env, message)) return nullptr;
        ScopedLocalRef<> kind(env, env->GetStaticObjectField(kindClass.get(), kindField));
        jmethodID ctor = methodOf(env, infoClass.get(), peer::ServerEventInfo::kFailureCtor);
        if (!found(env, ctor)) return nullptr;
        info.reset(env->NewObject(infoClass.get(), ctor, event.get(), kind.get(), message.get()));
    }
    if (clearPendingException(env)) return nullptr;
    return info.release();
}

}  // namespace

void InProcessTarnServerProxy::start(JNIEnv* env, const jobject& listener) {
    beginAsync(env, javaVm, listener, serverStart,
               [this](const boost::function<void(const boost::exception_ptr&)>& done) { server->async_start(done); });
}

void InProcessTarnServerProxy::stop(JNIEnv* env, const jobject& listener) {
    beginAsync(env, javaVm, listener, serverStop,
               [this](const boost::function<void(const boost::exception_ptr&)>& done) { server->async_stop(done); });
}

void serverEventCallback(JavaVM* vm, jobject listener, serverEventType type, const boost::exception_ptr& outcome) {
    JvmAttachment attachment(vm);
    JNIEnv* env = attachment.env();
    if (env == nullptr) return;

    // Deleted on every path from here, a failure included: the listener
    // hears of one operation only.
    struct GlobalRef {
        JNIEnv* env;
        jobject ref;
        ~GlobalRef() { env->DeleteGlobalRef(ref); }
    } owned{env, listener};

    ScopedLocalRef<> info(env, makeEventInfo(env, type, outcome));
    if (!info) return;
    ScopedLocalRef<jclass> listenerClass(env, env->GetObjectClass(listener));
    jmethodID notify = methodOf(env, listenerClass.get(), peer::ServerEventListener::kServerEvent);
    if (!found(env, notify)) return;
    // A Java exception thrown by the listener stays pending for its thread,
    // except on a server thread attached for life: nobody would hear of it
    // there, and the next completion's JNI calls would run with it pending.
    env->CallVoidMethod(listener, notify, info.get());
    if (vkjAttachedForLife()) clearPendingException(env);
}

}  // namespace tarn_in_vornak
}  // namespace corvex
