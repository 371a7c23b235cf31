/*
 * Splits a byte stream that arrives in arbitrary chunks into lines, caps their length and rations
 * them with a token bucket. feed() gathers bytes across calls and passes each ended line to
 * complete(), which emits or counts it. finish() flushes what is left, so the last count depends
 * on it.
 */
#include "runtime/stderr_lines.hpp"

#include "host_text.hpp"

#include <algorithm>
#include <cstring>

namespace navo {
namespace in_vornak {
namespace runtime {

StderrLines::StderrLines(StderrLimits limits, std::function<void(std::string, bool)> line,
                         std::function<void(std::size_t)> skipped)
    : limits_(limits), line_(std::move(line)), skipped_(std::move(skipped)), tokens_(static_cast<double>(limits.burst)) {}

void StderrLines::feed(const char* data, std::size_t size, Clock::time_point now) {
    while (size > 0) {
        const char* nl = static_cast<const char*>(std::memchr(data, '\n', size));
        const std::size_t take = nl ? static_cast<std::size_t>(nl - data) : size;
        if (!cut_) {
            const std::size_t room = limits_.line_bytes - std::min(limits_.line_bytes, partial_.size());
            partial_.append(data, std::min(take, room));
            // A line of exactly line_bytes is not cut; one byte more is, and the rest is dropped
            // up to the newline.
            if (take > room) cut_ = true;
        }
        if (!nl) return;
        complete(now);
        data += take + 1;
        size -= take + 1;
    }
}

void StderrLines::finish(Clock::time_point now) {
    // This last line needs a token too; without one it joins the count reported next.
    if (!partial_.empty() || cut_) complete(now);
    if (skipped_count_ > 0 && skipped_) skipped_(skipped_count_);
    skipped_count_ = 0;
}

void StderrLines::complete(Clock::time_point now) {
    // The bucket starts full, so the first line only starts the clock. At 50 lines per second,
    // half a second earns 25 tokens, capped at burst.
    if (refilled_ != Clock::time_point{}) {
        const double elapsed = std::chrono::duration<double>(now - refilled_).count();
        tokens_ = std::min(static_cast<double>(limits_.burst), tokens_ + elapsed * limits_.lines_per_second);
    }
    refilled_ = now;
    std::string text;
    text.swap(partial_);
    const bool cut = cut_;
    cut_ = false;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (tokens_ < 1) {
        ++skipped_count_;
        return;
    }
    tokens_ -= 1;
    // Reached only when a line goes out, so the notice precedes it; within the interval the count
    // keeps growing.
    if (skipped_count_ > 0 && (noticed_ == Clock::time_point{} || now - noticed_ >= kNoticeInterval)) {
        if (skipped_) skipped_(skipped_count_);
        skipped_count_ = 0;
        noticed_ = now;
    }
    // A cut may fall inside a UTF-8 sequence; events carry valid text.
    if (line_) line_(to_utf8(to_ustring(text)), cut);
}

}  // namespace runtime
}  // namespace in_vornak
}  // namespace navo
