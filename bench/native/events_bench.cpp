// Cost per event on the server thread: the relay against the bare JNI calls
// that any relay of the same events has to make.
#include "com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy.h"
#include "jni/server_threads.hpp"
#include "proxy/InProcessTarnServerProxy.hpp"

#include <benchmark/benchmark.h>
#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

using corvex::tarn_in_vornak::InProcessTarnServerProxy;
using navo::in_vornak::ErrorInfo;
using navo::in_vornak::LogEventInfo;
using navo::in_vornak::RequestDoneInfo;
using navo::in_vornak::RequestStartInfo;

namespace {

// Written once, when main creates the JVM, and before the benchmarks and fixture threads that read
// it exist, so a plain pointer is enough.
JavaVM* g_vm = nullptr;

// Done stands for the record that carries an error and DoneOk for the one with results; kKinds
// prints them as RequestDoneWithError and RequestDone.
enum class Kind { Log, Start, Done, DoneOk };
// The measuring thread: attached beforehand by the bench, not attached, or
// prepared by the hooks the library gives its server's threads.
enum class On { Known, Unknown, ServerThread };

// Attaching a thread that is already attached just yields its environment again and does not nest,
// so one DetachCurrentThread ends it however often this was called. The returned pointer is valid
// on the calling thread alone.
JNIEnv* attach() {
    void* env = nullptr;
    g_vm->AttachCurrentThread(&env, nullptr);
    return static_cast<JNIEnv*>(env);
}

// A proxy with `listeners` null listeners of both kinds; made and torn down
// on a thread of its own so the measuring thread stays as the case wants it.
struct Fixture {
    // The native proxy's address as createProxy returns it to Java; proxy() casts it back, and it
    // must not be used after disposeProxy.
    jlong handle = 0;
    // The fixture's own global references, which floor() calls directly, past the proxy; the
    // destructor releases them.
    std::vector<jobject> listeners;

    explicit Fixture(int count) {
        std::thread([&] {
            JNIEnv* env = attach();
            handle = Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_createProxy(env, nullptr, 0, JNI_FALSE);
            jclass cls = env->FindClass("com/orvanti/toolbox/corvex/tarn/bench/NullListener");
            for (int i = 0; i < count; ++i) {
                jobject l = env->NewObject(cls, env->GetMethodID(cls, "<init>", "()V"));
                Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_registerRequestEventListenerProxy(env, nullptr, handle, l);
                Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_registerInfoEventListenerProxy(env, nullptr, handle, l);
                // The local reference ends when this thread detaches, while the measuring thread
                // needs the object later, hence a global one.
                listeners.push_back(env->NewGlobalRef(l));
                env->DeleteLocalRef(l);
            }
            env->DeleteLocalRef(cls);
            g_vm->DetachCurrentThread();
        }).join();
    }
    ~Fixture() {
        // The join keeps the members alive while the thread works on them. Both kinds of listener
        // are unregistered before disposeProxy, since the handle is dead afterwards.
        std::thread([&] {
            JNIEnv* env = attach();
            for (jobject l : listeners) env->DeleteGlobalRef(l);
            Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_unregisterRequestEventListenersProxy(env, nullptr, handle);
            Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_unregisterInfoEventListenersProxy(env, nullptr, handle);
            Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_disposeProxy(env, nullptr, handle);
            g_vm->DetachCurrentThread();
        }).join();
    }
    InProcessTarnServerProxy& proxy() { return *reinterpret_cast<InProcessTarnServerProxy*>(handle); }
};

LogEventInfo logRecord() {
    LogEventInfo info;
    info.sequence = 1;
    info.level = "DEBUG";
    info.message = "request answered";
    info.time = boost::posix_time::microsec_clock::local_time();
    // What the server tells of an answered warm call.
    info.properties = {{"method", "POST"},      {"path", "/demo/add"},       {"status", "200"},
                       {"duration_ms", "0.21"}, {"remote", "127.0.0.1:41234"}, {"request_id", "123456"}};
    return info;
}

RequestStartInfo startRecord() {
    RequestStartInfo info;
    info.request_id = 1;
    info.function_path = "demo/add";
    info.result_count = 1;
    // The arguments of bench/events' call: [[1,2,3,4],[10,20,30,40]].
    info.arguments = {dzArray::makeDouble({1, 4}, {1, 2, 3, 4}), dzArray::makeDouble({1, 4}, {10, 20, 30, 40})};
    return info;
}

// What a warm call's done carries: its results.
RequestDoneInfo resultsRecord() {
    RequestDoneInfo info;
    info.request_id = 1;
    // The element-wise sums of startRecord's two arguments: 1+10=11, 2+20=22, 3+30=33, 4+40=44.
    info.results = {dzArray::makeDouble({1, 4}, {11, 22, 33, 44})};
    return info;
}

// Carries an error with two stack frames and sets no results, so this case costs what relaying a
// failure costs.
RequestDoneInfo doneRecord() {
    RequestDoneInfo info;
    info.request_id = 1;
    ErrorInfo error;
    error.identifier = "demo:failed";
    error.message = "the function failed";
    error.stack = {{"fail.cpp", "main", 12}, {"fail.cpp", "run", 30}};
    info.error = error;
    return info;
}

void relay(benchmark::State& state, Kind kind, On on) {
    const int listeners = static_cast<int>(state.range(0));
    // Declared before the handler references below, so it is destroyed after them; they come from
    // its proxy and must not outlive it.
    Fixture fixture(listeners);
    auto& proxy = fixture.proxy();
    const auto log = logRecord();
    // Converted to the event type here, ahead of the loop, so that the conversion is not part of
    // the measured time.
    const navo::in_vornak::RequestEvent start = startRecord();
    const navo::in_vornak::RequestEvent done = doneRecord();
    const navo::in_vornak::RequestEvent results = resultsRecord();
    const auto hooks = corvex::tarn_in_vornak::javaServerThreadHooks(g_vm);
    // For On::Unknown neither this line nor the next does anything: the handlers are then entered
    // on a thread the JVM does not know, and whatever that costs falls inside the loop.
    if (on == On::Known) attach();
    if (on == On::ServerThread) hooks.started(navo::in_vornak::ServerThread::events);
    const auto& onLog = proxy.getLogEventHandler();
    const auto& onRequest = proxy.getRequestEventHandler();
    for (auto _ : state) {
        switch (kind) {
            case Kind::Log: onLog(log); break;
            case Kind::Start: onRequest(start); break;
            case Kind::Done: onRequest(done); break;
            case Kind::DoneOk: onRequest(results); break;
        }
    }
    // The thread has to leave as it came, unattached. The library may run the next case on the
    // same thread, and an unknown-thread case would otherwise find it attached and measure too
    // little.
    if (on == On::Known) g_vm->DetachCurrentThread();
    if (on == On::ServerThread) hooks.ending(navo::in_vornak::ServerThread::events);
    // One item is one event, whatever the number of listeners: with 8 listeners an iteration still
    // counts as 1.
    state.SetItemsProcessed(state.iterations());
}

// The floor: attachment where the thread is unknown, then per listener one
// object construction (for a log event, one in all) and one call, with every
// lookup made once beforehand.
void floor(benchmark::State& state, Kind kind, bool known) {
    const int listeners = static_cast<int>(state.range(0));
    Fixture fixture(listeners);
    // Needed even for an unknown thread, because the lookups below take an environment; the detach
    // before the loop then restores the unknown state.
    JNIEnv* env = attach();
    // Global: the local references of an attachment end with it.
    auto cls = static_cast<jclass>(env->NewGlobalRef(env->FindClass(
        kind == Kind::Log ? "com/orvanti/toolbox/corvex/tarn/InProcessLogEventInfo"
                          : "com/orvanti/toolbox/corvex/tarn/InProcessRequestEventStartInfo")));
    // The signature has to agree with the arguments the loop passes: five for a log event, three
    // for a request start. NewObject is variadic, so the compiler does not check this.
    jmethodID ctor = env->GetMethodID(cls, "<init>", kind == Kind::Log
                                                         ? "(JLjava/lang/String;Ljava/util/Date;Ljava/lang/String;Ljava/util/Map;)V"
                                                         : "(JLjava/lang/String;I)V");
    jobject text = env->NewGlobalRef(env->NewStringUTF("demo/add"));
    auto listenerClass = static_cast<jclass>(
        env->NewGlobalRef(env->FindClass("com/orvanti/toolbox/corvex/tarn/bench/NullListener")));
    // Method IDs are not references: they survive a detach and stay valid as long as the class is
    // loaded, which the global reference to it ensures.
    jmethodID notify = kind == Kind::Log
                           ? env->GetMethodID(listenerClass, "logInfoEvent", "(Lcom/orvanti/toolbox/corvex/tarn/LogEventInfo;)V")
                           : env->GetMethodID(listenerClass, "requestStartEvent",
                                              "(Lcom/orvanti/toolbox/corvex/tarn/RequestEventStartInfo;)V");
    if (!known) g_vm->DetachCurrentThread();
    for (auto _ : state) {
        // Each attachment brings its own environment, so the pointer is fetched anew in every
        // iteration; this and the detach at the end are deliberately timed.
        if (!known) env = attach();
        // One log event serves all listeners, with null for its strings, date and map, so no
        // conversion is counted. The braces matter: a bare 1 would pass through the variadic call
        // as an int where the constructor reads a long.
        jobject shared = kind == Kind::Log ? env->NewObject(cls, ctor, jlong{1}, nullptr, nullptr, nullptr, nullptr) : nullptr;
        for (jobject l : fixture.listeners) {
            if (kind == Kind::Log) {
                env->CallVoidMethod(l, notify, shared);
            } else {
                jobject event = env->NewObject(cls, ctor, jlong{1}, text, jint{1});
                env->CallVoidMethod(l, notify, event);
                // This loop does not return to Java between iterations, so on a thread that stays
                // attached the local references would pile up if they were not deleted one by one.
                env->DeleteLocalRef(event);
            }
        }
        if (shared) env->DeleteLocalRef(shared);
        if (!known) g_vm->DetachCurrentThread();
    }
    if (!known) env = attach();  // the earlier attachment's environment is gone
    env->DeleteGlobalRef(text);
    env->DeleteGlobalRef(cls);
    env->DeleteGlobalRef(listenerClass);
    // Both variants are attached at this point, the known one since the start and the unknown one
    // again just above, so one detach leaves the thread clear for the next case.
    g_vm->DetachCurrentThread();
    state.SetItemsProcessed(state.iterations());
}

// Runs on an unattached thread with nobody registered. Each iteration makes two handler calls, so
// the reported time is for the pair, not per event.
void NoListener(benchmark::State& state) {
    Fixture fixture(0);
    auto& proxy = fixture.proxy();
    const auto log = logRecord();
    const navo::in_vornak::RequestEvent start = startRecord();
    const auto& onLog = proxy.getLogEventHandler();
    const auto& onRequest = proxy.getRequestEventHandler();
    for (auto _ : state) {
        onLog(log);
        onRequest(start);
    }
    state.SetLabel("one log and one request event through the handlers");
}

const struct {
    const char* name;
    Kind kind;
} kKinds[] = {{"Log", Kind::Log},
              {"RequestStart", Kind::Start},
              {"RequestDone", Kind::DoneOk},
              {"RequestDoneWithError", Kind::Done}};

// Gives 33 cases: 3 threads by 4 kinds by 2 listener counts are 24 relays, 2 kinds by 2 threads by
// 2 counts are 8 floors, and NoListener is one. compare() rebuilds these names as text, so a
// change here must be repeated there.
void registerAll() {
    benchmark::RegisterBenchmark("NoListener/log+start", NoListener);
    const struct {
        const char* suffix;
        On on;
    } threads[] = {{"/knownThread", On::Known}, {"/unknownThread", On::Unknown}, {"/serverThread", On::ServerThread}};
    for (const auto& t : threads) {
        for (const auto& k : kKinds) {
            // The kind and thread are captured by value because the benchmarks run after this
            // function has returned and its table is gone.
            benchmark::RegisterBenchmark((std::string("Relay/") + k.name + t.suffix).c_str(),
                                         [k, on = t.on](benchmark::State& s) { relay(s, k.kind, on); })
                ->Arg(1)->Arg(8);
            // floor() treats whatever is not a log event as a request start, so the done events
            // must not reach it.
            if ((k.kind == Kind::Log || k.kind == Kind::Start) && t.on != On::ServerThread)
                benchmark::RegisterBenchmark((std::string("Floor/") + k.name + t.suffix).c_str(),
                                             [k, known = t.on == On::Known](benchmark::State& s) { floor(s, k.kind, known); })
                    ->Arg(1)->Arg(8);
        }
    }
}

// Keeps each case's time per event for the comparison printed at the end.
class Reporter : public benchmark::ConsoleReporter {
public:
    // Aggregates such as means are left out. The key is the full name with its argument, as in
    // "Relay/Log/serverThread/8", and a name reported again replaces the earlier time.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration) nanos[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    std::map<std::string, double> nanos;
};

void compare(const Reporter& reporter) {
    // A case that was not run, for instance because a filter excluded it, yields 0, which the code
    // below reads as not measured.
    auto find = [&](const std::string& name) {
        auto it = reporter.nanos.find(name);
        return it == reporter.nanos.end() ? 0.0 : it->second;
    };
    std::printf("\nOn the server's own delivery thread, as the server prepares it (aim: within 1.3x of the known-thread relay):\n");
    std::printf("%-40s %12s %14s %16s\n", "case", "ns/event", "vs known relay", "vs known floor");
    for (const auto& k : kKinds) {
        // The same listener counts as registered with Arg; any other would find no times.
        for (int n : {1, 8}) {
            const std::string arg = "/" + std::to_string(n);
            const double server = find(std::string("Relay/") + k.name + "/serverThread" + arg);
            const double known = find(std::string("Relay/") + k.name + "/knownThread" + arg);
            const double floor = find(std::string("Floor/") + k.name + "/knownThread" + arg);
            if (server == 0) continue;
            // Stays "n/a" where there is nothing to divide by, as for the floor of both done
            // kinds. With 1300 ns on the server thread and 1000 ns on the known one, the ratio
            // prints as "1.30x".
            char vsKnown[32] = "n/a", vsFloor[32] = "n/a";
            if (known > 0) std::snprintf(vsKnown, sizeof vsKnown, "%.2fx", server / known);
            if (floor > 0) std::snprintf(vsFloor, sizeof vsFloor, "%.2fx", server / floor);
            std::printf("%-40s %12.0f %14s %16s\n", (std::string("Relay/") + k.name + "/serverThread" + arg).c_str(),
                        server, vsKnown, vsFloor);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int result = 0;
    // The JVM is made on a thread of its own, as the java launcher does.
    std::thread([&] {
        // The JVM option points into this string, so it has to live until JNI_CreateJavaVM has
        // returned.
        std::string classPath = std::string("-Djava.class.path=") + CORVEX_BENCH_CLASSPATH;
        JavaVMOption options[] = {{const_cast<char*>(classPath.c_str()), nullptr}};
        JavaVMInitArgs args{};
        args.version = JNI_VERSION_1_8;
        args.nOptions = 1;
        args.options = options;
        void* env = nullptr;
        if (JNI_CreateJavaVM(&g_vm, &env, &args) != JNI_OK) {
            std::fprintf(stderr, "cannot create the JVM\n");
            // The return below leaves just this thread's function; the value reaches the process
            // exit through the captured variable.
            result = 2;
            return;
        }
        // Creating the JVM attaches this thread, and the benchmarks run on it next; still
        // attached, it could not stand for an unknown thread.
        g_vm->DetachCurrentThread();
        benchmark::Initialize(&argc, argv);
        registerAll();
        Reporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        compare(reporter);
        benchmark::Shutdown();
    }).join();
    // _Exit does not flush stdio, so without this the comparison table could be lost when the
    // output goes to a file or pipe.
    std::fflush(stdout);
    // The JVM is left to the process exit.
    std::_Exit(result);
}
