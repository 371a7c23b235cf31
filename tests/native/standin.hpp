// Scripting interface of the stand-in server that the native tests link in
// place of the real one: fail chosen operations, report any status, and
// deliver completions and events on any thread.
#pragma once

#include <navo/in_vornak/server.hpp>

#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace standin {

void reset();
// Every operation called, in order: "Server(8420)", "enable_cors(1)", "start",
// "async_start", "add_component(name)", "remove(name)", "~ComponentEntry(name)",
// "listen_for_requests", "listen_for_log_events", "cancel(requests)", "~Server", ...
std::vector<std::string> calls();
std::size_t count(const std::string& call);

// The nth (1-based) next call of `op` throws `error`.
void failOn(const std::string& op, std::exception_ptr error, int nth = 1);
template <typename E>
void fail(const std::string& op, E error, int nth = 1) {
    failOn(op, std::make_exception_ptr(error), nth);
}

void setStatus(int status);
void setPort(unsigned int port);
int liveServers();

// Completion functions handed to async_start / async_stop, in call order.
std::size_t pendingCompletions();
// Calls completion `index` on the calling thread.
void complete(std::size_t index, const boost::exception_ptr& outcome);

std::vector<std::pair<std::string, navo::in_vornak::ComponentDefinition>> deployed();
int activeSubscriptions(const std::string& kind);  // "requests" or "log"

// Deliver to every active subscription of that kind, on the calling thread.
void deliverRequest(const navo::in_vornak::RequestEvent& event);
void deliverLog(const navo::in_vornak::LogEventInfo& event);

// Runs f on a fresh thread the JVM does not know, and waits for it.
template <typename F>
void onUnknownThread(F&& f) {
    std::exception_ptr failure;
    std::thread t([&] {
        try {
            f();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace standin
