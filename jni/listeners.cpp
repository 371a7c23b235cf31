// Listener registration.
#include "com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy.h"
#include "jni/handle.hpp"
#include "jni/jni_support.hpp"

using corvex::tarn_in_vornak::guarded;
using corvex::tarn_in_vornak::proxyFrom;

// C linkage, so that a definition drifting from the generated declaration
// is a compile error rather than an overload.
extern "C" {

// What Java calls info events are the log events of the native side, so this registers a log
// listener.
JNIEXPORT void JNICALL Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_registerInfoEventListenerProxy(
    JNIEnv* env, jclass, jlong handle, jobject listener) {
    guarded(env, [&] { proxyFrom(handle).registerLogEventListener(env, listener); });
}

// Takes no listener, so the caller cannot single one out.
JNIEXPORT void JNICALL Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_unregisterInfoEventListenersProxy(
    JNIEnv* env, jclass, jlong handle) {
    guarded(env, [&] { proxyFrom(handle).unregisterLogEventListeners(env); });
}

// A handle of 0 throws inside proxyFrom, before the listener is touched, and guarded turns it into
// a java.lang.Exception.
JNIEXPORT void JNICALL Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_registerRequestEventListenerProxy(
    JNIEnv* env, jclass, jlong handle, jobject listener) {
    guarded(env, [&] { proxyFrom(handle).registerRequestEventListener(env, listener); });
}

// A broadcast works on its own ListenerSnapshot, so one already under way can still call listeners
// after they were unregistered.
JNIEXPORT void JNICALL
Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_unregisterRequestEventListenersProxy(JNIEnv* env, jclass,
                                                                                                   jlong handle) {
    guarded(env, [&] { proxyFrom(handle).unregisterRequestEventListeners(env); });
}

}  // extern "C"
