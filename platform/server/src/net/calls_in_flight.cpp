// The count of calls in flight, and the wait for it to reach zero.
#include "net/calls_in_flight.hpp"

namespace navo {
namespace in_vornak {

void CallsInFlight::begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
}

void CallsInFlight::end() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
}

bool CallsInFlight::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return count_ == 0; });
}

}  // namespace in_vornak
}  // namespace navo
