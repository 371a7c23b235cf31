// A function process's standard error as log lines, bounded so that an
// endless writer cannot flood the event queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace navo {
namespace in_vornak {
namespace runtime {

struct StderrLimits {
    std::size_t line_bytes = 1024;  // longer lines are cut
    double lines_per_second = 50;   // sustained rate per process
    std::size_t burst = 100;        // lines at once before the rate applies
};

class StderrLines {
public:
    using Clock = std::chrono::steady_clock;
    // `line` gets each line that goes out, without its newline; `skipped`
    // gets how many were left out since its previous call, just before a
    // line goes out, at most once per kNoticeInterval (and at finish()), so
    // that a flood costs one notice a second, not one per line let through.
    static constexpr std::chrono::seconds kNoticeInterval{1};
    StderrLines(StderrLimits limits, std::function<void(std::string line, bool cut)> line,
                std::function<void(std::size_t skipped)> skipped);

    void feed(const char* data, std::size_t size, Clock::time_point now = Clock::now());
    // The process is gone: a last unterminated line goes out, and the count.
    void finish(Clock::time_point now = Clock::now());

private:
    void complete(Clock::time_point now);

    StderrLimits limits_;
    std::function<void(std::string, bool)> line_;
    std::function<void(std::size_t)> skipped_;
    std::string partial_;
    bool cut_ = false;  // partial_ reached the limit; the rest is dropped
    double tokens_;
    Clock::time_point refilled_{};
    std::size_t skipped_count_ = 0;
    Clock::time_point noticed_{};  // the last call of skipped_
};

}  // namespace runtime
}  // namespace in_vornak
}  // namespace navo
