// Records and shortcuts shared by the event tests.
#pragma once

#include "jvm.hpp"
#include "jni/handle.hpp"

#include <string>
#include <vector>

namespace jt {

using navo::in_vornak::ErrorInfo;
using navo::in_vornak::LogEventInfo;
using navo::in_vornak::RequestDoneInfo;
using navo::in_vornak::RequestStartInfo;

using corvex::tarn_in_vornak::proxyFrom;

// The entry point is called as an ordinary C++ function, with null in the place where the JVM
// would pass the Java class or object.
inline void registerRequest(JNIEnv* env, jlong h, jobject listener) {
    Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_registerRequestEventListenerProxy(env, nullptr, h, listener);
}
// Takes no listener, because withdrawal is per kind: it is asked of the proxy's request listeners
// as a whole, not of a single one.
inline void unregisterRequest(JNIEnv* env, jlong h) {
    Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_unregisterRequestEventListenersProxy(env, nullptr, h);
}
// The Java-facing entry points say InfoEvent for what the C++ side calls log events.
inline void registerLog(JNIEnv* env, jlong h, jobject listener) {
    Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_registerInfoEventListenerProxy(env, nullptr, h, listener);
}
inline void unregisterLog(JNIEnv* env, jlong h) {
    Java_com_orvanti_toolbox_corvex_tarn_InProcessTarnServerProxy_unregisterInfoEventListenersProxy(env, nullptr, h);
}

// Both kinds come from the same recorder factory, so only the register call a recorder is passed
// to decides which events it is meant for.
inline jobject requestListener(JNIEnv* env) { return newRecorder(env); }
inline jobject logListener(JNIEnv* env) { return newRecorder(env); }

inline RequestStartInfo startInfo(std::int64_t id, const std::string& path,
                                  std::vector<boost::shared_ptr<dzArray>> args = {}, std::int32_t count = 1) {
    RequestStartInfo info;
    info.request_id = id;
    info.function_path = path;
    info.result_count = count;
    // Moves the vector but shares the arrays, so a test that kept a pointer sees the same dzArray
    // the record holds.
    info.arguments = std::move(args);
    return info;
}

inline RequestDoneInfo doneInfo(std::int64_t id, std::vector<boost::shared_ptr<dzArray>> results = {},
                                boost::optional<ErrorInfo> error = boost::none) {
    RequestDoneInfo info;
    info.request_id = id;
    info.results = std::move(results);
    // With the default boost::none the record carries no error. Results and error are set
    // independently, so a test can supply both or neither.
    info.error = std::move(error);
    return info;
}

inline LogEventInfo logInfo(std::int64_t seq, const std::string& message,
                            std::map<std::string, std::string> properties = {}) {
    LogEventInfo info;
    info.sequence = seq;
    info.level = "INFO";
    info.message = message;
    // Midnight plus three hours gives exactly 03:00:00 with no fraction, a fixed value that tests
    // can compare against; ptime itself carries no time zone.
    info.time = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 2), boost::posix_time::hours(3));
    info.properties = std::move(properties);
    return info;
}

}  // namespace jt
