#define WZT_SOURCE_ID 0x00E01033
// The disks' throughput measurement and the pseudo-disk of platform volumes.
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "common/guid.h"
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

// The speed measurement reads 256 KiB (less one sector) at a time.
constexpr uint64_t kSpeedChunkBytes = 256 * 1024;
// The speed value of a disk marked for measurement, and of one whose
// measurement got no buffer.
constexpr uint32_t kSpeedMarked = 1001;
constexpr uint32_t kSpeedNoBuffer = 1002;
// A disk that has never been measured.
constexpr uint32_t kSpeedUnmeasured = 1000;

uint64_t RandomPosition() {
    uint64_t value = 0;
    // Not strict: the runtime's generator is good enough to scatter reads.
    if (!Common::GenerateRandomBytes(&value, sizeof value, false)) value = 0;
    return value;
}

}  // namespace

bool MarkForSpeedMeasurement(Disk& disk) {
    if (disk.Throughput() > kSpeedUnmeasured) return false;
    disk.SetThroughput(kSpeedMarked);
    return true;
}

void MeasureDiskSpeed(Disk& disk) {
    const uint32_t sectorSize = disk.GetSectorSize();
    const uint64_t diskSectors = disk.GetLastSector() + 1;
    if (sectorSize == 0 || disk.GetLastSector() == 0) return;
    // The reads want a buffer aligned to the sector size (unbuffered I/O
    // on the platform): one sector more than the chunk leaves room to align.
    const size_t bufferBytes = size_t(kSpeedChunkBytes) + sectorSize;
    std::unique_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[bufferBytes + sectorSize]);
    if (!storage) {
        disk.SetThroughput(kSpeedNoBuffer);
        return;
    }
    const uintptr_t raw = reinterpret_cast<uintptr_t>(storage.get());
    uint8_t* buffer = storage.get() + (sectorSize - raw % sectorSize) % sectorSize;
    uint64_t chunk = kSpeedChunkBytes / sectorSize;
    chunk = chunk > 1 ? chunk - 1 : 1;
    if (chunk > diskSectors) chunk = diskSectors;
    const uint64_t positions = diskSectors - chunk;
    disk.StartMeasuring();
    for (;;) {
        const uint64_t sector = positions != 0 ? RandomPosition() % positions : 0;
        Common::Error error = disk.Io(Fdisk::kIoRead, sector, buffer, chunk);
        if (!error.IsEmpty()) {
            // A disk that cannot be read keeps the value it had.
            Common::DropError(error);
            return;
        }
        // A window long enough is counted once and ends the measurement.
        if (disk.UpdateMeasuring(false)) return;
    }
}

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
