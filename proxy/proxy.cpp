// Construction, disposal and status of the proxy.
#include "proxy/InProcessTarnServerProxy.hpp"

#include "host_bridge.hpp"
#include "jni/jni_support.hpp"
#include "jni/server_threads.hpp"

#include <stdexcept>

namespace corvex {
namespace tarn_in_vornak {

InProcessTarnServerProxy::InProcessTarnServerProxy(unsigned int port, bool cors, JNIEnv* env) {
    if (env->GetJavaVM(&javaVm) != JNI_OK || javaVm == nullptr)
        throw std::runtime_error("cannot obtain the Java virtual machine from the environment");
    // The server's threads that call into Java stay attached for their life.
    server.reset(new Server(port, javaServerThreadHooks(javaVm, this)));
    server->enable_cors(cors);
    // On this Java thread FindClass sees the peer classes' own loader; the
    // server's threads will need it too.
    {
        ScopedLocalRef<jclass> anchor(env, env->FindClass(peer::TarnServerStatus::kClass));
        if (found(env, anchor)) holdsLoader = vkjRememberClassLoader(env, anchor.get());
    }
    // The broadcasts read the server's record in place; with no listener the
    // handlers skip them.
    logEventHandler = [this](const LogEventInfo& info) {
        if (logListenerCount.load(std::memory_order_acquire) != 0) broadcastInfoEvent(info);
    };
    requestEventHandler = [this](const boost::variant<RequestStartInfo, RequestDoneInfo>& event) {
        if (requestListenerCount.load(std::memory_order_acquire) != 0) broadcastRequestEvent(event);
    };
}

InProcessTarnServerProxy::~InProcessTarnServerProxy() {
    // First, so that no handler call overlaps the destruction of what it uses.
    server.reset();
}

bool InProcessTarnServerProxy::mayDisposeHere() const noexcept { return !onServerThreadOf(this); }

void InProcessTarnServerProxy::dispose(JNIEnv* env) noexcept {
    server.reset();
    // No broadcast can run any more, so the lists are ours alone.
    for (auto* list : {&logListeners, &requestListeners}) {
        for (jobject ref : *list) env->DeleteGlobalRef(ref);
        list->clear();
    }
    logListenerCount = 0;
    requestListenerCount = 0;
    // Nothing of this proxy runs any more: its hold on the peer classes'
    // loader can go.
    if (holdsLoader) vkjForgetClassLoader(env);
    holdsLoader = false;
}

jobject InProcessTarnServerProxy::get_status(JNIEnv* env) {
    static const char* const kSignature = peer::TarnServerStatus::kType;
    static const char* const kFields[] = {"notRunning", "starting", "running", "stopping"};

    ScopedLocalRef<jclass> cls(env, vkjFindClass(env, peer::TarnServerStatus::kClass));
    if (!cls) throw JavaExceptionPending();
    jfieldID field = env->GetStaticFieldID(cls.get(), kFields[0], kSignature);
    if (field == nullptr) throw JavaExceptionPending();
    const int status = server->get_status();
    if (status >= 1 && status <= 3) {
        field = env->GetStaticFieldID(cls.get(), kFields[status], kSignature);
        if (field == nullptr) throw JavaExceptionPending();
    }
    return env->GetStaticObjectField(cls.get(), field);
}

}  // namespace tarn_in_vornak
}  // namespace corvex
