#pragma once

#include "host_bridge.hpp"
#include "jni/jni_support.hpp"

#include <string>

namespace corvex {
namespace tarn_in_vornak {

// A record's narrow text as a Java string, owned by the scope.
inline ScopedLocalRef<jstring> javaString(JNIEnv* env, const std::string& text) {
    return ScopedLocalRef<jstring>(env, vkjCreateStringFromUString(env, to_ustring(text)));
}

}  // namespace tarn_in_vornak
}  // namespace corvex
