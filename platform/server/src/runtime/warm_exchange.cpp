// A warm call exchanged on the caller's executor: the request is written
// into the process's stdin at once and the answer read from its stdout as
// an Asio stream descriptor there, so the call completes on the thread that
// answers the client, with no hand-off to the slot's thread. Whatever is not
// a clean answer goes back to the slot's thread, which owns the process.
#include "runtime/runtime_impl.hpp"

#include "runtime/line_protocol.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>

#include <fcntl.h>

namespace navo {
namespace in_vornak {
namespace runtime {

namespace asio = boost::asio;

namespace {

class WarmExchange : public std::enable_shared_from_this<WarmExchange> {
public:
    WarmExchange(std::shared_ptr<ComponentRuntime::Impl> impl, Pool& pool, Slot& slot, std::shared_ptr<Lent> lent,
                 const asio::any_io_executor& io)
        : impl_(std::move(impl)), pool_(pool), slot_(slot), lent_(std::move(lent)), out_(io) {}

    // Takes the job and reads the answer from `stdout_fd` (its own
    // descriptor), or leaves both untouched and says no.
    bool start(std::unique_ptr<Job>& job, int stdout_fd) {
        boost::system::error_code ec;
        out_.assign(stdout_fd, ec);
        if (ec) return false;
        job_ = std::move(job);
        try {
            read();
        } catch (...) {
            job = std::move(job_);
            out_.release();
            return false;
        }
        return true;
    }

    void cancel() {
        boost::system::error_code ignored;
        out_.cancel(ignored);
    }

private:
    void read() {
        asio::async_read_until(out_, asio::dynamic_buffer(buffer_, impl_->options.max_response_bytes), '\n',
                               [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                   self->on_read(ec, n);
                               });
    }

    void on_read(const boost::system::error_code& ec, std::size_t n) {
        if (!ec) {
            std::string line = buffer_.substr(0, n - 1);
            buffer_.erase(0, n);
            if (blank(line)) return read();
            return finish(Exchange::Answered, std::move(line));
        }
        Exchange outcome = ec == asio::error::not_found ? Exchange::TooLong
                           : buffer_.empty()            ? Exchange::Closed
                                                        : Exchange::ClosedMidAnswer;
        const int verdict = lent_->verdict.load();
        if (verdict >= 0) outcome = static_cast<Exchange>(verdict);
        finish(outcome, {});
    }

    void finish(Exchange outcome, std::string line) {
        boost::system::error_code ignored;
        out_.close(ignored);
        impl_->give_back(pool_, slot_, std::move(job_), outcome, std::move(line), std::move(buffer_));
    }

    std::shared_ptr<ComponentRuntime::Impl> impl_;
    Pool& pool_;
    Slot& slot_;
    std::shared_ptr<Lent> lent_;
    std::unique_ptr<Job> job_;
    asio::posix::stream_descriptor out_;
    std::string buffer_;
};

}  // namespace

// Runs under the slot's claim, which keeps its thread from ending the
// process (and closing the descriptors used here) until the claim is given
// back: then the exchange is set up, or the job is the slot's.
void ComponentRuntime::Impl::lend(Pool& pool, Slot& slot, std::shared_ptr<Lent> lent, std::unique_ptr<Job> job) {
    // The slot's thread must stop watching stdout and start watching the
    // deadline.
    slot.wake();
    // The whole request in one write, from this thread; anything less (a
    // full pipe, a process gone) is left to the slot's thread.
    write_now(slot.warm_stdin, *job);
    const bool sent = job->written == job->request.size();
    const int out = sent ? ::fcntl(slot.warm_stdout, F_DUPFD_CLOEXEC, 3) : -1;
    if (out >= 0) {
        bool started = false;
        std::function<void()> cancel;
        try {
            const asio::any_io_executor io = job->io;
            auto exchange = std::make_shared<WarmExchange>(shared_from_this(), pool, slot, lent, io);
            cancel = [io, weak = std::weak_ptr<WarmExchange>(exchange)] {
                asio::post(io, [weak] {
                    if (auto x = weak.lock()) x->cancel();
                });
            };
            started = exchange->start(job, out);  // owns `out` once started
        } catch (const std::exception&) {
        }
        if (started) {
            std::lock_guard<std::mutex> lock(pool.mutex);
            lent->cancel.swap(cancel);
            slot.claimed = false;
            // A stop or a deadline may have come meanwhile: the slot's
            // thread looks again, and can now end the exchange.
            slot.wake();
            return;
        }
        ::close(out);
    }
    job->deadline = lent->deadline;
    std::lock_guard<std::mutex> lock(pool.mutex);
    slot.lent.reset();
    slot.claimed = false;
    slot.pending = std::move(job);
    slot.wake();  // it finishes the exchange
}

void ComponentRuntime::Impl::give_back(Pool& pool, Slot& slot, std::unique_ptr<Job> job, Exchange outcome,
                                       std::string line, std::string rest) {
    if (outcome == Exchange::Answered && blank(rest)) {
        Answer answer = take_answer(line);
        if (answer.problem.empty()) {
            {
                std::lock_guard<std::mutex> lock(pool.mutex);
                slot.lent.reset();
                if (!pool.stopped && !pool.queue.empty()) {
                    slot.pending = std::move(pool.queue.front());
                    pool.queue.pop_front();
                    pool.queue_changed();
                } else if (!pool.stopped) {
                    slot.become_idle();
                    slot.warm = pool.mode.load() == Mode::Warm;
                }
                slot.wake();  // it watches stdout again, or has a job
            }
            deliver(job->done, std::move(answer.result));
            return;
        }
    }
    bool stopped;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        slot.lent.reset();
        stopped = pool.stopped;
        if (!stopped) {
            job->handback.reset(new Handback{outcome, std::move(line), std::move(rest)});
            slot.pending = std::move(job);
            slot.wake();
            return;
        }
    }
    // The slot's thread has ended the process and gone.
    deliver(job->done, failure(503, kIdStopped, stopped_text(pool.function)));
}

}  // namespace runtime
}  // namespace in_vornak
}  // namespace navo
