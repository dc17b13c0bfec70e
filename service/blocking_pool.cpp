#include "service/blocking_pool.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <system_error>

namespace qinglan::service {

BlockingPool::BlockingPool(std::string name, std::size_t most_threads, std::size_t capacity)
    : name_(name.substr(0, 15)),
      most_threads_(std::max<std::size_t>(most_threads, 1)),
      capacity_(std::max<std::size_t>(capacity, 1)) {}

void BlockingPool::grow() {
    if (idle_ >= tasks_.size() || threads_.size() >= most_threads_) {
        return;
    }
    // A new thread takes its creator's signal mask: it is made with every signal blocked.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        threads_.emplace_back([this] { serve(); });
        pthread_setname_np(threads_.back().native_handle(), name_.c_str());
    } catch (const std::system_error&) {
        // No thread to be had now: the calls queued wait for those there are.
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (threads_.empty()) {
        tasks_.clear();  // never run: their callers are answered as when the queue is full
    }
}

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

bool BlockingPool::submit(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || tasks_.size() >= capacity_) {
            return false;
        }
        tasks_.push_back(std::move(task));
        grow();
        if (tasks_.empty()) {
            return false;
        }
    }
    queued_.notify_one();
    return true;
}

std::size_t BlockingPool::waiting() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

void BlockingPool::serve() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            queued_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            --idle_;
            if (tasks_.empty()) {
                return;  // stopping, and nothing is left to answer
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Each task answers its caller on every path itself; one that throws anyway takes no
        // thread with it.
        try {
            task();
        } catch (const std::exception&) {
        }
    }
}

}  // namespace qinglan::service
