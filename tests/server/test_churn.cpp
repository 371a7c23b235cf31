// Warm calls over HTTP while other threads start and stop the server, add
// components and withdraw them: every call read is answered (200, or 503
// while its component or the server goes), and no stop waits on a client.
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>

namespace {

using namespace test_support;
using navo::in_vornak::ComponentEntry;
using navo::in_vornak::Server;

TEST(Churn, LifecycleCallsAmidWarmCallsLeaveNoCallUnanswered) {
    TempDir dir;
    Server server(0);
    navo::in_vornak::ServerLimits limits;
    limits.io_threads = 2;
    limits.stop_grace = std::chrono::milliseconds(50);
    server.set_limits(limits);
    std::vector<ComponentEntry> fixed;
    for (int i = 0; i < 3; ++i)
        fixed.push_back(server.add_component("c" + std::to_string(i), worker_component(dir.path(), {"add"})));
    server.start();

    std::atomic<bool> running{true};
    std::mutex mutex;
    std::string failure;
    std::atomic<int> answered{0};
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        if (failure.empty()) failure = what;
    };

    // The server's port while it runs, else 0. A stopped server's port is
    // free for any process: another test's server run alongside may get it,
    // and a client connected there would hear that server's answers.
    auto running_port = [&server]() -> unsigned int {
        return server.get_status() == navo::in_vornak::kRunning ? server.get_port() : 0;
    };

    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            std::mt19937 random(t);
            while (running.load()) {
                const unsigned int port = running_port();
                if (port == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                std::unique_ptr<Connection> c;
                try {
                    c = std::make_unique<Connection>(port);
                } catch (const boost::system::system_error&) {
                    continue;  // stopped: nothing listens
                }
                // Stopped meanwhile (a start would have a new port): the
                // connection may be another server's.
                if (running_port() != port) continue;
                for (int k = 0; k < 50 && running.load(); ++k) {
                    const std::string target = "/c" + std::to_string(random() % 3) + "/add";
                    try {
                        c->write(make_call(target, port, R"({"args": [1, 2]})"));
                    } catch (const boost::system::system_error&) {
                        break;  // closed by a stop before the request went out
                    }
                    Response res;
                    try {
                        res = c->read();
                    } catch (const boost::system::system_error& e) {
                        // Closed without an answer is a stop before the
                        // request was read; a wait that runs out is a call
                        // read and never answered.
                        if (e.code() == boost::asio::error::timed_out || e.code() == boost::beast::error::timeout)
                            fail("a call to " + target + " was never answered");
                        break;
                    }
                    ++answered;
                    if (res.result_int() != 200 && res.result_int() != 503)
                        fail(target + " answered " + std::to_string(res.result_int()) + ": " + res.body());
                    if (!res.keep_alive()) break;
                }
            }
        });
    }

    std::vector<std::thread> lifecycle;
    for (int t = 0; t < 3; ++t) {
        lifecycle.emplace_back([&, t] {
            std::mt19937 random(100 + t);
            int n = 0;
            while (running.load()) {
                switch (random() % 4) {
                    case 0: {
                        auto stopped = std::async(std::launch::async, [&] { server.stop(); });
                        if (stopped.wait_for(std::chrono::seconds(8)) != std::future_status::ready) {
                            fail("stop() waited on a client");
                            running = false;
                            return;
                        }
                        stopped.get();
                        break;
                    }
                    case 1:
                        try {
                            server.start();
                        } catch (const std::logic_error&) {
                            // already running
                        }
                        break;
                    default: {
                        const std::string name = "extra" + std::to_string(t) + "_" + std::to_string(n++);
                        ComponentEntry extra = server.add_component(name, worker_component(dir.path(), {"add"}));
                        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
                        extra.remove();
                        break;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
            }
        });
    }

    std::this_thread::sleep_for(std::chrono::seconds(6));
    running = false;
    for (auto& t : lifecycle) t.join();
    for (auto& t : clients) t.join();
    EXPECT_EQ(failure, "");
    EXPECT_GT(answered.load(), 0);
    auto stopped = std::async(std::launch::async, [&] { server.stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
