#include "service/loop_coroutines.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include "service/log_line.h"

namespace qinglan::service {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Yield = asio::yield_context;

namespace {

// Each coroutine's stack: mapped as it is touched, so most of it costs no memory, and ended by a
// guard page, so that a stack that overflows ends the process rather than corrupting another's.
// libcurl, OpenSSL and ffmpeg's start run on it, each with a few tens of kilobytes at most.
constexpr std::size_t kStackBytes = 512 * 1024;

// The coroutine that runs on this thread now, or none: set while it runs, cleared while it is
// suspended, so that a handler that the loop runs meanwhile is never taken for it.
thread_local Yield* running_coroutine = nullptr;

// Suspends the coroutine that runs now for the length of `wait`, which is given the coroutine's
// yield context and returns when the coroutine is resumed.
template <typename Wait>
auto suspended(Wait&& wait) {
    Yield* self = std::exchange(running_coroutine, nullptr);
    struct Back {
        Yield* self;
        ~Back() { running_coroutine = self; }
    } const back{self};
    return wait(*self);
}

std::optional<std::chrono::milliseconds> time_left(std::optional<Clock::time_point> deadline) {
    if (!deadline) {
        return std::nullopt;
    }
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()));
}

// One round of waiting, in a coroutine, until one of `entries` may be ready or `time` passes: each
// descriptor is watched through the loop's own reactor for as long as the round lasts, and the
// round ends once every watch has ended, so that none outlives what it watches.
class ReadinessRound {
  public:
    ReadinessRound(const asio::any_io_executor& executor, const pollfd* entries, nfds_t count,
                   std::optional<std::chrono::milliseconds> time)
        : timer_(executor) {
        for (nfds_t index = 0; index < count; ++index) {
            add_watch(executor, entries[index]);
        }
        if (time) {
            timer_.expires_after(*time);
        }
        timed_ = time.has_value();
    }
    ReadinessRound(const ReadinessRound&) = delete;
    ReadinessRound& operator=(const ReadinessRound&) = delete;

    ~ReadinessRound() {
        for (Watched& watched : watched_) {
            watched.descriptor->release();  // the descriptor stays its owner's
        }
    }

    // False when a descriptor could not be watched (the reactor refused it): the caller looks again
    // after a short pause instead.
    bool watchable() const { return watchable_; }

    void run(Yield& yield) {
        asio::async_initiate<Yield, void()>(
            [this](auto handler) {
                auto resume = std::make_shared<decltype(handler)>(std::move(handler));
                auto ended = [this, resume](const boost::system::error_code&) {
                    end_others();
                    if (--open_ == 0) {
                        auto executor = asio::get_associated_executor(*resume);
                        asio::post(executor, [resume] { (*resume)(); });
                    }
                };
                for (Watched& watched : watched_) {
                    for (const asio::posix::descriptor_base::wait_type type :
                         waits_for(watched.events)) {
                        ++open_;
                        watched.descriptor->async_wait(type, ended);
                    }
                }
                if (timed_) {
                    ++open_;
                    timer_.async_wait(ended);
                }
                if (open_ == 0) {
                    auto executor = asio::get_associated_executor(*resume);
                    asio::post(executor, [resume] { (*resume)(); });
                }
            },
            yield);
    }

  private:
    struct Watched {
        std::unique_ptr<asio::posix::stream_descriptor> descriptor;
        short events;
    };

    void add_watch(const asio::any_io_executor& executor, const pollfd& entry) {
        if (entry.fd < 0) {
            return;
        }
        auto descriptor = std::make_unique<asio::posix::stream_descriptor>(executor);
        boost::system::error_code error;
        descriptor->assign(entry.fd, error);
        if (error) {
            watchable_ = false;
            return;
        }
        watched_.push_back({std::move(descriptor), entry.events});
    }

    static std::vector<asio::posix::descriptor_base::wait_type> waits_for(short events) {
        std::vector<asio::posix::descriptor_base::wait_type> waits;
        if ((events & (POLLIN | POLLPRI)) != 0) {
            waits.push_back(asio::posix::descriptor_base::wait_read);
        }
        if ((events & POLLOUT) != 0) {
            waits.push_back(asio::posix::descriptor_base::wait_write);
        }
        if (waits.empty()) {
            waits.push_back(asio::posix::descriptor_base::wait_error);
        }
        return waits;
    }

    void end_others() {
        if (ending_) {
            return;
        }
        ending_ = true;
        for (Watched& watched : watched_) {
            boost::system::error_code ignored;
            watched.descriptor->cancel(ignored);
        }
        timer_.cancel();
    }

    asio::steady_timer timer_;
    bool timed_ = false;
    std::vector<Watched> watched_;
    bool watchable_ = true;
    bool ending_ = false;
    std::size_t open_ = 0;
};

void pause_in_coroutine(std::chrono::milliseconds time) {
    suspended([&](Yield& yield) {
        asio::steady_timer timer(yield.get_executor(), time);
        boost::system::error_code ignored;
        timer.async_wait(yield[ignored]);
    });
}

int wait_in_coroutine(pollfd* entries, nfds_t count, int timeout_ms) {
    const std::optional<Clock::time_point> deadline =
        timeout_ms < 0 ? std::nullopt
                       : std::optional(Clock::now() + std::chrono::milliseconds(timeout_ms));
    for (;;) {
        const int ready = poll(entries, count, 0);
        const std::optional<std::chrono::milliseconds> left = time_left(deadline);
        if (ready != 0 || (left && left->count() == 0)) {
            return ready;
        }
        const bool watched = suspended([&](Yield& yield) {
            ReadinessRound round(yield.get_executor(), entries, count, left);
            if (!round.watchable()) {
                return false;
            }
            round.run(yield);
            return true;
        });
        if (!watched) {
            // A descriptor that the reactor would not take (one it watches already): looked at
            // again shortly, as often as a relay looks whether its client has gone.
            pause_in_coroutine(std::min(left.value_or(std::chrono::milliseconds(10)),
                                        std::chrono::milliseconds(10)));
        }
    }
}

}  // namespace

void run_on_loop(asio::io_context& loop, std::function<void()> body) {
    asio::spawn(
        loop, std::allocator_arg, boost::context::protected_fixedsize_stack(kStackBytes),
        [body = std::move(body)](Yield yield) {
            running_coroutine = &yield;
            try {
                body();
            } catch (const boost::context::detail::forced_unwind&) {
                throw;  // the loop ends with the coroutine suspended: its stack is unwound
            } catch (const std::exception& error) {
                write_log_line(utc_now() + " coroutine-failed why=" + log_text(error.what()));
            } catch (...) {
                write_log_line(utc_now() + " coroutine-failed");
            }
            running_coroutine = nullptr;
        },
        asio::detached);
}

bool in_loop_coroutine() {
    return running_coroutine != nullptr;
}

int wait_ready(pollfd* entries, nfds_t count, int timeout_ms) {
    if (!in_loop_coroutine()) {
        return poll(entries, count, timeout_ms);
    }
    return wait_in_coroutine(entries, count, timeout_ms);
}

void pause_for(std::chrono::milliseconds time) {
    if (in_loop_coroutine()) {
        pause_in_coroutine(time);
    } else {
        std::this_thread::sleep_for(time);
    }
}

struct OneShot::State {
    std::mutex mutex;
    std::condition_variable marked;
    bool done = false;
    // The timers of the coroutines that wait, cancelled on their loop when it is done.
    std::vector<std::shared_ptr<asio::steady_timer>> waiting;
};

OneShot::OneShot() : state_(std::make_shared<State>()) {}

OneShot::~OneShot() = default;

void OneShot::mark_done() {
    std::vector<std::shared_ptr<asio::steady_timer>> to_wake;
    {
        std::lock_guard lock(state_->mutex);
        state_->done = true;
        to_wake = std::move(state_->waiting);
    }
    state_->marked.notify_all();
    for (std::shared_ptr<asio::steady_timer>& timer : to_wake) {
        asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
}

bool OneShot::done() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

bool OneShot::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (!in_loop_coroutine()) {
        return state_->marked.wait_for(lock, timeout, [this] { return state_->done; });
    }
    if (state_->done) {
        return true;
    }
    const std::shared_ptr<State> state = state_;
    return suspended([&](Yield& yield) {
        auto timer = std::make_shared<asio::steady_timer>(yield.get_executor(), timeout);
        state->waiting.push_back(timer);
        lock.unlock();
        boost::system::error_code ignored;
        timer->async_wait(yield[ignored]);
        lock.lock();
        std::erase(state->waiting, timer);
        return state->done;
    });
}

}  // namespace qinglan::service
