// The trivial compiled one-shot function of the one-shot benchmark: reads
// one request line, answers one fixed result and exits. What is left of a
// one-shot call is then the start of a process, the pipes and the server.
//   {"function":"once",...} -> {"results":[1]}
#include <unistd.h>

int main() {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) return 1;
        bool line = false;
        for (ssize_t i = 0; i < n; ++i) line = line || buf[i] == '\n';
        if (line) break;
    }
    static const char answer[] = "{\"results\":[1]}\n";
    return ::write(1, answer, sizeof answer - 1) == static_cast<ssize_t>(sizeof answer - 1) ? 0 : 1;
}
