// Work queues. A SerialQueue runs its jobs one after another on its own thread, in the order they were
// submitted. MainThread is the one thread that touches the window and delivers replies; the host that
// owns the main loop tells it how to post work there.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace larkspin {

using Job = std::function<void()>;

class SerialQueue {
  public:
    explicit SerialQueue(std::string label);
    ~SerialQueue(); // finishes the jobs already queued, then stops
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Job job);
    // Blocks until every job submitted before this call has run.
    void drain();
    const std::string& label() const { return label_; }

  private:
    void loop();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> jobs_; // guarded by mutex_
    bool running_ = false; // guarded by mutex_: a job is executing
    bool stopping_ = false; // guarded by mutex_
    std::thread thread_;
};

// A few threads for short jobs that may run side by side (utility priority work).
class WorkerPool {
  public:
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    void async(Job job);

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_; // guarded by mutex_
    bool stopping_ = false; // guarded by mutex_
    std::vector<std::thread> threads_;
};

namespace MainThread {

// The host calls this once from its main thread, passing how to run a job there later (for GTK,
// g_idle_add; for the harness, its own loop).
void install(std::function<void(Job)> poster);
bool isMain();
// Runs job on the main thread later. Before a host installs a poster, jobs run inline.
void post(Job job);
// Runs job on the main thread and waits for it; runs inline when already on the main thread.
void sync(const Job& job);

} // namespace MainThread

} // namespace larkspin
