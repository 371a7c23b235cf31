/*
 * Builds the hooks that attach a server thread to the JVM and mark it with its owner in a
 * thread-local, which onServerThreadOf later compares.
 */
#include "jni/server_threads.hpp"

#include "host_bridge.hpp"

namespace corvex {
namespace tarn_in_vornak {

namespace {
thread_local const void* t_owner = nullptr;
}  // namespace

navo::in_vornak::ServerThreadHooks javaServerThreadHooks(JavaVM* vm, const void* owner) {
    using navo::in_vornak::ServerThread;
    navo::in_vornak::ServerThreadHooks hooks;
    hooks.started = [vm, owner](ServerThread thread) {
        t_owner = owner;
        vkjAttachThreadForLife(vm, thread == ServerThread::events ? "corvex-tarn-events" : "corvex-tarn-control");
    };
    hooks.ending = [](ServerThread) {
        vkjDetachThreadForLife();
        t_owner = nullptr;
    };
    return hooks;
}

// Null never matches, since threads without an owner hold null too.
bool onServerThreadOf(const void* owner) noexcept { return owner != nullptr && t_owner == owner; }

}  // namespace tarn_in_vornak
}  // namespace corvex
