/*
 * Feeds raw bytes to StderrLines and checks what reaches its two callbacks: lines, each with a
 * flag for having been cut, and counts of lines dropped by the rate limit. Record puts both into
 * one list, so the order of lines and counts is checked too. The rate tests pass their own time
 * points, so seconds go by without any sleeping.
 */
#include "runtime/stderr_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using navo::in_vornak::runtime::StderrLimits;
using navo::in_vornak::runtime::StderrLines;
using namespace std::chrono_literals;

// The callbacks hold a pointer to this Record, so it must outlive the StderrLines it makes and
// stay where it is.
struct Record {
    std::vector<std::string> out;  // lines, "cut:" lines, and "skipped N"
    StderrLines lines(StderrLimits limits) {
        return StderrLines(
            limits, [this](std::string line, bool cut) { out.push_back((cut ? "cut:" : "") + line); },
            [this](std::size_t n) { out.push_back("skipped " + std::to_string(n)); });
    }
};

TEST(StderrLines, SplitsCutsAndCleansLines) {
    Record r;
    StderrLines lines = r.lines({8, 100, 100});
    const std::string input = std::string("one\ntw") + "o\r\n\nexactly8\nnine char\n" + std::string(100000, 'x') +
                              "\n\xff\xfe ok\nlast";
    // The first 5 bytes end after the "t" of "two", so that line has to be put together from two
    // feeds.
    lines.feed(input.data(), 5);
    lines.feed(input.data() + 5, input.size() - 5);
    EXPECT_EQ(r.out.size(), 7u) << "the last line is not complete yet";
    lines.finish();
    // Invalid bytes become U+FFFD.
    EXPECT_EQ(r.out, (std::vector<std::string>{"one", "two", "", "exactly8", "cut:nine cha", "cut:xxxxxxxx",
                                               "\xef\xbf\xbd\xef\xbf\xbd ok", "last"}));
}

TEST(StderrLines, BurstThenRateAndTheSkippedCount) {
    Record r;
    StderrLines lines = r.lines({100, 2, 3});  // 2 lines a second after a burst of 3
    const auto t0 = StderrLines::Clock::now();
    const std::string ten = "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\n";
    lines.feed(ten.data(), ten.size(), t0);
    EXPECT_EQ(r.out, (std::vector<std::string>{"a", "b", "c"}));
    lines.feed("k\n", 2, t0 + 1s);  // two tokens back
    lines.feed("l\nm\n", 4, t0 + 1s);
    // Seven of the ten lines were dropped, and their count comes just before the next line let
    // through. "k" and "l" use up the two tokens, so "m" is dropped.
    EXPECT_EQ(r.out, (std::vector<std::string>{"a", "b", "c", "skipped 7", "k", "l"}));
    // finish reports the last count at once, though the previous notice was given at this same
    // instant.
    lines.finish(t0 + 1s);
    EXPECT_EQ(r.out.back(), "skipped 1");
    lines.finish(t0 + 2s);
    EXPECT_EQ(r.out.size(), 7u) << "nothing more to report";
}

TEST(StderrLines, AFloodGetsOneSkipNoticeASecondAndLosesNoCount) {
    Record r;
    StderrLines lines = r.lines({100, 50, 100});
    const auto t0 = StderrLines::Clock::now();
    // 1000 lines a second for 3.5 s: far past the rate, so lines are let
    // through all along and each could carry a notice.
    const int total = 3500;
    std::vector<StderrLines::Clock::time_point> notices;
    for (int i = 0; i < total; ++i) {
        const auto now = t0 + std::chrono::milliseconds(i);
        // Record keeps no times, so entries added by this feed are found by the list's growth and
        // stamped with its time.
        const std::size_t before = r.out.size();
        lines.feed("x\n", 2, now);
        for (std::size_t k = before; k < r.out.size(); ++k)
            if (r.out[k].rfind("skipped ", 0) == 0) notices.push_back(now);
    }
    lines.finish(t0 + std::chrono::milliseconds(total));
    std::size_t delivered = 0, skipped = 0, notes = 0;
    for (const std::string& line : r.out) {
        if (line.rfind("skipped ", 0) == 0) {
            skipped += std::stoul(line.substr(8));
            ++notes;
        } else {
            ++delivered;
        }
    }
    EXPECT_EQ(delivered + skipped, static_cast<std::size_t>(total)) << "every line is delivered or counted";
    // About 100 + 3.5 * 50 = 275 are expected; the floor of 220 leaves room for rounding.
    EXPECT_GT(delivered, 100u + 3 * 40u) << "the burst, then about 50 a second";
    ASSERT_GE(notices.size(), 3u);
    EXPECT_LE(notices.size(), 4u);
    // Lines dropped after the last notice are counted only by finish, which ran outside the loop
    // that fills `notices`.
    EXPECT_EQ(notes, notices.size() + 1) << "and the last count at the end";
    for (std::size_t i = 1; i < notices.size(); ++i)
        EXPECT_GE(notices[i] - notices[i - 1], StderrLines::kNoticeInterval) << i;
}

}  // namespace
