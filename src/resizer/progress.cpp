// Turns unit counts into per-mille notifications and queues them for a separate thread that calls
// the sink. Bind puts the run in an idle state, and Start computes the scale and posts 0. Each
// Report posts the current step and sets the next threshold, so Advance usually costs one
// comparison.
#define WZT_SOURCE_ID 0x00F70105
#include "resizer/progress.h"

namespace resizer {

namespace {

struct Notification {
    uint32_t perMille;
    uint64_t position;
    uint64_t value1;
    uint64_t value2;
};

class NotifierThread : public JobQueue::Thread {
public:
    explicit NotifierThread(ResizerCallback* sink) : sink_(sink) {}
    void Run(void* job) override {
        // Takes ownership first, so the record is freed even when Notify throws.
        std::unique_ptr<Notification> n(static_cast<Notification*>(job));
        sink_->Notify(n->perMille, 1000, n->position, n->value1, n->value2);
    }
    void Dispose(void* job) override { delete static_cast<Notification*>(job); }

private:
    ResizerCallback* sink_;
};

}  // namespace

Progress::~Progress() {
    // Credits the units done to the parent, so that the next nested run's Start picks them up as
    // its base.
    if (parent && current != 0) *parent += current * weight;
    notifier.reset();
}

void Progress::Bind(ResizerCallback* newSink, uint64_t* newParent) {
    sink = newSink;
    parent = newParent;
    nextThreshold = ~uint64_t(0);
    current = 0;
}

void Progress::Post(uint32_t perMille, uint64_t position) {
    notifier->Post(new Notification{perMille, position, Value1(), Value2()});
}

void Progress::Start(uint64_t total, uint32_t newWeight) {
    if (!sink) return;
    if (total == 0) {
        nextThreshold = ~uint64_t(0);
        return;
    }
    last = total - 1;
    base = parent ? *parent : 0;
    weight = newWeight;
    shift = 0;
    uint64_t normalised = total;
    // Shifting total until its top bit is set keeps precision for small totals. For 1000 units
    // shift is 54 and unitsPerMille is 2^54, so the threshold is 0 and unit 1 reports 1.
    while (!(normalised >> 63)) {
        normalised <<= 1;
        ++shift;
    }
    unitsPerMille = (normalised - 1) / 1000 + 1;
    nextThreshold = (unitsPerMille - 1) >> shift;
    if (!notifier) notifier = std::make_unique<JobQueue>(new NotifierThread(sink), 8);
    Post(0, base);
}

void Progress::Report() {
    if (!notifier) return;
    uint64_t position = base + current * weight;
    if (current > last) {
        nextThreshold = ~uint64_t(0);
        Post(1000, position);
        notifier->Shutdown(true);
        return;
    }
    uint32_t p = uint32_t((current << shift) / unitsPerMille);
    // The threshold is the last unit that still maps to p; from 999 on, only completion reports
    // again.
    if (p < 999) nextThreshold = (((uint64_t(p) + 1) * unitsPerMille) - 1) >> shift;
    else nextThreshold = last;
    Post(p, position);
}

}  // namespace resizer
