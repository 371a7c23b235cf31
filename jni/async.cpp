// Asynchronous start and stop.
#include "com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy.h"
#include "jni/handle.hpp"
#include "jni/jni_support.hpp"

using corvex::tarn_in_vornak::guarded;
using corvex::tarn_in_vornak::proxyFrom;

// C linkage, so that a definition drifting from the generated declaration
// is a compile error rather than an overload.
extern "C" {

JNIEXPORT void JNICALL Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_asyncStartProxy(
    JNIEnv* env, jclass, jlong handle, jobject listener) {
    guarded(env, [&] { proxyFrom(handle).start(env, listener); });
}

JNIEXPORT void JNICALL Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_asyncStopProxy(
    JNIEnv* env, jclass, jlong handle, jobject listener) {
    guarded(env, [&] { proxyFrom(handle).stop(env, listener); });
}

}  // extern "C"
