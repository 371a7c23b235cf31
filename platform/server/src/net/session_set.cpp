// The session set's admission, eviction of an idle connection, hand-over to
// the streams' count and stop.
#include "net/session_set.hpp"

#include "net/session.hpp"

namespace navo {
namespace in_vornak {

SessionSet::Admission SessionSet::admit() {
    // Sessions looked at are let go after the lock: one may be the last
    // owner, and a session removes itself under that lock.
    std::vector<std::shared_ptr<Session>> seen;
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Admission::Closed;
    // Evictions finish on other threads; a little room over the cap lets a
    // new connection in meanwhile without letting the count run away.
    if (admitted_ < cap_ || (admitted_ < cap_ + cap_ / 8 + 1 && evict_idle(seen))) {
        ++admitted_;
        return Admission::Admitted;
    }
    return Admission::Full;
}

bool SessionSet::evict_idle(std::vector<std::shared_ptr<Session>>& seen) {
    seen.reserve(sessions_.size());
    for (auto& entry : sessions_) {
        std::shared_ptr<Session> s = entry.second.session.lock();
        if (!s) continue;
        seen.push_back(s);
        if (s->idle.load(std::memory_order_relaxed) && !s->evicting.exchange(true)) {
            s->evict();
            return true;
        }
    }
    return false;
}

bool SessionSet::add(const std::shared_ptr<Session>& session) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    sessions_[session.get()] = Entry{session, false};
    return true;
}

void SessionSet::remove(const Session* session) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(session);
    const bool stream = it != sessions_.end() && it->second.stream;
    if (it != sessions_.end()) sessions_.erase(it);
    std::size_t& count = stream ? streams_ : admitted_;
    if (count > 0) --count;
}

bool SessionSet::to_stream(const Session* session) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(session);
    if (it == sessions_.end() || streams_ >= stream_cap_) return false;
    if (!it->second.stream) {
        it->second.stream = true;
        ++streams_;
        if (admitted_ > 0) --admitted_;
    }
    return true;
}

void SessionSet::stop_all() {
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        for (auto& entry : sessions_)
            if (auto s = entry.second.session.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) s->stop_gently();
}

}  // namespace in_vornak
}  // namespace navo
