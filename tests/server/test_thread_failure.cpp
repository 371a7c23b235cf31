// A start whose I/O threads cannot all be made fails with an error and
// leaves the server stopped and able to start again. Thread creation is
// made to fail by a pthread_create of this test program's own, in front of
// the C library's (and of a sanitizer's, which it calls on).
#include "test_support.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace {

// Which creation from now on fails: 0 the next one; negative, none.
std::atomic<int> failing_creation{-1};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (failing_creation.load() >= 0 && failing_creation.fetch_sub(1) == 0) return EAGAIN;
    return next(thread, attr, start, arg);
}

namespace {

using namespace test_support;
using navo::in_vornak::LogEventInfo;
using navo::in_vornak::Server;
using navo::in_vornak::ServerLimits;

TEST(ThreadFailure, AStartThatCannotMakeItsThreadsFailsAndLeavesTheServerRestartable) {
    LogCollector logs;
    Server server(0);
    ServerLimits limits;
    limits.io_threads = 4;
    server.set_limits(limits);
    auto sub = server.listen_for_log_events([&](const LogEventInfo& e) { logs.add(e); });
    for (int failing : {0, 1, 3}) {
        SCOPED_TRACE("I/O thread " + std::to_string(failing) + " cannot be made");
        failing_creation.store(failing);
        try {
            server.start();
            ADD_FAILURE() << "started";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
            EXPECT_NE(std::string(e.what()).find("cannot create an I/O thread"), std::string::npos) << e.what();
        }
        failing_creation.store(-1);
        EXPECT_EQ(server.get_status(), navo::in_vornak::kNotRunning);
        const unsigned int failed_port = server.get_port();
        EXPECT_THROW(Connection{failed_port}, boost::system::system_error);  // nothing listens there

        server.start();
        EXPECT_EQ(server.get_status(), navo::in_vornak::kRunning);
        const unsigned int port = server.get_port();
        EXPECT_EQ(exchange(port, make_request(http::verb::get, "/", port)).result_int(), 200);
        server.stop();
    }
    EXPECT_TRUE(wait_until([&] { return has_log(logs, "server failed to start"); }));
}

}  // namespace
