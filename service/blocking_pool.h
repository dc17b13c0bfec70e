// A named, bounded place for calls that block, so that the event loop never makes them itself:
// at most a fixed number of threads, started as calls first need them (named in
// /proc/<pid>/task/*/comm, so that a reader of the process sees what each is for; every signal
// blocked, so that none of their calls is interrupted), and a queue of fixed length. A call that
// finds the queue full is refused at once, and its caller answers as it would if what the call
// reaches were gone: neither threads nor memory grow with the number of clients that ask at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qinglan::service {

class BlockingPool {
  public:
    using Task = std::function<void()>;

    // `name`: at most 15 bytes, the kernel's limit for a thread's name.
    BlockingPool(std::string name, std::size_t most_threads, std::size_t capacity);
    // Calls still queued are run before the threads end: their callers wait for an answer.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `task` for a free thread; false, and it is not run, when the queue is full.
    bool submit(Task task);

    // Calls queued and not yet started.
    std::size_t waiting() const;

  private:
    void serve();
    // One more thread, when every one is busy and there may be more; under the lock.
    void grow();

    const std::string name_;
    const std::size_t most_threads_;
    const std::size_t capacity_;
    std::size_t idle_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace qinglan::service
