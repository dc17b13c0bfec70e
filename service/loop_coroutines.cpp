#include "service/loop_coroutines.h"

#include <sys/epoll.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include "service/log_line.h"
#include "service/unique_fd.h"

namespace qinglan::service {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Yield = asio::yield_context;

namespace {

// Each coroutine's stack: mapped as it is touched, so most of it costs no memory, and ended by a
// guard page, so that a stack that overflows ends the process rather than corrupting another's.
// libcurl, OpenSSL and ffmpeg's start run on it, each with a few tens of kilobytes at most.
constexpr std::size_t kStackBytes = 512 * 1024;

// How long a coroutine may run before it lets the others have the loop: one that never has to
// wait (a relay whose site and client are both quick) would otherwise hold the loop's thread for
// a whole file, and every other relay, read and check with it.
constexpr std::chrono::microseconds kLongestTurn{2000};

// A coroutine of run_on_loop's, as its waits see it.
struct Coroutine {
    Yield* yield;
    std::function<void()> on_resume;  // what it sets again each time it is resumed
    Clock::time_point turn_began;     // when it was last started or resumed
};

// The coroutine that runs on this thread now, or none: set while it runs, cleared while it is
// suspended, so that a handler that the loop runs meanwhile is never taken for it.
thread_local Coroutine* running_coroutine = nullptr;

// Suspends the coroutine that runs now for the length of `wait`, which is given the coroutine's
// yield context and returns when the coroutine is resumed.
template <typename Wait>
auto suspended(Wait&& wait) {
    Coroutine* self = std::exchange(running_coroutine, nullptr);
    struct Back {
        Coroutine* self;
        ~Back() {
            running_coroutine = self;
            self->turn_began = Clock::now();
            if (self->on_resume) {
                self->on_resume();
            }
        }
    } const back{self};
    return wait(*self->yield);
}

std::optional<std::chrono::milliseconds> time_left(std::optional<Clock::time_point> deadline) {
    if (!deadline) {
        return std::nullopt;
    }
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()));
}

// One round of waiting, in a coroutine, until one of `entries` may be ready or `time` passes.
// The entries go into an epoll set of the round's own, with poll's events (level-triggered, a
// peer's half-close included), and the loop waits for that set to become readable: so any
// descriptor can be waited for, one that the loop watches already too, exactly as poll would.
class ReadinessRound {
  public:
    ReadinessRound(const asio::any_io_executor& executor, const pollfd* entries, nfds_t count,
                   std::optional<std::chrono::milliseconds> time)
        : set_(epoll_create1(EPOLL_CLOEXEC)), watched_(executor), timer_(executor), time_(time) {
        watchable_ = set_.valid();
        for (nfds_t index = 0; watchable_ && index < count; ++index) {
            watchable_ = add(entries[index]);
        }
        boost::system::error_code error;
        if (watchable_) {
            watched_.assign(set_.get(), error);
            watchable_ = !error;
        }
    }
    ReadinessRound(const ReadinessRound&) = delete;
    ReadinessRound& operator=(const ReadinessRound&) = delete;

    ~ReadinessRound() {
        if (watched_.is_open()) {
            watched_.release();  // the set is closed by its own owner
        }
    }

    // False when an entry could not be watched (a regular file, say): the caller looks again
    // after a short pause instead.
    bool watchable() const { return watchable_; }

    // Until the set is readable or the time has passed; the other wait is cancelled and has
    // ended too when this returns.
    void run(Yield& yield) {
        boost::system::error_code ignored;
        if (!time_) {
            watched_.async_wait(asio::posix::descriptor_base::wait_read, yield[ignored]);
            return;
        }
        timer_.expires_after(*time_);
        asio::experimental::make_parallel_group(
            watched_.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred),
            timer_.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), yield[ignored]);
    }

  private:
    bool add(const pollfd& entry) {
        if (entry.fd < 0) {
            return true;  // poll ignores it too
        }
        epoll_event event{};
        event.events = static_cast<std::uint32_t>(entry.events & (POLLIN | POLLOUT | POLLPRI)) |
                       ((entry.events & POLLRDHUP) != 0 ? EPOLLRDHUP : 0u);
        event.data.fd = entry.fd;
        return epoll_ctl(set_.get(), EPOLL_CTL_ADD, entry.fd, &event) == 0 || errno == EEXIST;
    }

    UniqueFd set_;
    asio::posix::stream_descriptor watched_;
    asio::steady_timer timer_;
    std::optional<std::chrono::milliseconds> time_;
    bool watchable_ = true;
};

void pause_in_coroutine(std::chrono::milliseconds time) {
    suspended([&](Yield& yield) {
        asio::steady_timer timer(yield.get_executor(), time);
        boost::system::error_code ignored;
        timer.async_wait(yield[ignored]);
    });
}

// Lets the loop run what waits for it, and then goes on.
void give_up_turn() {
    suspended([](Yield& yield) { asio::post(yield); });
}

int wait_in_coroutine(pollfd* entries, nfds_t count, int timeout_ms) {
    const std::optional<Clock::time_point> deadline =
        timeout_ms < 0 ? std::nullopt
                       : std::optional(Clock::now() + std::chrono::milliseconds(timeout_ms));
    for (;;) {
        const int ready = poll(entries, count, 0);
        const std::optional<std::chrono::milliseconds> left = time_left(deadline);
        if (ready != 0 || (left && left->count() == 0)) {
            if (Clock::now() - running_coroutine->turn_began < kLongestTurn) {
                return ready;
            }
            give_up_turn();
            continue;  // and looks again, as what it waits for may have changed meanwhile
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
            // A descriptor that epoll would not take: looked at again shortly.
            pause_in_coroutine(std::min(left.value_or(std::chrono::milliseconds(10)),
                                        std::chrono::milliseconds(10)));
        }
    }
}

}  // namespace

void run_on_loop(asio::io_context& loop, std::function<void()> body) {
    // Started from a handler of its own, never inside its caller: a coroutine that started
    // another would otherwise be left, when the new one first waits, as if it were none.
    asio::post(loop, [&loop, body = std::move(body)]() mutable {
        asio::spawn(
            loop, std::allocator_arg, boost::context::protected_fixedsize_stack(kStackBytes),
            [body = std::move(body)](Yield yield) {
                Coroutine self{&yield, {}, Clock::now()};
                running_coroutine = &self;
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
    });
}

void run_apart(asio::io_context* loop, std::function<void()> body) {
    if (loop != nullptr) {
        run_on_loop(*loop, std::move(body));
    } else {
        std::thread(std::move(body)).detach();
    }
}

void run_loop_until(asio::io_context& loop, const std::function<bool()>& done) {
    loop.restart();
    while (!done() && loop.run_one() > 0) {
    }
}

bool in_loop_coroutine() {
    return running_coroutine != nullptr;
}

void on_each_resume(std::function<void()> restore) {
    if (running_coroutine != nullptr) {
        running_coroutine->on_resume = std::move(restore);
    }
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

void SharedCondition::notify_all() {
    threads_.notify_all();
    std::lock_guard lock(coroutines_mutex_);
    for (const std::shared_ptr<OneShot>& woken : coroutines_) {
        woken->mark_done();
    }
}

std::shared_ptr<OneShot> SharedCondition::add_coroutine() {
    auto woken = std::make_shared<OneShot>();
    std::lock_guard lock(coroutines_mutex_);
    coroutines_.push_back(woken);
    return woken;
}

void SharedCondition::remove_coroutine(const std::shared_ptr<OneShot>& woken) {
    std::lock_guard lock(coroutines_mutex_);
    std::erase(coroutines_, woken);
}

}  // namespace qinglan::service
