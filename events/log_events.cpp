// Relay of server log events to Java log listeners.
#include "proxy/InProcessTarnServerProxy.hpp"

#include "events/java_text.hpp"
#include "events/snapshot.hpp"
#include "host_bridge.hpp"
#include "jni/jni_support.hpp"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace corvex {
namespace tarn_in_vornak {

void InProcessTarnServerProxy::broadcastInfoEvent(const LogEventInfo& info) {
    // With no listeners, the event costs one atomic load: the thread is not attached and no Java
    // object is built.
    if (logListenerCount.load(std::memory_order_acquire) == 0) return;
    JvmAttachment attachment(javaVm);
    JNIEnv* env = attachment.env();
    if (env == nullptr) return;

    // One object for every listener of this event.
    ScopedLocalRef<> event(env, convertLogEvent(env, info));
    // convertLogEvent returns null when it cannot build the object; the event is then dropped for
    // all listeners.
    if (!event) return;
    const ListenerSnapshot snapshot(*this, env, logListeners);
    for (jobject listener : snapshot.listeners()) {
        ScopedLocalRef<jclass> cls(env, env->GetObjectClass(listener));
        // Looked up for each listener, because registration asks only for a method of this name
        // and signature. Listeners may be of unrelated classes, and a method ID from one is not
        // valid for another.
        jmethodID notify = methodOf(env, cls.get(), peer::LogEventListener::kLogInfoEvent);
        if (!found(env, notify)) continue;
        env->CallVoidMethod(listener, notify, event.get());
        // A listener that throws must not keep the others from the event.
        clearPendingException(env);
    }
}

// Returns a new local reference that the caller must release, or null if the class, the texts, the
// constructor or the object cannot be had. The date and the map are not tested: if either
// conversion fails, the constructor is given null in its place.
jobject InProcessTarnServerProxy::convertLogEvent(JNIEnv* env, const LogEventInfo& info) {
    ScopedLocalRef<jclass> cls(env, vkjFindClass(env, peer::InProcessLogEventInfo::kClass));
    if (!found(env, cls)) return nullptr;
    ScopedLocalRef<jstring> message = javaString(env, info.message);
    ScopedLocalRef<jstring> level = javaString(env, info.level);
    if (clearPendingException(env)) return nullptr;
    ScopedLocalRef<> date(env, convertDate(env, info.time));
    ScopedLocalRef<> map(env, convertMap(env, info.properties));
    jmethodID ctor = methodOf(env, cls.get(), peer::InProcessLogEventInfo::kCtor);
    if (!found(env, ctor)) return nullptr;
    // NewObject is variadic, so the compiler checks neither order nor types: the arguments must
    // follow the constructor's signature, and the sequence needs its cast to be passed as a 64-bit
    // value.
    ScopedLocalRef<> object(env, env->NewObject(cls.get(), ctor, static_cast<jlong>(info.sequence), level.get(),
                                                date.get(), message.get(), map.get()));
    if (clearPendingException(env)) return nullptr;
    // Gives up the scope's ownership; otherwise the reference would be deleted on return.
    return object.release();
}

// An entry that cannot be converted or stored is left out and the rest still go in, so the result
// may hold fewer entries than the input. Null means that the HashMap itself could not be made.
jobject InProcessTarnServerProxy::convertMap(JNIEnv* env, const std::map<std::string, std::string>& map) {
    ScopedLocalRef<jclass> cls(env, env->FindClass("java/util/HashMap"));
    if (!found(env, cls)) return nullptr;
    jmethodID ctor = env->GetMethodID(cls.get(), "<init>", "(I)V");
    if (!found(env, ctor)) return nullptr;
    jmethodID put = env->GetMethodID(cls.get(), "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
    if (!found(env, put)) return nullptr;
    // Zero is a legal initial capacity, and the map grows as entries are put. The braces make the
    // variadic argument a jint, as "(I)V" requires.
    ScopedLocalRef<> result(env, env->NewObject(cls.get(), ctor, jint{0}));
    if (clearPendingException(env) || !result) return nullptr;
    for (const auto& entry : map) {
        ScopedLocalRef<jstring> key = javaString(env, entry.first);
        ScopedLocalRef<jstring> value = javaString(env, entry.second);
        if (clearPendingException(env)) continue;
        // The previous value is a local reference too.
        ScopedLocalRef<> previous(env, env->CallObjectMethod(result.get(), put, key.get(), value.get()));
        clearPendingException(env);
    }
    return result.release();
}

jobject InProcessTarnServerProxy::convertDate(JNIEnv* env, boost::posix_time::ptime time) {
    using namespace boost::posix_time;
    ScopedLocalRef<jclass> cls(env, env->FindClass("java/util/Date"));
    if (!found(env, cls)) return nullptr;
    const ptime epoch(boost::gregorian::date(1970, 1, 1));
    const ptime utcNow = second_clock::universal_time();
    // Derived from the same utcNow rather than a second clock reading, so the difference is the
    // zone offset alone.
    const ptime localNow = boost::date_time::c_local_adjustor<ptime>::utc_to_local(utcNow);
    // The offset in force now, applied whatever the event's own date.
    const time_duration offset = utcNow - localNow;
    // The offset is UTC minus local, hence the addition. Two hours ahead of UTC it is -2 h, so a
    // time of 1970-01-01 03:00 gives 3 h - 2 h = 1 h, or 3600000.
    const jlong millis = static_cast<jlong>(((time - epoch) + offset).total_milliseconds());
    jmethodID ctor = env->GetMethodID(cls.get(), "<init>", "(J)V");
    if (!found(env, ctor)) return nullptr;
    ScopedLocalRef<> date(env, env->NewObject(cls.get(), ctor, millis));
    if (clearPendingException(env)) return nullptr;
    return date.release();
}

}  // namespace tarn_in_vornak
}  // namespace corvex
