/*
 * Tests a job queue of limited capacity with one worker thread, and the writers that split a
 * buffer into parts for several jobs. The queue tests share a handler that records which jobs ran
 * and which were disposed; they read those records after Shutdown, since until then the worker may
 * still be writing them. Events, not sleeps, fix the order between test and worker. The writer
 * tests compare part sizes and pointers, then let a disk write fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/sync.h"
#include "resizer/writers.h"
#include "support.h"

using namespace resizer;
using resizer_test::RecordingDisk;
using resizer_test::Text;
using resizer_test::ToyProcessor;

namespace job_queue_tests {

// Jobs are small integers; a job of value 99 fails; the first job may be
// held at a gate until the test opens it.
class GatedHandler : public JobQueue::Thread {
public:
    GatedHandler() {
        gate.Create(true, false);
        started.Create(true, false);
        twoDisposed.Create(true, false);
    }
    void Run(void* job) override {
        intptr_t value = reinterpret_cast<intptr_t>(job);
        started.Set();
        // The exchange lets a single job take the hold, so later ones pass the gate. started is
        // set before this wait, which tells the test that the job now occupies the worker.
        if (holdFirst.exchange(false)) gate.Wait();
        // Thrown before the push_back, so a failed job never shows up in ran.
        if (value == 99) throw Common::Error(3, 0x7E57, 0x40003, "job failed");
        ran.push_back(int(value));
    }
    void Dispose(void* job) override {
        disposed.push_back(int(reinterpret_cast<intptr_t>(job)));
        if (disposed.size() == 2) twoDisposed.Set();
    }

    Common::Event gate;
    Common::Event started;
    Common::Event twoDisposed;
    std::atomic<bool> holdFirst{false};
    std::vector<int> ran;        // written by the worker, read after shutdown
    std::vector<int> disposed;   // written under the queue's lock
};

void* Job(int value) { return reinterpret_cast<void*>(intptr_t(value)); }

std::string Raised(const std::function<void()>& f) {
    try {
        f();
    } catch (const Common::Error& e) {
        return Text(e);
    }
    return "";
}

TEST(JobQueueTest, RunsInOrderAndFinishes) {
    auto* handler = new GatedHandler;
    JobQueue queue(handler, 2);
    EXPECT_EQ(queue.WorkerCount(), 1u);
    for (int i = 1; i <= 6; ++i) queue.Post(Job(i));
    queue.Shutdown(true);
    EXPECT_EQ(handler->ran, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    // A refused job still goes to Dispose: 7 ends up in disposed, while the six jobs that ran do
    // not.
    EXPECT_EQ(Raised([&] { queue.Post(Job(7)); }), "Internal error: shutdown in progress");
    EXPECT_EQ(handler->disposed, (std::vector<int>{7}));
    queue.Shutdown(true);   // a second shutdown does nothing
}

TEST(JobQueueTest, CapacityTwoHoldsTwoWaitingJobsAndShutdownWithoutFinishDisposesThem) {
    auto* handler = new GatedHandler;
    handler->holdFirst = true;
    JobQueue queue(handler, 2);
    queue.Post(Job(1));
    handler->started.Wait();   // job 1 is running and held
    queue.Post(Job(2));
    queue.Post(Job(3));        // two waiting jobs fit without blocking
    // Open the gate only after the shutdown has disposed the waiting jobs.
    std::thread opener([&] {
        handler->twoDisposed.Wait();
        handler->gate.Set();
    });
    // The gate opens on the second Dispose, so Shutdown has to dispose jobs 2 and 3 before it
    // waits for job 1; the other way round the test would hang.
    queue.Shutdown(false);
    opener.join();
    EXPECT_EQ(handler->ran, (std::vector<int>{1}));
    EXPECT_EQ(handler->disposed, (std::vector<int>{2, 3}));
}

TEST(JobQueueTest, FirstFailureReachesTheNextPostAndTheShutdown) {
    auto* handler = new GatedHandler;
    handler->holdFirst = true;
    JobQueue queue(handler, 2);
    queue.Post(Job(99));
    handler->started.Wait();
    queue.Post(Job(2));        // queued behind the failing job: never runs
    handler->gate.Set();
    std::string raised;
    // Opening the gate does not mean the failure is recorded yet, so some posts may still be
    // accepted; the loop repeats until one raises it.
    for (int attempt = 0; raised.empty(); ++attempt) raised = Raised([&] { queue.Post(Job(100 + attempt)); });
    EXPECT_EQ(raised, "job failed");
    EXPECT_EQ(Raised([&] { queue.Shutdown(true); }), "job failed");
    EXPECT_TRUE(handler->ran.empty() || handler->ran.front() != 2);
    EXPECT_NE(std::find(handler->disposed.begin(), handler->disposed.end(), 2), handler->disposed.end());
}

TEST(WriterTest, PartsSplitAsTheyShould) {
    RecordingDisk source(64), target(64);
    ToyProcessor writer(1);
    writer.SetPlacement(&target, 0, 0, 64, nullptr, nullptr, nullptr, nullptr);
    // The larger parts come last: 10 blocks over four jobs give 2 each and 2 over, which go to the
    // last two; 3 blocks leave the first job empty.
    struct Case {
        uint32_t n;
        std::vector<uint32_t> parts;
    } cases[] = {{10, {2, 2, 3, 3}}, {3, {0, 1, 1, 1}}, {16, {4, 4, 4, 4}}};
    for (const Case& c : cases) {
        std::vector<uint32_t> blocks(c.n);
        SectorBuffer buffer(size_t(c.n) * 512, 512);
        ParallelBlockWriter w(blocks.data(), c.n, buffer.Data(), &writer, &source, 2);
        EXPECT_FALSE(w.Synchronous());
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(w.jobs[i].capacity, c.parts[i]) << c.n << " " << i;
        EXPECT_EQ(w.jobs[1].blocks - w.jobs[0].blocks, ptrdiff_t(2 * c.parts[0]));
        EXPECT_EQ(w.jobs[1].buffer - w.jobs[0].buffer, ptrdiff_t(512 * c.parts[0]));
        w.Finish();
    }
    // A target on another disk than the source gets four jobs; on the same disk there is one, so
    // its single part takes all 8 blocks.
    EXPECT_EQ(GetWriteJobCount(&writer, &source), 4u);
    EXPECT_EQ(GetWriteJobCount(&writer, &target), 1u);
    std::vector<uint32_t> blocks(8);
    SectorBuffer buffer(8 * 512, 512);
    ParallelBlockWriter same(blocks.data(), 8, buffer.Data(), &writer, &target);
    EXPECT_TRUE(same.Synchronous());
    EXPECT_EQ(same.jobs[0].capacity, 8u);
}

TEST(WriterTest, AFailingWriteIsRaisedByFinish) {
    RecordingDisk source(64), target(64);
    target.failWrite = 2;
    ToyProcessor writer(1);
    writer.SetPlacement(&target, 0, 0, 64, nullptr, nullptr, nullptr, nullptr);
    SectorBuffer buffer(16 * 512, 512);
    ParallelSectorWriter w(16, 512, buffer.Data(), &writer, false);
    // The failure may come out of a later Write or out of Finish, so both stand inside the try.
    std::string raised;
    try {
        for (uint64_t p = 0; p < 64;) {
            uint32_t n = w.Current().capacity;
            w.Write(p, n);
            p += n;
        }
        w.Finish();
    } catch (const Common::Error& e) {
        raised = Text(e);
    }
    EXPECT_EQ(raised, "Write error");
    EXPECT_EQ(writer.writtenSectors, 4u);
}

}  // namespace job_queue_tests
