// A function's program started the way every floor of the benchmark starts
// it: posix_spawn, with its standard input and output piped to us. One way
// for all of them, so that the floors the server is held against pay alike.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace bench {

struct PipedChild {
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output
};

// The environment the bare floors give a function: PATH alone.
inline char* const* bare_environment() {
    static char path[] = "PATH=/usr/bin:/bin";
    static char* const environment[] = {path, nullptr};
    return environment;
}

// Starts `path` with `envp`, in `dir` unless it is null. 0, or the errno of
// the step that failed, which leaves nothing open.
inline int spawn_piped(const char* path, char* const* envp, PipedChild& child, const char* dir = nullptr) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0) return errno;
    if (::pipe2(from, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(to[0]);
        ::close(to[1]);
        return error;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    if (dir) posix_spawn_file_actions_addchdir_np(&actions, dir);
    char* argv[] = {const_cast<char*>(path), nullptr};
    const int error = posix_spawn(&child.pid, path, &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    if (error != 0) {
        ::close(to[1]);
        ::close(from[0]);
        child = {};
        return error;
    }
    child.in = to[1];
    child.out = from[0];
    return 0;
}

// Writes all of `s`; false once the pipe fails.
inline bool write_all(int fd, const std::string& s) {
    for (std::size_t done = 0; done < s.size();) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to and with the next newline into `line`, keeping what follows
// in `pending`; false at end of file. Each byte is scanned once, so that a
// long line costs what its bytes cost.
inline bool read_line(int fd, std::string& pending, std::string& line) {
    static thread_local char chunk[65536];
    std::size_t scanned = 0;
    for (;;) {
        const auto nl = pending.find('\n', scanned);
        if (nl != std::string::npos) {
            line.assign(pending, 0, nl + 1);
            pending.erase(0, nl + 1);
            return true;
        }
        scanned = pending.size();
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace bench
