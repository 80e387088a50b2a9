// The bounded producer/consumer queue behind the resizers' writer and
// notifier threads: a ring of job pointers served by worker threads through
// a handler; the first failure of a job is kept and raised to the producer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "common/thread.h"

namespace resizer {

class JobQueue {
public:
    // Runs and disposes the jobs of one worker.
    class Thread {
    public:
        virtual ~Thread() = default;
        // Performs the job; may raise Common::Error.
        virtual void Run(void* job) = 0;
        // Releases a job that will not run (the base frees its memory block).
        virtual void Dispose(void* job);
        // A copy for one more worker; null: the queue runs one worker.
        virtual Thread* Clone() { return nullptr; }

        JobQueue* queue = nullptr;
    };

    // Takes the handler; a ring of capacity + 1 slots.
    JobQueue(Thread* handler, uint32_t capacity);
    virtual ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // Enqueues a job, blocking while the ring is full.  Raises (after
    // disposing the job) the first failure of an earlier job, or
    // "shutdown in progress" once the queue was shut down.
    void Post(void* job);
    // Stops the queue once.  With `finish` the queued jobs still run and
    // the first failure is raised afterwards; without, they are disposed.
    void Shutdown(bool finish);

    uint32_t WorkerCount() const { return workerCount_; }
    // Process-wide processor count, capped at 64 (computed once).
    static uint32_t ProcessorCount();

private:
    struct Worker;
    static uint32_t WorkerMain(void* argument);
    void WorkerLoop(Thread* handler);
    void DisposeQueued();
    bool Empty() const { return writeIndex_ == readIndex_; }
    bool Full() const { return (writeIndex_ + 1) % ringSize_ == readIndex_; }

    std::unique_ptr<Thread> handler_;
    uint32_t ringSize_;
    std::vector<void*> ring_;
    uint32_t writeIndex_ = 0;
    uint32_t readIndex_ = 0;
    Common::CriticalSection lock_;
    Common::Error firstError_;
    uint32_t workerCount_ = 0;
    uint8_t shuttingDown_ = 0;
    uint32_t idleWorkers_ = 0;
    uint32_t waitingPosters_ = 0;
    Common::Semaphore jobsAvailable_{0};
    Common::Semaphore slotsFree_{0};
    std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace resizer
