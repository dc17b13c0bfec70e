/*
 * Implements the bounded queue. submit appends an entry under mutex_ and wakes one serve thread.
 * Each serve thread first moves out the entries whose start-by time has passed, then takes the
 * entry at the front. Expiry is also driven either by a timer on the loop (arm_deadline and
 * on_deadline) or by the watch_deadlines thread. All access to entries_ happens under mutex_,
 * while run and expire are always called with the lock released. The destructor sets stopping_,
 * takes what is left, joins every thread and then expires the leftovers.
 */
#include "service/resolve/read_queue.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/post.hpp>

namespace qinglan::service {

// Both numbers are raised to at least 1: a capacity of 0 would refuse every read, and 0 threads
// would serve none.
ReadQueue::ReadQueue(std::size_t threads, std::size_t capacity, boost::asio::io_context* loop)
    : capacity_(std::max<std::size_t>(capacity, 1)), loop_(loop) {
    if (loop_ != nullptr) {
        deadline_.emplace(*loop_);
    } else {
        // The deadline thread exists only without a loop. It sits first in threads_, so the
        // destructor joins it along with the queue threads.
        threads_.emplace_back([this] { watch_deadlines(); });
        pthread_setname_np(threads_.back().native_handle(), "read-deadlines");
    }
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
        threads_.emplace_back([this] { serve(); });
        pthread_setname_np(threads_.back().native_handle(), "read-queue");
    }
}

// Runs on the loop alone, since deadline_ is touched only there. It scans every entry, because the
// deque is in submission order rather than start-by order.
void ReadQueue::arm_deadline() {
    std::optional<Clock::time_point> earliest;
    {
        std::lock_guard lock(mutex_);
        for (const Entry& entry : entries_) {
            earliest = earliest ? std::min(*earliest, entry.start_by) : entry.start_by;
        }
    }
    if (!earliest) {
        // Nothing waits: no timer keeps the loop running.
        deadline_->cancel();
        return;
    }
    // expires_at cancels any pending wait, so an earlier handler gets an error and on_deadline
    // returns without acting.
    deadline_->expires_at(*earliest);
    deadline_->async_wait([this](const boost::system::error_code& error) { on_deadline(error); });
}

void ReadQueue::on_deadline(const boost::system::error_code& error) {
    if (error) {
        return;  // set again since, or ended
    }
    std::vector<Entry> expired;
    {
        std::lock_guard lock(mutex_);
        take_expired(expired);
    }
    // expire runs outside the lock, so it may call submit or has_room without deadlocking.
    for (Entry& late : expired) {
        late.expire();
    }
    // The timer is armed again for whatever is still queued, or cancelled when nothing is.
    arm_deadline();
}

ReadQueue::~ReadQueue() {
    // stopping_ is set under the lock, so each serve thread returns at its next wake-up, while a
    // read already running finishes before join returns. Swapping entries_ out keeps any thread
    // from starting them; they are expired only after every thread has been joined.
    std::deque<Entry> left;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        left.swap(entries_);
    }
    queued_.notify_all();
    deadlines_changed_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
    for (Entry& entry : left) {
        entry.expire();
    }
}

// The capacity counts only queued entries, so reads that are running do not take up room.
bool ReadQueue::submit(Clock::time_point start_by, Task run, Task expire) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || entries_.size() >= capacity_) {
            return false;
        }
        entries_.push_back({start_by, std::move(run), std::move(expire)});
    }
    queued_.notify_one();
    if (loop_ != nullptr) {
        // The timer is re-armed through post, because deadline_ may be used only on the loop's
        // thread.
        boost::asio::post(*loop_, [this] { arm_deadline(); });
    } else {
        deadlines_changed_.notify_one();
    }
    return true;
}

bool ReadQueue::has_room() const {
    std::lock_guard lock(mutex_);
    return !stopping_ && entries_.size() < capacity_;
}

std::size_t ReadQueue::waiting() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void ReadQueue::take_expired(std::vector<Entry>& expired) {
    const Clock::time_point now = Clock::now();
    // stable_partition keeps the on-time entries at the front, in their order. For example,
    // start-by times of now+1, now−1 and now+2 keep now+1 and now+2 and expire now−1. A start-by
    // time equal to now counts as late.
    const auto late = std::stable_partition(entries_.begin(), entries_.end(),
                                            [now](const Entry& e) { return e.start_by > now; });
    std::move(late, entries_.end(), std::back_inserter(expired));
    entries_.erase(late, entries_.end());
}

void ReadQueue::serve() {
    for (;;) {
        Entry entry;
        std::vector<Entry> expired;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [this] { return stopping_ || !entries_.empty(); });
            if (stopping_) {
                return;
            }
            // A read whose time has passed is never started late, even when the deadline
            // thread has not come round to it yet.
            take_expired(expired);
            // After the expired entries are taken, the queue may be empty. Then entry.run stays
            // empty, and this pass only runs the expires.
            if (!entries_.empty()) {
                entry = std::move(entries_.front());
                entries_.pop_front();
            }
            if (entries_.empty() && loop_ != nullptr) {
                // The deadline timer need not keep the loop running; it looks again there.
                boost::asio::post(*loop_, [this] { arm_deadline(); });
            }
        }
        for (Entry& late : expired) {
            late.expire();
        }
        if (entry.run) {
            entry.run();
        }
    }
}

// The lock is held throughout except inside wait and wait_until and while expire runs.
void ReadQueue::watch_deadlines() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (entries_.empty()) {
            deadlines_changed_.wait(lock);
            continue;
        }
        // A copy: the entry may be gone by the time the wait ends.
        const Clock::time_point earliest =
            std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
                return a.start_by < b.start_by;
            })->start_by;
        // no_timeout means a submit, the destructor or a spurious wake-up, so the earliest time is
        // computed again. Only a real timeout moves entries out.
        if (deadlines_changed_.wait_until(lock, earliest) == std::cv_status::no_timeout) {
            continue;
        }
        std::vector<Entry> expired;
        take_expired(expired);
        lock.unlock();
        for (Entry& late : expired) {
            late.expire();
        }
        lock.lock();
    }
}

}  // namespace qinglan::service
