// Per-mille progress of a resizer run, delivered to the caller's sink on a
// notifier thread of its own so that a slow sink never holds up the disk
// work.  Nested runs add their weighted units into a shared parent counter.
#pragma once

#include <cstdint>
#include <memory>

#include "resizer/job_queue.h"

namespace resizer {

// The caller's progress sink.  Runs on the notifier thread; a
// Common::Error it raises becomes the error of the operation.
class ResizerCallback {
public:
    virtual ~ResizerCallback() = default;
    virtual void Notify(uint32_t perMille, uint32_t scale, uint64_t position, uint64_t value1,
                        uint64_t value2) = 0;
};

class Progress {
public:
    Progress() = default;
    virtual ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // The two values every notification carries (0 here).
    virtual uint64_t Value1() const { return 0; }
    virtual uint64_t Value2() const { return 0; }

    // Binds the sink and the parent counter; the run is idle again.
    void Bind(ResizerCallback* sink, uint64_t* parent);
    // Begins a run of `total` units, each worth `weight` positions.
    void Start(uint64_t total, uint32_t weight);
    // Posts the notification for `current`; the owner calls it whenever
    // `current` exceeds `nextThreshold`.
    void Report();
    // current = value, and Report when it passes the threshold.
    void Advance(uint64_t value) {
        current = value;
        if (current > nextThreshold) Report();
    }

    ResizerCallback* sink = nullptr;
    uint64_t* parent = nullptr;
    uint64_t base = 0;
    std::unique_ptr<JobQueue> notifier;
    uint32_t shift = 0;
    uint64_t unitsPerMille = 1;
    uint64_t last = 0;
    uint64_t nextThreshold = ~uint64_t(0);
    uint32_t weight = 0;
    uint64_t current = 0;

private:
    void Post(uint32_t perMille, uint64_t position);
};

}  // namespace resizer
