// Warm calls on a process homed at one executor: its pipes are registered
// there once, so a call costs a write and a read on the thread that answers
// the client, with no hand-off to the slot's thread and no registration per
// call. A one-shot function's spare is homed the same way for its one call.
// Only the happy path lives here; the rest goes back to the slot.
#include "runtime/runtime_impl.hpp"

#include "runtime/line_protocol.hpp"

#include <boost/asio/post.hpp>

#include <fcntl.h>

#include <string_view>

namespace navo {
namespace in_vornak {
namespace runtime {

namespace asio = boost::asio;

namespace {

// One read's share of the buffer: an ordinary answer takes one read.
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kLargestRead = 1024 * 1024;
// A buffer a long answer made grow beyond this is given back afterwards.
constexpr std::size_t kKeptCapacity = 256 * 1024;
// How long a one-shot process may take to exit after its answer before its
// slot's thread looks at it.
constexpr std::chrono::milliseconds kExitGrace{10};

std::string_view text_of(const boost::beast::flat_buffer& buffer) {
    const auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

}  // namespace

WarmChannel::WarmChannel(std::shared_ptr<ComponentRuntime::Impl> impl, Pool& pool, Slot& s,
                         const asio::any_io_executor& home, bool once)
    : slot(&s), impl_(std::move(impl)), pool_(pool), home_(home), once_(once), out_(home),
      buffer_(impl_->options.max_response_bytes + 1) {}

WarmChannel::~WarmChannel() {
    if (in_ >= 0) ::close(in_);
}

bool WarmChannel::open(int stdin_fd, int stdout_fd) {
    in_ = ::fcntl(stdin_fd, F_DUPFD_CLOEXEC, 3);
    const int out = in_ >= 0 ? ::fcntl(stdout_fd, F_DUPFD_CLOEXEC, 3) : -1;
    boost::system::error_code ec;
    if (out >= 0) out_.assign(out, ec);
    if (out >= 0 && !ec) return true;
    if (out >= 0) ::close(out);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    return false;
}

void WarmChannel::send(std::unique_ptr<Job> job) {
    if (!shut_ && !closing_) {
        write_now(in_, *job);
        if (job->written == job->request.size()) {
            job_ = std::move(job);
            if (!reading_) read();
            return;
        }
    }
    // Not taken whole at once (a full pipe, a process gone or going): the
    // slot's thread writes the rest, or finds out why not.
    hand_back(std::move(job), nullptr);
}

void WarmChannel::close() {
    asio::post(home_, [self = shared_from_this()] {
        if (self->shut_ || self->closing_) return;
        self->closing_ = true;
        boost::system::error_code ignored;
        if (self->reading_)
            self->out_.cancel(ignored);  // on_read settles
        else
            self->shut();
    });
}

void WarmChannel::read() {
    if (buffer_.size() >= buffer_.max_size()) return on_read({}, 0);
    reading_ = true;
    // A long answer is read in growing pieces: each read that fills its
    // room doubles the next.
    const std::size_t room = std::min(read_chunk_, buffer_.max_size() - buffer_.size());
    out_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                            std::size_t n) { self->on_read(ec, n); });
}

// Whatever the pipe holds now, without waiting: once the process is gone
// its whole output is there.
void WarmChannel::drain() {
    while (!ended_ && buffer_.size() < buffer_.max_size()) {
        const auto room = buffer_.prepare(std::min<std::size_t>(64 * 1024, buffer_.max_size() - buffer_.size()));
        const ssize_t n = ::read(out_.native_handle(), room.data(), room.size());
        if (n > 0) {
            buffer_.commit(static_cast<std::size_t>(n));
        } else {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ended_ = true;
            if (n < 0 && errno == EINTR) continue;
            return;
        }
    }
}

void WarmChannel::on_read(const boost::system::error_code& ec, std::size_t n) {
    reading_ = false;
    if (shut_) return;
    buffer_.commit(n);
    if (n == read_chunk_) read_chunk_ = std::min(2 * read_chunk_, kLargestRead);
    if (ec && ec != asio::error::operation_aborted) ended_ = true;
    if (closing_) drain();
    for (;;) {
        const std::string_view text = text_of(buffer_);
        const std::size_t newline = text.find('\n', scanned_);
        if (newline == std::string_view::npos) {
            scanned_ = text.size();
            break;
        }
        if (!blank(text.substr(0, newline))) {
            if (!job_) return out_of_step();
            return answered(newline);
        }
        buffer_.consume(newline + 1);
        scanned_ = 0;
    }
    const bool too_long = buffer_.size() > impl_->options.max_response_bytes;
    if (!job_) {
        if (too_long || ended_ || closing_ || !blank(text_of(buffer_))) return out_of_step();
        return read();
    }
    if (too_long) return finish(Exchange::TooLong, {}, {});
    if (ended_ || closing_) return finish(buffer_.size() == 0 ? Exchange::Closed : Exchange::ClosedMidAnswer, {}, {});
    read();
}

void WarmChannel::answered(std::size_t line_end) {
    const std::string_view text = text_of(buffer_);
    std::string line(text.substr(0, line_end));
    const std::string_view rest = text.substr(line_end + 1);
    if (!blank(rest)) return finish(Exchange::Answered, std::move(line), std::string(rest));
    // A spare's banner goes to the slot's thread, which logs it and reads on.
    if (once_ && !opens_object(line)) return finish(Exchange::Answered, std::move(line), std::string(rest));
    Answer answer = take_answer(line);  // text results keep the line, left empty then
    if (!answer.problem.empty()) return finish(Exchange::Answered, std::move(line), std::string(rest));
    if (once_) return spent(std::move(job_), std::move(answer.result));
    buffer_.clear();
    scanned_ = 0;
    read_chunk_ = kReadChunk;
    if (buffer_.capacity() > kKeptCapacity) buffer_.shrink_to_fit();

    std::unique_ptr<Job> done = std::move(job_);
    std::unique_ptr<Job> next;
    Slot* moving = nullptr;  // to the executor of `next`, which has no process of its own
    bool kept = false;
    {
        std::lock_guard<PoolMutex> lock(pool_.mutex);
        if (slot) {
            kept = true;
            // A process the slot's thread has killed, or is ending, takes
            // no further request.
            const bool ending = closing_ || verdict.load() >= 0;
            bool move = false;
            if (!pool_.stopped && !ending) next = take_queued(move);
            if (next && move) {
                moving = slot;
                moving->channel.reset();
                moving->idle = false;
                moving->claimed = true;  // its thread keeps the process until home() is done
                slot = nullptr;
                busy = false;
            } else if (next) {
                deadline = Clock::now() + pool_.limits.call_timeout;
                next->deadline = deadline;
                verdict.store(-1);
            } else {
                busy = false;
                if (!pool_.stopped) slot->become_idle();
            }
        }
    }
    const bool ending = closing_ || verdict.load() >= 0;
    if (moving) {
        shut();  // nothing is pending here: the process is read nowhere until its new home reads it
        const asio::any_io_executor to = next->io;
        asio::post(to, [impl = impl_, &pool = pool_, moving, job = std::move(next)]() mutable {
            impl->home(pool, *moving, std::move(job));
        });
    } else if (next) {
        // The next request first, so that the process works while the
        // answer goes out.
        send(std::move(next));
    } else if (kept && !ending) {
        read();  // output from an idle process means it is out of step
    }
    deliver(done->done, std::move(answer.result));
    if (!next && !moving && (!kept || ending)) out_of_step();  // the slot's thread ends the process
}

// A one-shot spare answered its call: the channel lets go of it at once.
// The slot's thread sees it exit and starts the next. It is told at once
// when it has no pidfd to watch, or has stopped watching it (it saw the
// process exit first, or killed it); else it is nudged should the process
// still be there a moment later, so that one that lingers is told apart
// within the learn window as ever.
void WarmChannel::spent(std::unique_ptr<Job> done, CallResult result) {
    {
        std::lock_guard<PoolMutex> lock(pool_.mutex);
        busy = false;
        if (Slot* s = slot) {
            slot = nullptr;
            s->channel.reset();  // `this` lives on in the handler that runs
            s->spent = true;
            if (!s->sees_exit || s->exit_seen || closing_ || verdict.load() >= 0)
                s->wake();
            else
                s->nudge_after(kExitGrace);
        }
    }
    shut();
    deliver(done->done, std::move(result));
}

// Under the pool's lock: the queued call this home serves next. Its own
// executor's calls, and those of executors without a process of their own,
// in the order they came; calls of other homes are left to them. A home
// with more than one process gives one to an executor that has none and
// waits (`move`), so that each executor comes to read its own processes.
std::unique_ptr<Job> WarmChannel::take_queued(bool& move) {
    auto& queue = pool_.queue;
    if (queue.empty()) return nullptr;
    auto homes = [this](const asio::any_io_executor& io) {  // processes homed at `io`
        std::size_t n = 0;
        for (const auto& s : pool_.slots) n += s->channel && s->channel->home() == io ? 1 : 0;
        return n;
    };
    auto homed = [&homes](const asio::any_io_executor& io) { return homes(io) != 0; };
    const std::size_t here = homes(home_);
    auto take = [&](std::deque<std::unique_ptr<Job>>::iterator it) {
        std::unique_ptr<Job> job = std::move(*it);
        queue.erase(it);
        pool_.queue_changed();
        return job;
    };
    if (here > 1)
        for (auto it = queue.begin(); it != queue.end(); ++it)
            if ((*it)->io && !homed((*it)->io)) {
                move = true;
                return take(it);
            }
    for (auto it = queue.begin(); it != queue.end(); ++it)
        if (!(*it)->io || (*it)->io == home_ || !homed((*it)->io)) return take(it);
    return nullptr;
}

// Output, or its end, while no call runs: the process can no longer be
// trusted with one. The slot's thread ends it.
void WarmChannel::out_of_step() {
    {
        std::lock_guard<PoolMutex> lock(pool_.mutex);
        if (slot && !busy) {
            slot->doomed = true;
            slot->warm = false;
            slot->wake();
            Slot* s = slot;
            slot = nullptr;
            s->channel.reset();  // `this` lives on in the handler that runs
        }
    }
    shut();
}

void WarmChannel::finish(Exchange outcome, std::string line, std::string rest) {
    const int v = verdict.load();
    if (v >= 0 && outcome != Exchange::Answered) outcome = static_cast<Exchange>(v);
    hand_back(std::move(job_), std::unique_ptr<Handback>(new Handback{outcome, std::move(line), std::move(rest)}));
}

// The call goes to the slot's thread, which settles it with its process;
// the channel lets go of the process first, so that the thread alone reads
// it. `back` is null for a call whose request was not all written.
void WarmChannel::hand_back(std::unique_ptr<Job> job, std::unique_ptr<Handback> back) {
    const bool started = back || job->written > 0;
    {
        std::lock_guard<PoolMutex> lock(pool_.mutex);
        busy = false;
        Slot* s = slot;
        slot = nullptr;
        if (s) {
            s->channel.reset();
            if (!pool_.stopped) {
                job->handback = std::move(back);
                s->pending = std::move(job);
                s->wake();
            }
        }
    }
    shut();
    // Stopped: the slot's thread has ended the process, or is ending it.
    if (job)
        deliver(job->done,
                failure(503, kIdStopped, started ? impl_->stopped_text(pool_.function) : impl_->stopped_text()));
}

void WarmChannel::shut() {
    if (shut_) return;
    shut_ = true;
    boost::system::error_code ignored;
    out_.close(ignored);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    buffer_.clear();
    buffer_.shrink_to_fit();
}

// Under the slot's claim, on the job's executor (which is where the call is
// made from, so that its answer is read there too).
void ComponentRuntime::Impl::home(Pool& pool, Slot& slot, std::unique_ptr<Job> job, bool once) {
    std::shared_ptr<WarmChannel> channel;
    try {
        channel = std::make_shared<WarmChannel>(shared_from_this(), pool, slot, job->io, once);
        if (!channel->open(slot.warm_stdin, slot.warm_stdout)) channel.reset();
    } catch (const std::exception&) {
        channel.reset();
    }
    {
        std::lock_guard<PoolMutex> lock(pool.mutex);
        slot.claimed = false;
        if (channel && !pool.stopped) {
            slot.channel = channel;
            slot.exit_seen = false;
            channel->busy = true;
            channel->deadline = Clock::now() + pool.limits.call_timeout;
            job->deadline = channel->deadline;
        } else {
            if (channel) channel->slot = nullptr;
            channel.reset();
            slot.pending = std::move(job);  // its thread serves it
        }
        // It watches the homed process now, or has the job. A spare's thread
        // need not be told: it looks at least once per call timeout, and at
        // the process's exit.
        if (!channel || !once) slot.wake();
    }
    if (channel) channel->send(std::move(job));
}

}  // namespace runtime
}  // namespace in_vornak
}  // namespace navo
