#include "jni/server_threads.hpp"

#include "host_bridge.hpp"

namespace corvex {
namespace tarn_in_vornak {

navo::in_vornak::ServerThreadHooks javaServerThreadHooks(JavaVM* vm) {
    using navo::in_vornak::ServerThread;
    navo::in_vornak::ServerThreadHooks hooks;
    hooks.started = [vm](ServerThread thread) {
        vkjAttachThreadForLife(vm, thread == ServerThread::events ? "corvex-tarn-events" : "corvex-tarn-control");
    };
    hooks.ending = [](ServerThread) { vkjDetachThreadForLife(); };
    return hooks;
}

}  // namespace tarn_in_vornak
}  // namespace corvex
