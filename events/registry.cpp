// Listener lists, subscriptions and listener snapshots.
#include "proxy/InProcessTarnServerProxy.hpp"

#include "host_bridge.hpp"
#include "jni/jni_support.hpp"

#include <boost/thread/lock_types.hpp>

#include <stdexcept>
#include <string>

namespace corvex {
namespace tarn_in_vornak {

namespace {

// Calling a method on an object of the wrong class is undefined in JNI, so a
// listener that could not take an event is refused when it registers.
void checkListener(JNIEnv* env, jobject listener, bool log) {
    if (listener == nullptr) throw std::invalid_argument(log ? "log event listener is null" : "request event listener is null");
    if (log) {
        ScopedLocalRef<jclass> cls(env, env->GetObjectClass(listener));
        if (!found(env, methodOf(env, cls.get(), peer::LogEventListener::kLogInfoEvent)))
            throw std::invalid_argument("log event listener has no method logInfoEvent(LogEventInfo)");
    } else {
        ScopedLocalRef<jclass> cls(env, vkjFindClass(env, peer::RequestInfoListener::kClass));
        if (!cls) throw JavaExceptionPending();
        if (!env->IsInstanceOf(listener, cls.get()))
            throw std::invalid_argument("request event listener is not a com.orvanti.toolbox.corvex.tarn.RequestInfoListener");
    }
}

}  // namespace

void InProcessTarnServerProxy::registerLogEventListener(JNIEnv* env, jobject& listener) {
    registerListener(env, listener, logListeners, logListenerCount, logRegistryLock, logSubscription, true);
}

void InProcessTarnServerProxy::registerRequestEventListener(JNIEnv* env, jobject& listener) {
    registerListener(env, listener, requestListeners, requestListenerCount, requestRegistryLock, requestSubscription,
                     false);
}

void InProcessTarnServerProxy::unregisterLogEventListeners(JNIEnv* env) {
    unregisterListeners(env, logListeners, logListenerCount, logRegistryLock, logSubscription);
}

void InProcessTarnServerProxy::unregisterRequestEventListeners(JNIEnv* env) {
    unregisterListeners(env, requestListeners, requestListenerCount, requestRegistryLock, requestSubscription);
}

void InProcessTarnServerProxy::registerListener(JNIEnv* env, jobject& listener, std::vector<jobject>& list,
                                                std::atomic<std::size_t>& count, boost::mutex& kindLock,
                                                Subscription& subscription, bool log) {
    checkListener(env, listener, log);
    // Serialises with the other register and unregister calls of this kind
    // only; deliveries never wait on it.
    boost::unique_lock<boost::mutex> kind(kindLock);
    {
        boost::unique_lock<boost::mutex> lock(listenerLock);
        jobject ref = env->NewGlobalRef(listener);
        if (ref == nullptr) {
            if (env->ExceptionCheck()) throw JavaExceptionPending();
            throw std::runtime_error("cannot make a global reference to the listener");
        }
        try {
            list.push_back(ref);
        } catch (...) {
            env->DeleteGlobalRef(ref);
            throw;
        }
        count.store(list.size());
    }
    if (subscription.is_active()) return;
    if (log)
        subscription = server->listen_for_log_events(logEventHandler);
    else
        subscription = server->listen_for_requests(requestEventHandler);
}

void InProcessTarnServerProxy::unregisterListeners(JNIEnv* env, std::vector<jobject>& list,
                                                   std::atomic<std::size_t>& count, boost::mutex& kindLock,
                                                   Subscription& subscription) {
    boost::unique_lock<boost::mutex> kind(kindLock);
    if (subscription.is_active()) subscription.cancel();
    if (count.load() != 0) {
        count.store(0);
        clearObjectVector(env, list);
    }
}

void InProcessTarnServerProxy::copyObjectVector(JNIEnv* env, std::vector<jobject>& from, std::vector<jobject>& to) {
    boost::unique_lock<boost::mutex> lock(listenerLock);
    to.reserve(to.size() + from.size());
    for (jobject ref : from) to.push_back(env->NewGlobalRef(ref));
}

void InProcessTarnServerProxy::clearObjectVector(JNIEnv* env, std::vector<jobject>& list) {
    boost::unique_lock<boost::mutex> lock(listenerLock);
    for (jobject ref : list) env->DeleteGlobalRef(ref);
    list.clear();
}

}  // namespace tarn_in_vornak
}  // namespace corvex
