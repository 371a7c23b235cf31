// Component deployment.
#include "com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy.h"
#include "host_bridge.hpp"
#include "jni/handle.hpp"
#include "jni/jni_support.hpp"

#include <string>

using corvex::tarn_in_vornak::guarded;
using corvex::tarn_in_vornak::proxyFrom;

// C linkage, so that a definition drifting from the generated declaration
// is a compile error rather than an overload.
extern "C" {

JNIEXPORT void JNICALL Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_addComponentProxy(
    JNIEnv* env, jclass, jlong handle, jstring name, jobject definition) {
    guarded(env, [&] {
        auto& proxy = proxyFrom(handle);
        if (name == nullptr) throw std::invalid_argument("component name is null");
        const std::string nativeName = vkjGetStdString(env, name);
        proxy.addComponent(env, nativeName, definition);
    });
}

JNIEXPORT void JNICALL Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_removeComponentsProxy(
    JNIEnv* env, jclass, jlong handle) {
    guarded(env, [&] { proxyFrom(handle).removeComponents(); });
}

}  // extern "C"
