// Worker threads take job pointers from a ring that Post fills, with lock_ guarding the indexes,
// counters and first error. A side that must wait counts itself in idleWorkers_ or waitingPosters_
// under the lock and then waits on a semaphore; whoever wakes it takes it off the count first.
// Since a semaphore keeps a release, a wake-up between leaving the lock and waiting is not lost.
// Shutdown wakes the idle workers, joins the threads and disposes what is left.
#define WZT_SOURCE_ID 0x00F70104
#include "resizer/job_queue.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "resizer/error.h"
#include "resizer/helpers.h"

namespace resizer {

struct JobQueue::Worker {
    JobQueue* queue;
    Thread* handler;
    bool ownsHandler;
    std::unique_ptr<Common::Thread> thread;
};

// Fits jobs allocated with malloc; a handler whose jobs come from elsewhere must override it.
void JobQueue::Thread::Dispose(void* job) { std::free(job); }

uint32_t JobQueue::ProcessorCount() {
    static std::atomic<uint32_t> cached{0};
    uint32_t count = cached.load();
    if (count == 0) {
        count = std::thread::hardware_concurrency();
        // The standard library may report 0 when the number is unknown.
        if (count == 0) count = 1;
        if (count > 64) count = 64;
        cached.store(count);
    }
    return count;
}

// The extra slot stays empty to tell a full ring from an empty one: with capacity 4, writeIndex_ 4
// and readIndex_ 0 is full, as (4 + 1) % 5 is 0.
JobQueue::JobQueue(Thread* handler, uint32_t capacity)
    : handler_(handler), ringSize_(capacity + 1), ring_(capacity + 1, nullptr) {
    uint32_t processors = ProcessorCount();
    std::vector<Thread*> handlers;
    Thread* clone = processors > 1 ? handler->Clone() : nullptr;
    workerCount_ = clone ? processors : 1;
    if (clone) {
        handlers.push_back(clone);
        // With four processors this adds two clones to the first, and the original handler makes
        // the fourth.
        for (uint32_t i = 1; i + 1 < workerCount_; ++i) handlers.push_back(handler->Clone());
    }
    handlers.push_back(handler);
    for (uint32_t i = 0; i < workerCount_; ++i) {
        auto worker = std::make_unique<Worker>();
        worker->queue = this;
        worker->handler = handlers[i];
        worker->ownsHandler = handlers[i] != handler;
        worker->handler->queue = this;
        workers_.push_back(std::move(worker));
    }
    // Started only when the worker list is complete and the handlers know their queue.
    for (auto& worker : workers_) worker->thread = std::make_unique<Common::Thread>(WorkerMain, worker.get());
}

JobQueue::~JobQueue() {
    try {
        Shutdown(false);
    } catch (const Common::Error&) {
        // Without finish, Shutdown raises nothing; the queue goes away regardless.
    }
}

uint32_t JobQueue::WorkerMain(void* argument) {
    Worker* worker = static_cast<Worker*>(argument);
    worker->queue->WorkerLoop(worker->handler);
    if (worker->ownsHandler) {
        delete worker->handler;
        worker->handler = nullptr;
    }
    return 0;
}

void JobQueue::WorkerLoop(Thread* handler) {
    NewHandlerGuard guard;
    try {
        for (;;) {
            lock_.Enter();
            // After a failure the remaining jobs are not run; they stay in the ring for Shutdown
            // to dispose.
            if (!firstError_.IsEmpty()) {
                lock_.Leave();
                return;
            }
            if (Empty()) {
                // Looked at only when the ring is empty, so a finishing shutdown still drains it.
                if (shuttingDown_) {
                    lock_.Leave();
                    return;
                }
                ++idleWorkers_;
                lock_.Leave();
                jobsAvailable_.Wait();
                continue;
            }
            void* job = ring_[readIndex_];
            ring_[readIndex_] = nullptr;
            readIndex_ = (readIndex_ + 1) % ringSize_;
            bool wake = false;
            if (waitingPosters_ > 0) {
                --waitingPosters_;
                wake = true;
            }
            lock_.Leave();
            if (wake) slotsFree_.ReleaseOne();
            handler->Run(job);
        }
    } catch (const Common::Error& error) {
        uint32_t wake = 0;
        lock_.Enter();
        if (firstError_.IsEmpty()) {
            firstError_ = error;
            // Blocked posters are woken together; each loops, finds firstError_ and raises it.
            wake = waitingPosters_;
            waitingPosters_ = 0;
        }
        lock_.Leave();
        if (wake) slotsFree_.Release(int32_t(wake));
    }
}

void JobQueue::Post(void* job) {
    for (;;) {
        lock_.Enter();
        if (!firstError_.IsEmpty()) {
            handler_->Dispose(job);
            // Copied under the lock, thrown after leaving it.
            Common::Error copy = firstError_;
            lock_.Leave();
            throw copy;
        }
        if (shuttingDown_) {
            handler_->Dispose(job);
            lock_.Leave();
            RESIZER_INTERNAL(1, "shutdown in progress");
        }
        if (Full()) {
            ++waitingPosters_;
            lock_.Leave();
            slotsFree_.Wait();
            continue;
        }
        ring_[writeIndex_] = job;
        writeIndex_ = (writeIndex_ + 1) % ringSize_;
        bool wake = false;
        if (idleWorkers_ > 0) {
            --idleWorkers_;
            wake = true;
        }
        lock_.Leave();
        if (wake) jobsAvailable_.ReleaseOne();
        return;
    }
}

// The caller must hold lock_.
void JobQueue::DisposeQueued() {
    while (!Empty()) {
        void* job = ring_[readIndex_];
        ring_[readIndex_] = nullptr;
        readIndex_ = (readIndex_ + 1) % ringSize_;
        handler_->Dispose(job);
    }
}

void JobQueue::Shutdown(bool finish) {
    lock_.Enter();
    if (shuttingDown_) {
        lock_.Leave();
        return;
    }
    if (!finish) DisposeQueued();
    shuttingDown_ = 1;
    uint32_t idle = idleWorkers_;
    idleWorkers_ = 0;
    lock_.Leave();
    if (idle) jobsAvailable_.Release(int32_t(idle));
    // Joined without the lock, which the workers need in order to end.
    for (auto& worker : workers_) worker->thread->Join();
    workers_.clear();
    lock_.Enter();
    // Jobs are still here if a failure stopped the workers early.
    DisposeQueued();
    Common::Error failure = firstError_;
    lock_.Leave();
    if (finish && !failure.IsEmpty()) throw failure;
}

}  // namespace resizer
