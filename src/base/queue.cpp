/*
 * Runs jobs off the caller's thread: SerialQueue has one thread taking jobs in order from a deque,
 * WorkerPool shares one deque among several threads, and MainThread hands jobs to an installed
 * poster or runs them inline. Each queue's destructor sets stopping under the lock, wakes every
 * waiter and joins, and the threads keep taking jobs until the deque is empty, so queued work
 * finishes first.
 */
#include "base/queue.hpp"

#include <future>

namespace larkspin {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] { loop(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SerialQueue::async(Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void SerialQueue::drain() {
    std::unique_lock lock(mutex_);
    // Waits until no job is queued and none is running; running_ covers the job that was popped
    // and is executing outside the lock.
    idle_.wait(lock, [this] { return jobs_.empty() && !running_; });
}

void SerialQueue::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return; // stopping, and nothing left to do
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = true;
        // The lock is released while the job runs so others can queue jobs, the job itself
        // included.
        lock.unlock();
        job();
        lock.lock();
        running_ = false;
        if (jobs_.empty()) idle_.notify_all();
    }
}

WorkerPool::WorkerPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] {
            std::unique_lock lock(mutex_);
            for (;;) {
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                Job job = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                job();
                lock.lock();
            }
        });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkerPool::async(Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

namespace MainThread {

namespace {
std::mutex posterLock;
std::function<void(Job)> poster; // guarded by posterLock
std::thread::id mainId;          // written once by install, before other threads post
} // namespace

void install(std::function<void(Job)> p) {
    std::lock_guard lock(posterLock);
    poster = std::move(p);
    mainId = std::this_thread::get_id();
}

bool isMain() {
    std::lock_guard lock(posterLock);
    // Before install, every thread counts as main, which makes sync run jobs inline.
    return !poster || std::this_thread::get_id() == mainId;
}

void post(Job job) {
    std::function<void(Job)> p;
    {
        std::lock_guard lock(posterLock);
        p = poster;
    }
    if (p)
        p(std::move(job));
    else
        job();
}

void sync(const Job& job) {
    if (isMain()) {
        job();
        return;
    }
    std::promise<void> done;
    post([&] {
        job();
        done.set_value();
    });
    // The posted job captures done and job by reference, so this frame must wait until it has run.
    done.get_future().wait();
}

} // namespace MainThread
} // namespace larkspin
