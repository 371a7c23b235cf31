// A refusal: a connection turned away without a session (over the cap, or of
// another user), its answer written at once and what the client still sends
// read away for a moment before the close.
#pragma once

#include "net/names.hpp"

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace navo {
namespace in_vornak {

// A refused connection (over the cap, or of another user), answered at
// once. What the client sends is then read away for a moment before the
// close: closing with its request unread would reset the connection, and the
// client would mostly see the reset instead of the answer.
class Refusal : public std::enable_shared_from_this<Refusal> {
public:
    static constexpr std::chrono::seconds kLingerTime{1};
    static constexpr std::size_t kLingerBytes = 64 * 1024;
    static constexpr int kMaxLingering = 64;  // past it, refusals close at once

    // Writes `answer` and closes: after lingering while fewer than
    // kMaxLingering do, else at once. The count is checked before it is
    // added to, on the listener's thread and the I/O threads, so it may pass
    // the bound by one per thread.
    static void answer(Socket socket, std::string answer, const std::shared_ptr<std::atomic<int>>& lingering);

    Refusal(Socket socket, std::string answer, std::shared_ptr<std::atomic<int>> lingering);
    ~Refusal();

    // On any thread; everything after runs on the socket's executor.
    void start();

private:
    void drain();
    void finish();

    Socket socket_;
    net::steady_timer timer_;
    std::string answer_;
    std::shared_ptr<std::atomic<int>> lingering_;
    std::array<char, 4096> discard_{};
    std::size_t read_ = 0;
    bool done_ = false;
};

}  // namespace in_vornak
}  // namespace navo
