// The lane's sweep: closes the sessions past their deadline, and lets the
// lane end once it is finishing and its last session is gone.
#include "net/lane.hpp"

#include "net/session.hpp"

namespace navo {
namespace in_vornak {

void Lane::sweep() {
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < sessions_.size();) {
        std::shared_ptr<Session> session = sessions_[i].lock();
        if (!session) {
            sessions_[i] = std::move(sessions_.back());
            sessions_.pop_back();
            continue;
        }
        if (session->deadline() <= now) session->expire();
        ++i;
    }
    if (finishing_ && sessions_.empty()) {
        sweep_.cancel();
        work_.reset();
        return;
    }
    arm();
}

}  // namespace in_vornak
}  // namespace navo
