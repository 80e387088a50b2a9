// The write threads of a copy: while the owning thread reads the next part
// from the source, a writer thread writes the previous one to the target.
// The caller's buffer is cut into four parts filled in turn; with the
// target on the source's disk everything is written synchronously.
#pragma once

#include <cstdint>
#include <memory>

#include "resizer/job_queue.h"
#include "resizer/processor.h"

namespace resizer {

// 1 when `disk` is the target's own disk (synchronous), else 4: how many
// parts a caller fills in turn.
uint32_t GetWriteJobCount(const FSProcessor* target, const Fdisk::SimpleDisk* disk);

class ParallelBlockWriter {
public:
    struct Job {
        uint8_t* buffer = nullptr;
        uint32_t* blocks = nullptr;
        uint32_t capacity = 0;   // blocks of this part
        uint32_t count = 0;      // blocks to write now
    };

    // `blocks` and `buffer` hold n blocks; each part's list advances by
    // stride x its blocks entries.
    ParallelBlockWriter(uint32_t* blocks, uint32_t n, uint8_t* buffer, FSProcessor* target,
                        const Fdisk::SimpleDisk* disk, uint32_t stride = 1);
    ~ParallelBlockWriter();
    ParallelBlockWriter(const ParallelBlockWriter&) = delete;
    ParallelBlockWriter& operator=(const ParallelBlockWriter&) = delete;

    // The part to fill next.
    Job& Current() { return jobs[nextJob]; }
    // Writes (or posts) the current part's first `count` blocks and moves on.
    void Write(uint32_t count);
    // Waits for every posted write and raises the first failure.
    void Finish();
    bool Synchronous() const { return !queue; }

    FSProcessor* target;
    std::unique_ptr<JobQueue> queue;
    Job jobs[4];
    uint32_t nextJob = 0;
};

class ParallelSectorWriter {
public:
    struct Job {
        uint8_t* buffer = nullptr;
        uint32_t capacity = 0;   // sectors
        uint64_t start = 0;      // relative to the target's start
        uint32_t count = 0;
    };

    ParallelSectorWriter(uint32_t capacity, uint32_t sectorSize, uint8_t* buffer, FSProcessor* target, bool sameDisk);
    ~ParallelSectorWriter();
    ParallelSectorWriter(const ParallelSectorWriter&) = delete;
    ParallelSectorWriter& operator=(const ParallelSectorWriter&) = delete;

    Job& Current() { return jobs[nextJob]; }
    void Write(uint64_t start, uint32_t count);
    // Waits for every posted write and raises the first failure.
    void Finish();
    bool Synchronous() const { return !queue; }

    FSProcessor* target;
    Job jobs[4];
    std::unique_ptr<JobQueue> queue;
    uint32_t nextJob = 0;
};

}  // namespace resizer
