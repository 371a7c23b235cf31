// The count of calls whose answers are still to come, which a stop waits on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace navo {
namespace in_vornak {

// Calls whose answers are still to come, so that a stop can wait for them.
class CallsInFlight {
public:
    void begin();
    void end();
    // True when none is left before the time is up.
    bool wait_idle(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t count_ = 0;
};

}  // namespace in_vornak
}  // namespace navo
