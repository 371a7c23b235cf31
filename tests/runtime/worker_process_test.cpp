#include "runtime_test_support.hpp"

#include "runtime/worker_process.hpp"

#include <boost/json.hpp>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>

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


// Above the bound the close loop once stopped at.
constexpr int kHigh = 70000;

// The descriptors a function process has open, as the test function's
// probe counts them.
int descriptors_of_a_function(const std::string& program, const std::string& cwd) {
    WorkerProcess p(256);
    p.start(program, cwd, {});
    const std::string request = "{\"function\":\"probe\",\"args\":[],\"resultCount\":1}\n";
    std::size_t written = 0;
    p.write_stdin(request, written);
    if (!read_until(p, [&] { return p.stdout_buffer().find('\n') != std::string::npos; })) return -1;
    const boost::json::value answer = boost::json::parse(p.stdout_buffer());
    p.end(0ms);
    return static_cast<int>(answer.at("results").at(3).to_number<std::int64_t>());
}

// Whether a process may raise its descriptor limit to `limit`: tried in a
// child, which ends at once.
bool descriptors_can_reach(rlim_t limit) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        rlimit files{limit, limit};
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        if (now.rlim_max == RLIM_INFINITY || now.rlim_max >= limit) files.rlim_max = now.rlim_max;
        ::_exit(::setrlimit(RLIMIT_NOFILE, &files) == 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In a child of the test: 0 when a function started with close_range
// failing has only its three standard streams open, while the host holds an
// inheritable descriptor `high` and, when `lowered` is not 0, has since
// lowered its soft limit to `lowered`, below that descriptor.
int leaks_nothing_without_close_range(const std::string& program, const std::string& dir, int high, rlim_t lowered) {
    // close_range answers ENOSYS here, as on kernels before 5.9.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program_filter{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program_filter) != 0)
        return 2;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 3;
    files.rlim_cur = static_cast<rlim_t>(high) + 1;
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < files.rlim_cur) files.rlim_max = files.rlim_cur;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return 3;
    // Inheritable, as a host's descriptor may be.
    const int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0 || ::dup2(fd, high) != high) return 4;
    if (lowered != 0) {
        files.rlim_cur = lowered;
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return 3;
    }
    return descriptors_of_a_function(program, dir) == 3 ? 0 : 1;
}

// In a child of the test: 0 when failed starts never closed a descriptor
// another thread had just opened.
int closes_nothing_twice(const std::string& program, const std::string& dir) {
    const int sentinel = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (sentinel < 0) return 2;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 2;
    files.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return 2;
    // Every number from 3 up taken but one, and 0 free: a pipe gets
    // 0 and that one, and 0 cannot be moved up.
    while (::fcntl(sentinel, F_DUPFD_CLOEXEC, 3) >= 0) {
    }
    ::close(63);
    ::close(0);
    std::atomic<bool> running{true};
    std::atomic<bool> lost{false};
    std::thread other([&] {
        while (running.load()) {
            const int fd = ::dup(sentinel);  // 0 whenever it is free
            if (fd < 0) continue;
            for (int i = 0; i < 50; ++i)
                if (::fcntl(fd, F_GETFD) < 0) lost = true;
            if (::close(fd) != 0) lost = true;
        }
    });
    const auto end = std::chrono::steady_clock::now() + 2s;
    int refused = 0;
    bool started = false;  // there was no descriptor for it
    while (!lost.load() && !started && std::chrono::steady_clock::now() < end) {
        try {
            WorkerProcess p(256);
            p.start(program, dir, {});
            started = true;
        } catch (const std::system_error&) {
            ++refused;
        }
    }
    running = false;
    other.join();
    return lost.load() ? 1 : started ? 5 : refused > 0 ? 0 : 6;
}

using WorkerDescriptors = ComponentDir;

// Either at the soft limit the host runs with, or above the limit it has
// lowered since it opened the descriptor.
constexpr rlim_t kLoweredLimit = 64;
const rlim_t kLimitCases[] = {0, kLoweredLimit};

TEST_F(WorkerDescriptors, NoneLeaksAboveTheOldFallbackBoundWhereCloseRangeIsMissing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!descriptors_can_reach(kHigh + 16)) GTEST_SKIP() << "no process here may have descriptor " << kHigh;
    helper("probe");
    const std::string program = path("probe");
    for (const rlim_t lowered : kLimitCases) {
        SCOPED_TRACE(lowered ? "soft limit lowered below it" : "at the soft limit");
        EXPECT_EXIT(std::_Exit(leaks_nothing_without_close_range(program, dir, kHigh, lowered)),
                    ::testing::ExitedWithCode(0), "");
    }
}

// The same within the hard limit this process has, which may not reach the
// bound above: the descriptor is the highest it may have.
TEST_F(WorkerDescriptors, NoneLeaksAtTheTopOfTheLimitWhereCloseRangeIsMissing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlim_t top = files.rlim_max == RLIM_INFINITY ? kHigh + 16 : std::min<rlim_t>(files.rlim_max, kHigh + 16);
    ASSERT_GT(top, 4 * kLoweredLimit) << "a hard limit of " << files.rlim_max << " descriptors";
    const int high = static_cast<int>(top - 1);
    helper("probe");
    const std::string program = path("probe");
    for (const rlim_t lowered : kLimitCases) {
        SCOPED_TRACE(std::string(lowered ? "soft limit lowered below it" : "at the soft limit") + ", descriptor " +
                     std::to_string(high));
        EXPECT_EXIT(std::_Exit(leaks_nothing_without_close_range(program, dir, high, lowered)),
                    ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(WorkerDescriptors, AFailedStartClosesNoDescriptorTwice) {
    // With standard input closed, a pipe end lands on 0 and must move above
    // 2; with no descriptor left for that, the start fails. The number it
    // gave up may at once be another thread's, which must keep it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    helper("probe");
    const std::string program = path("probe");
    EXPECT_EXIT(std::_Exit(closes_nothing_twice(program, dir)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace runtime_test
