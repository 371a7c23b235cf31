// Create, dispose of, start, stop and query a proxy; the failure bridge.
#include "com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy.h"
#include "jni/handle.hpp"
#include "jni/jni_support.hpp"

#include <memory>

using corvex::tarn_in_vornak::guarded;
using corvex::tarn_in_vornak::InProcessTarnServerProxy;
using corvex::tarn_in_vornak::proxyFrom;

extern "C" {
// The macro must expand to a string literal for the pieces to join: "abc" would give
// bin/abc/libcorvex_tarn_jni.so. These symbols are pointer variables, so looking one up by name
// yields the address of the pointer, not the text.
JNIEXPORT const char* libcorvex_tarn_jni_relative_path = "bin/" CORVEX_PLATFORM_DIR "/libcorvex_tarn_jni.so";
JNIEXPORT const char* libcorvex_tarn_jni_build_date = __DATE__;
JNIEXPORT const char* libcorvex_tarn_jni_version = CORVEX_VERSION;
}

// ThrowNew only marks the exception as pending, so control returns here and the caller must return
// to Java by itself. When the class is not found, FindClass's own exception stays pending instead.
JNIEXPORT void throwJavaException(JNIEnv* env, const char* message, const char* className) {
    jclass cls = env->FindClass(className);
    if (cls == nullptr) return;
    env->ThrowNew(cls, message);
    env->DeleteLocalRef(cls);
}

// C linkage, so that a definition drifting from the generated declaration
// is a compile error rather than an overload.
extern "C" {

JNIEXPORT jlong JNICALL Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_createProxy(
    JNIEnv* env, jclass, jint port, jboolean cors) {
    // On failure the handle is 0, which proxyFrom rejects and disposeProxy ignores.
    return guarded(env, jlong{0}, [&] {
        auto proxy = std::make_unique<InProcessTarnServerProxy>(static_cast<unsigned int>(port), cors != JNI_FALSE, env);
        // From here the Java side's handle is the only owner, until disposeProxy takes the proxy
        // back.
        return reinterpret_cast<jlong>(proxy.release());
    });
}

JNIEXPORT void JNICALL Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_disposeProxy(JNIEnv* env, jclass,
                                                                                                  jlong handle) {
    if (handle == 0) return;
    auto* proxy = reinterpret_cast<InProcessTarnServerProxy*>(handle);
    // Asked before ownership is taken, since a unique_ptr made earlier would delete the proxy on
    // the refusal path.
    if (!proxy->mayDisposeHere()) {
        // Refused, the proxy left whole: the caller may dispose of it from another thread.
        throwJavaException(env,
                           "a proxy cannot be disposed of on one of its own server threads (from a listener or a "
                           "completion): that would wait for the very thread it runs on; dispose of it from another "
                           "thread",
                           "java/lang/IllegalStateException");
        return;
    }
    // dispose runs first, while env is at hand, and the destructor follows as owned leaves scope;
    // the handle then dangles and must not be used again.
    std::unique_ptr<InProcessTarnServerProxy> owned(proxy);
    owned->dispose(env);
}

JNIEXPORT void JNICALL Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_startProxy(JNIEnv* env, jclass,
                                                                                                jlong handle) {
    // Calls the server directly and takes no listener, unlike asyncStartProxy, so a failure
    // reaches the Java caller as an exception.
    guarded(env, [&] { proxyFrom(handle).getServer().start(); });
}

JNIEXPORT void JNICALL Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_stopProxy(JNIEnv* env, jclass,
                                                                                               jlong handle) {
    guarded(env, [&] { proxyFrom(handle).getServer().stop(); });
}

JNIEXPORT jint JNICALL Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_getHttpPortProxy(JNIEnv* env,
                                                                                                      jclass,
                                                                                                      jlong handle) {
    // The 0 returned on failure is not seen as a port, as the pending exception reaches Java
    // first.
    return guarded(env, jint{0}, [&] { return static_cast<jint>(proxyFrom(handle).getServer().get_port()); });
}

JNIEXPORT jobject JNICALL Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_getProxyStatus(JNIEnv* env,
                                                                                                       jclass,
                                                                                                       jlong handle) {
    return guarded(env, jobject{nullptr}, [&] { return proxyFrom(handle).get_status(env); });
}

}  // extern "C"
