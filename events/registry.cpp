// Listener lists, subscriptions and listener snapshots.
#include "proxy/InProcessTarnServerProxy.hpp"

#include "host_bridge.hpp"
#include "jni/jni_support.hpp"

#include <boost/thread/lock_types.hpp>

#include <mutex>
#include <stdexcept>
#include <string>

namespace corvex {
namespace tarn_in_vornak {

namespace {

// Calling a method on an object of the wrong class is undefined in JNI, so a
// listener that could not take an event is refused when it registers.
void checkListener(JNIEnv* env, jobject listener, ListenerKind kind) {
    // The two kinds are checked differently: a log listener may be of any class that has the
    // method, while a request listener must be an instance of the interface.
    if (kind == ListenerKind::log) {
        if (listener == nullptr) throw std::invalid_argument("log event listener is null");
        ScopedLocalRef<jclass> cls(env, env->GetObjectClass(listener));
        if (!found(env, methodOf(env, cls.get(), peer::LogEventListener::kLogInfoEvent)))
            throw std::invalid_argument("log event listener has no method logInfoEvent(LogEventInfo)");
    } else {
        if (listener == nullptr) throw std::invalid_argument("request event listener is null");
        ScopedLocalRef<jclass> cls(env, vkjFindClass(env, peer::RequestInfoListener::kClass));
        if (!cls) throw JavaExceptionPending();
        if (!env->IsInstanceOf(listener, cls.get()))
            throw std::invalid_argument("request event listener is not a com.orvanti.toolbox.corvex.tarn.RequestInfoListener");
    }
}

}  // namespace

// The members are handed out as references, so what registerListener and unregisterListeners store
// through the result changes the proxy itself. The order in the braces must match the fields of
// KindMembers.
InProcessTarnServerProxy::KindMembers InProcessTarnServerProxy::membersOf(ListenerKind kind) noexcept {
    if (kind == ListenerKind::log) return {logListeners, logListenerCount, logRegistryLock, logSubscription};
    return {requestListeners, requestListenerCount, requestRegistryLock, requestSubscription};
}

void InProcessTarnServerProxy::registerLogEventListener(JNIEnv* env, jobject& listener) {
    registerListener(env, listener, ListenerKind::log);
}

void InProcessTarnServerProxy::registerRequestEventListener(JNIEnv* env, jobject& listener) {
    registerListener(env, listener, ListenerKind::request);
}

void InProcessTarnServerProxy::unregisterLogEventListeners(JNIEnv* env) { unregisterListeners(env, ListenerKind::log); }

void InProcessTarnServerProxy::unregisterRequestEventListeners(JNIEnv* env) {
    unregisterListeners(env, ListenerKind::request);
}

// The listener joins the list before the subscription starts, so the first event already finds it.
// Duplicates are not looked for: a listener registered twice is held twice. Locks are taken in the
// order registryLock, then listenerLock, here and in unregisterListeners; reversing it in one
// place could deadlock.
void InProcessTarnServerProxy::registerListener(JNIEnv* env, jobject& listener, ListenerKind kind) {
    checkListener(env, listener, kind);
    const KindMembers members = membersOf(kind);
    // Serialises with the other register and unregister calls of this kind
    // only; deliveries never wait on it.
    std::lock_guard<std::mutex> registry(members.registryLock);
    {
        boost::unique_lock<boost::mutex> lock(listenerLock);
        // The caller's reference may be a local one, valid only during its native call and on its
        // thread, whereas events arrive later.
        jobject ref = env->NewGlobalRef(listener);
        if (ref == nullptr) {
            if (env->ExceptionCheck()) throw JavaExceptionPending();
            throw std::runtime_error("cannot make a global reference to the listener");
        }
        try {
            members.list.push_back(ref);
        } catch (...) {
            // If push_back throws, nothing else holds the new reference, and it would keep the
            // listener alive for good.
            env->DeleteGlobalRef(ref);
            throw;
        }
        members.count.store(members.list.size());
    }
    // One subscription serves all listeners of a kind; a second would deliver each event twice.
    if (members.subscription.is_active()) return;
    if (kind == ListenerKind::log)
        members.subscription = server->listen_for_log_events(logEventHandler);
    else
        members.subscription = server->listen_for_requests(requestEventHandler);
}

// Removes all listeners of the kind. The subscription is cancelled first, then the count drops to
// zero so that a late broadcast returns early, and only then are the references deleted.
void InProcessTarnServerProxy::unregisterListeners(JNIEnv* env, ListenerKind kind) {
    const KindMembers members = membersOf(kind);
    std::lock_guard<std::mutex> registry(members.registryLock);
    if (members.subscription.is_active()) members.subscription.cancel();
    if (members.count.load() != 0) {
        members.count.store(0);
        // clearObjectVector takes listenerLock itself, and boost::mutex is not recursive, so the
        // lock must not be held here.
        clearObjectVector(env, members.list);
    }
}

// Each copy gets a global reference of its own, so it outlives a clearObjectVector on the source
// list. Whoever receives the copies must delete them.
void InProcessTarnServerProxy::copyObjectVector(JNIEnv* env, std::vector<jobject>& from, std::vector<jobject>& to) {
    boost::unique_lock<boost::mutex> lock(listenerLock);
    // With the room reserved, push_back cannot throw in the loop and lose a reference just made.
    to.reserve(to.size() + from.size());
    for (jobject ref : from) to.push_back(env->NewGlobalRef(ref));
}

// Deleting and emptying happen under one lock, so copyObjectVector sees either the full list or an
// empty one, not deleted references.
void InProcessTarnServerProxy::clearObjectVector(JNIEnv* env, std::vector<jobject>& list) {
    boost::unique_lock<boost::mutex> lock(listenerLock);
    for (jobject ref : list) env->DeleteGlobalRef(ref);
    list.clear();
}

}  // namespace tarn_in_vornak
}  // namespace corvex
