// What the library runs on the server's own threads that call into Java.
#pragma once

#include <navo/in_vornak/server.hpp>

#include <jni.h>

namespace corvex {
namespace tarn_in_vornak {

// Attaches each events and control thread to the JVM once, as a named daemon
// (corvex-tarn-events, corvex-tarn-control), and detaches it as it ends, so
// that no event pays for an attachment and no thread outlives its server.
// `owner` marks the threads as its own, for onServerThreadOf.
navo::in_vornak::ServerThreadHooks javaServerThreadHooks(JavaVM* vm, const void* owner = nullptr);

// True on an events or control thread of the server whose hooks named
// `owner`: a thread that destroying that server would have to wait for.
bool onServerThreadOf(const void* owner) noexcept;

}  // namespace tarn_in_vornak
}  // namespace corvex
