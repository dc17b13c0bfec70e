// The reads waiting for the resolver workers: a bounded queue served by a fixed set of threads,
// the service's place for what must block on a worker's pipes (named "read-queue" in
// /proc/<pid>/task/*/comm).
//
// A read that cannot start by its start-by time is answered "busy" at that time, even while
// every thread is held by a running read: a timer on the event loop watches the deadlines (a
// thread of its own without a loop). A read that finds the queue full is refused at once. So no
// read waits longer than it was promised, and neither memory nor threads grow with the number
// of clients that ask at once.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qinglan::service {

class ReadQueue {
  public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;

    // With `loop`, reads that pass their start-by time are expired on it.
    ReadQueue(std::size_t threads, std::size_t capacity, boost::asio::io_context* loop = nullptr);
    // Reads still queued get their `expire`; running ones are finished first.
    ~ReadQueue();
    ReadQueue(const ReadQueue&) = delete;
    ReadQueue& operator=(const ReadQueue&) = delete;

    // Queues `run`, which a queue thread calls once it is free, unless `start_by` passes first:
    // then `expire` is called instead (on the loop, or from the deadline thread). False, and
    // neither is called, when the queue is full.
    bool submit(Clock::time_point start_by, Task run, Task expire);

    // True while a read would be queued rather than refused.
    bool has_room() const;

    // Reads queued and not yet started.
    std::size_t waiting() const;

  private:
    struct Entry {
        Clock::time_point start_by;
        Task run;
        Task expire;
    };

    void serve();
    void watch_deadlines();
    // On the loop: the timer set for the earliest start-by time of those queued.
    void arm_deadline();
    void on_deadline(const boost::system::error_code& error);
    // Moves the entries whose start-by time has passed into `expired`; the lock is held.
    void take_expired(std::vector<Entry>& expired);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable deadlines_changed_;
    std::deque<Entry> entries_;
    bool stopping_ = false;
    boost::asio::io_context* loop_;
    std::optional<boost::asio::steady_timer> deadline_;  // on the loop only
    std::vector<std::thread> threads_;
};

}  // namespace qinglan::service
