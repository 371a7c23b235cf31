#pragma once

#include "proxy/InProcessTarnServerProxy.hpp"

#include <jni.h>

#include <stdexcept>

namespace corvex {
namespace tarn_in_vornak {

// A handle is the proxy's address; 0 is no proxy.
inline InProcessTarnServerProxy& proxyFrom(jlong handle) {
    if (handle == 0) throw std::invalid_argument("no server proxy: the handle is 0 (never created, or already disposed of)");
    return *reinterpret_cast<InProcessTarnServerProxy*>(handle);
}

}  // namespace tarn_in_vornak
}  // namespace corvex
