// Writes blocks or sectors to a target, directly when source and target share a disk and otherwise
// through a queue served by a worker thread. In queued mode the caller's buffer is split into four
// slots, which Write posts in rotation; in direct mode one slot covers the whole buffer. The
// caller puts data into the current slot's part, calls Write with the amount, and calls Finish
// after the last one.
#define WZT_SOURCE_ID 0x00F70108
#include "resizer/writers.h"

namespace resizer {

namespace {

class BlockWriteThread : public JobQueue::Thread {
public:
    explicit BlockWriteThread(FSProcessor* target) : target_(target) {}
    void Run(void* job) override {
        auto* j = static_cast<ParallelBlockWriter::Job*>(job);
        target_->WriteBlocks(j->blocks, j->count, j->buffer);
    }
    void Dispose(void*) override {}   // the jobs belong to the writer

private:
    FSProcessor* target_;
};

class SectorWriteThread : public JobQueue::Thread {
public:
    explicit SectorWriteThread(FSProcessor* target) : target_(target) {}
    void Run(void* job) override {
        auto* j = static_cast<ParallelSectorWriter::Job*>(job);
        target_->WriteSectors(j->start, j->count, j->buffer);
        // Progress moves on the worker thread once the write has returned, not when the job is
        // posted.
        target_->progress.Advance(target_->writtenSectors);
    }
    void Dispose(void*) override {}

private:
    FSProcessor* target_;
};

}  // namespace

// Matches the number of slots the constructors set up, so callers can size their buffer by it.
uint32_t GetWriteJobCount(const FSProcessor* target, const Fdisk::SimpleDisk* disk) {
    return target->disk == disk ? 1 : 4;
}

ParallelBlockWriter::ParallelBlockWriter(uint32_t* blocks, uint32_t n, uint8_t* buffer, FSProcessor* target_,
                                         const Fdisk::SimpleDisk* disk, uint32_t stride)
    : target(target_) {
    if (target->disk == disk) {
        jobs[0] = {buffer, blocks, n, 0};
        return;
    }
    queue = std::make_unique<JobQueue>(new BlockWriteThread(target), 2);
    size_t blockBytes = size_t(target->sectorsPerBlock) * target->sectorSize;
    uint32_t left = n;
    for (uint32_t i = 0; i < 4; ++i) {
        // Dividing by the slots still to fill spreads the remainder and uses up n exactly: 10
        // blocks split into 2, 2, 3 and 3. With fewer than 4 blocks the first slot gets none.
        uint32_t part = left / (4 - i);
        jobs[i] = {buffer, blocks, part, 0};
        buffer += size_t(part) * blockBytes;
        // The block array holds stride entries for each block of buffer space, so it advances
        // faster than the buffer when stride is above 1.
        blocks += size_t(stride) * part;
        left -= part;
    }
}

// The queue holds pointers into jobs, so it is torn down here while that array still exists.
ParallelBlockWriter::~ParallelBlockWriter() { queue.reset(); }

void ParallelBlockWriter::Write(uint32_t count) {
    if (!queue) {
        target->WriteBlocks(jobs[0].blocks, count, jobs[0].buffer);
        return;
    }
    // The count replaces the slot's capacity, so it must not exceed that part. Slots come round
    // after four calls, and a slot must not be refilled before its earlier job has run.
    jobs[nextJob].count = count;
    queue->Post(&jobs[nextJob]);
    nextJob = (nextJob + 1) % 4;
}

// Direct writes are complete when Write returns, so only the queue needs closing.
void ParallelBlockWriter::Finish() {
    if (queue) queue->Shutdown(true);
}

ParallelSectorWriter::ParallelSectorWriter(uint32_t capacity, uint32_t sectorSize, uint8_t* buffer,
                                           FSProcessor* target_, bool sameDisk)
    : target(target_) {
    if (sameDisk) {
        jobs[0] = {buffer, capacity, 0, 0};
        return;
    }
    queue = std::make_unique<JobQueue>(new SectorWriteThread(target), 2);
    uint32_t left = capacity;
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t part = left / (4 - i);
        jobs[i] = {buffer, part, 0, 0};
        buffer += size_t(part) * sectorSize;
        left -= part;
    }
}

ParallelSectorWriter::~ParallelSectorWriter() { queue.reset(); }

void ParallelSectorWriter::Write(uint64_t start, uint32_t count) {
    // The direct path repeats the worker's steps, including progress, so callers see the same
    // reporting in both modes.
    if (!queue) {
        target->WriteSectors(start, count, jobs[0].buffer);
        target->progress.Advance(target->writtenSectors);
        return;
    }
    jobs[nextJob].start = start;
    jobs[nextJob].count = count;
    queue->Post(&jobs[nextJob]);
    nextJob = (nextJob + 1) % 4;
}

void ParallelSectorWriter::Finish() {
    if (queue) queue->Shutdown(true);
}

}  // namespace resizer
