// The runtime as the server uses it: a queued call whose client has hung
// up is withdrawn; a definition's functions are listed as deployed.
#include "runtime_test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <mutex>

namespace runtime_test {
namespace {

// A call sent on a fresh loopback connection; the socket, or -1.
int send_call(unsigned int port, const std::string& target, const std::string& body) {
    // Close-on-exec keeps programs started by this process from inheriting the socket. An
    // inherited copy would hold the connection open after close(fd), and the server would see no
    // hang-up.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Ten seconds bound each receive and send, so a server that never answers fails a check and
    // does not hang the test run.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Content-Length counts the bytes of the body, and "Connection: close" asks the server to
    // close after answering, which is what ends the read loop in answer().
    const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // A short send counts as a failure, since the server would wait for the rest. MSG_NOSIGNAL
    // turns a write to a closed connection into an error return, where SIGPIPE would end the
    // process.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The answer on `fd` (empty if none came), closing it.
std::string answer(int fd) {
    std::string text;
    char buf[4096];
    // Reading stops when the peer closes (0) or on an error or timeout (negative), and what has
    // arrived by then is kept. The cap of 1000 rounds bounds a stream that never ends.
    for (int reads = 0; reads < 1000; ++reads) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Takes over the socket, as answer() closes it. "HTTP/1.1 200 OK" gives 200, because atoi starts
// after the nine-character prefix and stops at the blank; an empty or foreign answer gives 0.
int answer_status(int fd) {
    const std::string text = answer(fd);
    return text.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(text.c_str() + 9) : 0;
}

using ServerCalls = ComponentDir;

// Fills the workers with calls that wait on a file, queues one more, drops its connection, then
// opens the gate and checks that the dropped request never reached the script.
TEST_F(ServerCalls, AQueuedCallWhoseClientHangsUpNeverStarts) {
    // The script logs its request to "started" before it waits for "open", so the log shows which
    // calls have begun while none can finish yet.
    script("gate",
           "IFS= read -r request\necho \"$request\" >> started\nwhile [ ! -e open ]; do sleep 0.01; done\n"
           "echo '{\"results\":[1]}'\n");
    // A log that does not exist yet reads as an empty string, so polling before the first worker
    // starts counts 0 lines.
    auto started_text = [this] {
        std::ifstream in(path("started"));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    auto started_count = [&] {
        const std::string text = started_text();
        return std::count(text.begin(), text.end(), '\n');
    };
    // The listener below captures these by reference and may run on another thread than the test.
    // They are declared before the server and the subscription, so they are destroyed after both.
    std::mutex mutex;
    std::vector<std::string> errors;
    int calls = 0;
    Server server(0);
    Subscription requests = server.listen_for_requests([&](const RequestEvent& event) {
        if (boost::get<RequestStartInfo>(&event)) {
            std::lock_guard<std::mutex> lock(mutex);
            ++calls;
        }
        if (const auto* done = boost::get<RequestDoneInfo>(&event)) {
            std::lock_guard<std::mutex> lock(mutex);
            if (done->error) errors.push_back(done->error->identifier);
        }
    });
    server.start();
    ComponentEntry entry = server.add_component("comp", definition({"gate"}));
    const unsigned int port = server.get_port();

    std::vector<int> busy;  // every worker of the function
    for (int i = 0; i < 4; ++i) busy.push_back(send_call(port, "/comp/gate", "{\"args\":[" + std::to_string(i) + "]}"));
    for (int fd : busy) ASSERT_GE(fd, 0);
    // All four workers must be inside the script before the next call is sent, or a free one could
    // take it and it would never queue.
    ASSERT_TRUE(eventually([&] { return started_count() == 4; }, 10s));

    // The client hangs up once its call is queued: a client gone before
    // the server has looked at its connection is refused unread instead.
    const int gone = send_call(port, "/comp/gate", "{\"args\":[99]}");
    ASSERT_GE(gone, 0);
    // The fifth start event, after the four of the busy calls, shows that the server has taken the
    // request in.
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return calls == 5;
        },
        10s));
    ::close(gone);
    // The cancellation has to arrive while the gate is still shut; once workers are free, the call
    // could start before it was withdrawn.
    EXPECT_TRUE(eventually(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return std::count(errors.begin(), errors.end(), "InVornak:cancelled") == 1;
        },
        10s));

    // Creating the file ends the wait loop of every running script, so the four busy calls can
    // answer.
    file("open", "");
    for (int fd : busy) EXPECT_EQ(answer_status(fd), 200);
    // One more call gives a request wrongly left in the queue the chance to start before the log
    // is counted. A failed send_call passes -1 on, which yields status 0 and fails the check.
    EXPECT_EQ(answer_status(send_call(port, "/comp/gate", "{\"args\":[5]}")), 200);
    const std::string started = started_text();
    // Four busy calls and the one after them make 5 lines; the argument 99 marks the withdrawn
    // call.
    EXPECT_EQ(started_count(), 5) << started;
    EXPECT_EQ(started.find("[99]"), std::string::npos) << started;
    server.stop();
}

TEST_F(ServerCalls, AFunctionListedTwiceIsListedOnce) {
    script("a", "exit 0\n");
    script("b", "exit 0\n");
    Server server(0);
    server.start();
    // Repeats are dropped and the order of first appearance stays: b, a, b, a is listed as b, a,
    // not sorted.
    ComponentEntry entry = server.add_component("comp", definition({"b", "a", "b", "a"}));
    // The connection is made by hand because send_call() only sends POST requests, and the listing
    // is fetched with GET.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server.get_port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const std::string text = answer(fd);
    // The listing is compared as exact text, so the order of keys and the absence of blanks
    // matter; find() skips the response headers before it.
    EXPECT_NE(text.find("{\"components\":[{\"name\":\"comp\",\"functions\":[\"b\",\"a\"]}]}"), std::string::npos)
        << text;
    server.stop();
}

}  // namespace
}  // namespace runtime_test
