// The native object behind each Java proxy handle: it owns the server, the
// listener lists with their subscriptions, and the deployed components.
#pragma once

#include <navo/in_vornak/server.hpp>

#include <jni.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/variant.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvex {
namespace tarn_in_vornak {

using navo::in_vornak::ComponentDefinition;
using navo::in_vornak::ComponentEntry;
using navo::in_vornak::ErrorInfo;
using navo::in_vornak::LogEventInfo;
using navo::in_vornak::RequestDoneInfo;
using navo::in_vornak::RequestStartInfo;
using navo::in_vornak::Server;
using navo::in_vornak::Subscription;

enum serverEventType : int { serverStart = 0, serverStop = 1 };

// The two kinds of event listener, each with its own list and subscription.
enum class ListenerKind { log, request };

class InProcessTarnServerProxy {
public:
    InProcessTarnServerProxy(unsigned int port, bool cors, JNIEnv* env);
    ~InProcessTarnServerProxy();
    InProcessTarnServerProxy(const InProcessTarnServerProxy&) = delete;
    InProcessTarnServerProxy& operator=(const InProcessTarnServerProxy&) = delete;

    // Destroys the server, then deletes the global references still held in
    // the listener lists, so a disposed proxy leaks none. Runs on the
    // disposing Java thread; the destructor then finds no server.
    void dispose(JNIEnv* env) noexcept;
    // False on one of this proxy's own server threads (a listener or a
    // completion running there): destroying the server waits for those.
    bool mayDisposeHere() const noexcept;

    Server& getServer() { return *server; }
    // What the server calls for each event.
    const boost::function<void(const LogEventInfo&)>& getLogEventHandler() const { return logEventHandler; }
    const boost::function<void(const boost::variant<RequestStartInfo, RequestDoneInfo>&)>& getRequestEventHandler() const {
        return requestEventHandler;
    }
    jobject get_status(JNIEnv* env);

    // Asynchronous start and stop.
    void start(JNIEnv* env, const jobject& listener);
    void stop(JNIEnv* env, const jobject& listener);

    // Component deployment.
    void addComponent(JNIEnv* env, const std::string& name, const jobject& definition);
    void removeComponents();
    ComponentDefinition convertComponetDef(JNIEnv* env, const jobject& definition);
    void getVectorFromList(JNIEnv* env, jobject list, std::vector<std::string>& out);

    // Listener registry.
    void registerLogEventListener(JNIEnv* env, jobject& listener);
    void registerRequestEventListener(JNIEnv* env, jobject& listener);
    void unregisterLogEventListeners(JNIEnv* env);
    void unregisterRequestEventListeners(JNIEnv* env);
    void copyObjectVector(JNIEnv* env, std::vector<jobject>& from, std::vector<jobject>& to);
    void clearObjectVector(JNIEnv* env, std::vector<jobject>& list);

    // Request events. The records are the server's, read in place: the
    // server keeps them alive until the handler returns.
    void broadcastRequestEvent(const boost::variant<RequestStartInfo, RequestDoneInfo>& event);
    void broadcastRequestStartEvent(const RequestStartInfo& info);
    void broadcastRequestDoneEvent(const RequestDoneInfo& info);
    jobject convertErrorInfo(JNIEnv* env, const ErrorInfo& error);

    // Log events.
    void broadcastInfoEvent(const LogEventInfo& info);
    jobject convertLogEvent(JNIEnv* env, const LogEventInfo& info);
    jobject convertMap(JNIEnv* env, const std::map<std::string, std::string>& map);
    jobject convertDate(JNIEnv* env, boost::posix_time::ptime time);

private:
    // The members that belong to one kind of listener.
    struct KindMembers {
        std::vector<jobject>& list;
        std::atomic<std::size_t>& count;
        std::mutex& registryLock;
        Subscription& subscription;
    };
    KindMembers membersOf(ListenerKind kind) noexcept;
    void registerListener(JNIEnv* env, jobject& listener, ListenerKind kind);
    void unregisterListeners(JNIEnv* env, ListenerKind kind);

    std::unique_ptr<Server> server;
    JavaVM* javaVm = nullptr;
    // Whether this proxy holds the peer classes' loader (vkjRememberClassLoader).
    bool holdsLoader = false;
    boost::function<void(const LogEventInfo&)> logEventHandler;
    boost::function<void(const boost::variant<RequestStartInfo, RequestDoneInfo>&)> requestEventHandler;
    std::vector<jobject> logListeners;
    Subscription logSubscription;
    // Guards both listener lists and every broadcast's snapshot while
    // references are added, copied or deleted: only those and the JNI
    // global-reference calls happen under it.
    boost::mutex listenerLock;
    std::vector<jobject> requestListeners;
    Subscription requestSubscription;
    std::vector<ComponentEntry> components;

    // Element counts of the two lists, read by the broadcasts' emptiness
    // tests without the lock.
    std::atomic<std::size_t> logListenerCount{0};
    std::atomic<std::size_t> requestListenerCount{0};
    // The locks below serialise Java threads calling one proxy at once; no
    // Java code runs under them and no broadcast takes them.
    // The registry locks, one per kind, are held for a whole register or
    // unregister of their kind, the server's subscribe or cancel included,
    // so that the kind keeps at most one active subscription. listenerLock is
    // taken inside them, never the other way round.
    std::mutex logRegistryLock;
    std::mutex requestRegistryLock;
    // Guards `components`: Java threads may deploy and withdraw at once.
    std::mutex componentsLock;
};

void serverEventCallback(JavaVM* vm, jobject listener, serverEventType type,
                         const boost::exception_ptr& outcome);

}  // namespace tarn_in_vornak
}  // namespace corvex
