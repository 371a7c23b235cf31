#include "runtime_test_support.hpp"

#include "runtime/worker_process.hpp"

#include <poll.h>

namespace runtime_test {
namespace {

using WorkerBuffers = ComponentDir;

// Reads stdout until `done` holds, within 10 s.
bool read_until(WorkerProcess& p, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline || p.stdout_closed()) return false;
        pollfd fd{p.stdout_fd(), POLLIN, 0};
        ::poll(&fd, 1, 100);
        p.read_stdout();
    }
    return true;
}

TEST_F(WorkerBuffers, AnEndlessLineIsReleasedWhenTheProcessEnds) {
    script("endless", "exec tr -d '\\n' < /dev/zero\n");
    WorkerProcess p(64);
    p.start(path("endless"), dir, {});
    ASSERT_TRUE(read_until(p, [&] { return p.stdout_buffer().size() > (4u << 20); }));
    p.end(0ms);
    EXPECT_TRUE(p.stdout_buffer().empty());
    EXPECT_LT(p.stdout_buffer().capacity(), 64u * 1024);
}

TEST_F(WorkerBuffers, ALongAnswerDoesNotKeepItsBuffer) {
    script("long", "head -c 4000000 /dev/zero | tr '\\0' x\necho\necho ' '\nexec sleep 30\n");
    WorkerProcess p(64);
    p.start(path("long"), dir, {});
    std::string& buffer = p.stdout_buffer();
    ASSERT_TRUE(read_until(p, [&] { return buffer.find(" ") != std::string::npos; }));
    buffer.erase(0, buffer.find('\n') + 1);  // the answer, taken as the runtime takes it
    ASSERT_GT(buffer.capacity(), 4000000u);
    p.shrink_stdout_buffer();
    EXPECT_EQ(p.stdout_buffer(), " \n");
    EXPECT_LT(p.stdout_buffer().capacity(), 64u * 1024);
    p.end(0ms);
}

}  // namespace
}  // namespace runtime_test
