// The session set: the open connections of one run, counted against the
// connections' cap and the event streams' own, made room in by closing an
// idle one, and reached by stopping.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace navo {
namespace in_vornak {

class Session;

// The open connections of one run: counted against the cap, and reached by
// stopping and by eviction. Event streams have a cap of their own.
class SessionSet {
public:
    SessionSet(std::size_t cap, std::size_t stream_cap) : cap_(cap), stream_cap_(stream_cap) {}

    enum class Admission { Admitted, Full, Closed };
    // Counts a new connection in, making room by closing an idle one when
    // the cap is reached.
    Admission admit();
    // False once stopping: the session is then not to start.
    bool add(const std::shared_ptr<Session>& session);
    void remove(const Session* session);  // also undoes admit(), or to_stream()
    // Moves a session from the connections' count to the streams'; false
    // when the streams are at their cap.
    bool to_stream(const Session* session);
    // Ends every connection that has no answer to give; the others close
    // after their answer.
    void stop_all();
    std::size_t cap() const { return cap_; }
    std::size_t stream_cap() const { return stream_cap_; }

private:
    bool evict_idle(std::vector<std::shared_ptr<Session>>& seen);  // with mutex_ held

    struct Entry {
        std::weak_ptr<Session> session;
        bool stream = false;
    };

    const std::size_t cap_;
    const std::size_t stream_cap_;
    std::mutex mutex_;
    bool closed_ = false;
    std::size_t admitted_ = 0;
    std::size_t streams_ = 0;
    std::map<const Session*, Entry> sessions_;
};

}  // namespace in_vornak
}  // namespace navo
