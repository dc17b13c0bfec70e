// Work that waits, without a thread of its own: code written as a sequence of steps that wait (a
// relay, a connection of the fetcher's, a worker's start) runs as a coroutine on the service's
// event loop (run_on_loop), and each of its waits (wait_ready, pause_for, OneShot::wait_for)
// suspends that coroutine and lets the loop serve everything else meanwhile. The same calls block
// the calling thread when they are made outside such a coroutine (on a pool's thread, in a test),
// so the code that waits need not know where it runs.
//
// Stackful coroutines (Asio's spawn over Boost.Context) rather than C++20's: the relays and the
// fetcher wait deep inside libcurl's and OpenSSL's callbacks and their own loops, whose stacks a
// stackless coroutine could not keep. A coroutine must not wait while it holds a mutex that
// another coroutine may take: they all run on the loop's one thread.
#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace qinglan::service {

// Starts `body` as a coroutine on `loop`, which runs it when it next runs handlers. An exception
// that leaves `body` ends the coroutine alone: it is written to the log.
void run_on_loop(boost::asio::io_context& loop, std::function<void()> body);

// run_on_loop on `loop`, or, without one, on a thread of its own (detached): for what serves
// the service on its loop, and a test without one on threads.
void run_apart(boost::asio::io_context* loop, std::function<void()> body);

// Runs `loop` on the caller's thread until `done()` or until it has nothing left to run: how an
// owner's end waits for its coroutines once nothing else runs the loop.
void run_loop_until(boost::asio::io_context& loop, const std::function<bool()>& done);

// Whether the caller runs in a coroutine of run_on_loop's (and may suspend).
bool in_loop_coroutine();

// For the coroutine that runs now (none outside one): `restore` is called each time it resumes
// after a wait, to set again what it keeps in thread-local variables, which the loop's other
// coroutines set as they run meanwhile.
void on_each_resume(std::function<void()> restore);

// poll(2) for the caller, however it runs: the entries' revents are set, and the result is the
// number of entries ready, 0 when `timeout_ms` passed first (a negative one: no limit), -1 on an
// error. In a coroutine the loop serves others meanwhile.
int wait_ready(pollfd* entries, nfds_t count, int timeout_ms);

// Waits `time` (a coroutine lets the loop serve others meanwhile).
void pause_for(std::chrono::milliseconds time);

// Something that one side, on any thread, marks done once, and that others wait for with a time
// limit, each as it runs: a thread blocks, a coroutine is suspended until the mark or the time
// limit. The way back from a pool's thread to a coroutine that waits for its call.
class OneShot {
  public:
    OneShot();
    ~OneShot();
    OneShot(const OneShot&) = delete;
    OneShot& operator=(const OneShot&) = delete;

    void mark_done();
    bool done() const;
    // True once it is done; false when `timeout` passed first.
    bool wait_for(std::chrono::milliseconds timeout);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// A condition variable for waiters on threads and in coroutines alike: a coroutine's wait
// suspends it (OneShot), a thread's blocks it.
class SharedCondition {
  public:
    // With `lock` held, as std::condition_variable::wait_for: true once `satisfied()`, false when
    // `time` passed first.
    template <typename Satisfied>
    bool wait_for(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds time,
                  Satisfied satisfied) {
        if (!in_loop_coroutine()) {
            return threads_.wait_for(lock, time, satisfied);
        }
        const auto until = std::chrono::steady_clock::now() + time;
        while (!satisfied()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            const std::shared_ptr<OneShot> woken = add_coroutine();
            lock.unlock();
            woken->wait_for(left);
            lock.lock();
            remove_coroutine(woken);
        }
        return true;
    }

    void notify_all();

  private:
    std::shared_ptr<OneShot> add_coroutine();
    void remove_coroutine(const std::shared_ptr<OneShot>& woken);

    std::condition_variable threads_;
    std::mutex coroutines_mutex_;
    std::vector<std::shared_ptr<OneShot>> coroutines_;
};

}  // namespace qinglan::service
