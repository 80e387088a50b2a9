#define WZT_SOURCE_ID 0x00E01033
// The disks' throughput measurement and the pseudo-disk of platform volumes.
#include <chrono>

#include "engine/disk.h"
#include "engine/engine_error.h"

namespace Engine {
namespace {

uint64_t SystemMilliseconds() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

MillisecondClock g_clock = SystemMilliseconds;

// A window shorter than this, or with fewer sectors, says too little.
constexpr uint64_t kMinWindowMilliseconds = 550;
constexpr uint64_t kMinWindowSectors = 100;

}  // namespace

void SetMillisecondClock(MillisecondClock clock) { g_clock = clock ? clock : SystemMilliseconds; }

void Disk::StartMeasuring() {
    measureStart_ = g_clock();
    windowSectors = 0;
    measuring_ = true;
}

bool Disk::UpdateMeasuring(bool final) {
    if (!measuring_) return true;
    if (final) measuring_ = false;
    const uint64_t now = g_clock();
    const uint64_t elapsed = now > measureStart_ ? now - measureStart_ : 0;
    if (elapsed < kMinWindowMilliseconds || windowSectors < kMinWindowSectors) return false;
    measuredMilliseconds_ += elapsed;
    measuredSectors_ += windowSectors;
    const uint64_t bytesPerSecond = measuredSectors_ * GetSectorSize() * 1000 / measuredMilliseconds_;
    throughput_ = bytesPerSecond > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(bytesPerSecond);
    return true;
}

}  // namespace Engine
