/*
 * Wraps a SimpleDisk so that chosen sector ranges fail or have their data overwritten, while other
 * I/O goes to the wrapped disk. A maker turns an ErrorEntry into an ErrorDescription, AddRegion
 * binds it to an operation and a range, and Io cuts each request at the region borders and calls
 * Apply on the parts inside. Reads reach the disk first and are then damaged in the buffer; writes
 * are damaged first and then passed on. The regions stay sorted by operation and sector without
 * overlap, and Io's search relies on that.
 */
#include "fdisk/error_simulation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fdisk/fdisk_error.h"

#define WZT_SOURCE_ID 0x5D1C0003

namespace Fdisk {
namespace ErrorSimulation {

// The mask keeps 15 bits, which rand() delivers on every platform. The constructor turns a modulus
// below 1 into 1, so the remainder is defined and lies in 0 to modulus_ - 1.
int RandomGenerator::Next() { return (std::rand() & 0x7FFF) % modulus_; }

Common::Error AbortedErrorDescription::Apply(uint32_t, uint64_t, void*, uint64_t) {
    return Fdisk::Error(WZT_SITE(1), kErrSimulated);
}

// Reports success whatever it does to the data. The buffer is changed in place, so on a write it
// is the caller's own memory that changes.
Common::Error NotAbortedErrorDescription::Apply(uint32_t, uint64_t, void* buffer, uint64_t count) {
    size_t bytes = size_t(count) * sectorSize_;
    uint8_t* data = static_cast<uint8_t*>(buffer);
    size_t words = bytes / 4;
    auto randomWord = [] {
        // One rand() call is only sure to give 15 bits, so 15 + 15 + 2 bits from three calls make
        // up the 32.
        return uint32_t(std::rand() & 0x7FFF) | (uint32_t(std::rand() & 0x7FFF) << 15) |
               (uint32_t(std::rand() & 0x3) << 30);
    };
    switch (mode_) {
    case 1:
        std::memset(data, 0, bytes);
        break;
    case 2:
        // Each word is replaced with a chance of 32 in 32768, or 1 in 1024. A 512-byte sector has
        // 128 words, so about one sector in eight is hit.
        for (size_t i = 0; i < words; ++i)
            if ((std::rand() & 0x7FFF) < 32) {
                uint32_t w = randomWord();
                std::memcpy(data + 4 * i, &w, 4);
            }
        break;
    case 3:
        for (size_t i = 0; i < words; ++i) {
            uint32_t w = randomWord();
            std::memcpy(data + 4 * i, &w, 4);
        }
        break;
    // Mode 0 leaves the data alone; the random makers use it as their harmless half.
    default:
        break;
    }
    return Common::Error();
}

// The selector is asked once per call, so a request that touches two regions draws separately for
// each.
Common::Error TwoComposeErrorDescription::Apply(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    int s = selector_->Next();
    return (s == 0 ? first_ : second_)->Apply(operation, sector, buffer, count);
}

std::shared_ptr<ErrorDescription> MakeAbortedDescription(const ErrorEntry&) {
    return std::make_shared<AbortedErrorDescription>();
}

// The modulus 2 gives both outcomes the same chance. The 512 has no effect, since mode 0 writes
// nothing.
std::shared_ptr<ErrorDescription> MakeRandomAbortedDescription(const ErrorEntry&) {
    return std::make_shared<TwoComposeErrorDescription>(std::make_shared<AbortedErrorDescription>(),
                                                        std::make_shared<NotAbortedErrorDescription>(0, 512),
                                                        std::make_shared<RandomGenerator>(2));
}

std::shared_ptr<ErrorDescription> MakeDamageDescription(const ErrorEntry& entry, uint32_t sectorSize) {
    return std::make_shared<NotAbortedErrorDescription>(entry.damageMode, sectorSize);
}

std::shared_ptr<ErrorDescription> MakeRandomDamageDescription(const ErrorEntry& entry, uint32_t sectorSize) {
    return std::make_shared<TwoComposeErrorDescription>(
        std::make_shared<NotAbortedErrorDescription>(entry.damageMode, sectorSize),
        std::make_shared<NotAbortedErrorDescription>(0, sectorSize), std::make_shared<RandomGenerator>(2));
}

// Io calls a region's description without a null check, so a null result must not be handed to
// AddRegion.
std::shared_ptr<ErrorDescription> MakeDescription(const ErrorEntry& entry, uint32_t sectorSize) {
    switch (entry.kind) {
    case 0: return MakeAbortedDescription(entry);
    case 1: return MakeRandomAbortedDescription(entry);
    case 2: return MakeDamageDescription(entry, sectorSize);
    case 3: return MakeRandomDamageDescription(entry, sectorSize);
    default: return nullptr;
    }
}

// Size and geometry are read once and kept. The disk is not owned: it must not be null and must
// outlive the mapper.
SimpleDiskErrorMapper::SimpleDiskErrorMapper(SimpleDisk* disk)
    : disk_(disk), sectorSize_(disk->GetSectorSize()), lastSector_(disk->GetLastSector()),
      geometry_(disk->GetGeometry()) {}

void SimpleDiskErrorMapper::AddRegion(uint32_t operation, uint64_t first, uint64_t count,
                                      std::shared_ptr<ErrorDescription> description) {
    // Last() is only meaningful for a range that is not empty and does not wrap past 2^64.
    if (count == 0 || first + count < first) throw Fdisk::Error(WZT_SITE(2), kErrSimulated);
    Region region{operation, first, count, std::move(description)};
    uint64_t last = region.Last();
    // The first region that does not come before the new one.
    auto it = regions_.begin();
    for (; it != regions_.end(); ++it) {
        bool before = it->operation < operation || (it->operation == operation && it->Last() < first);
        if (!before) break;
    }
    if (it == regions_.end()) {
        if (last >= lastSector_) throw Fdisk::Error(WZT_SITE(3), kErrSimulated);
        regions_.push_back(std::move(region));
        return;
    }
    // With regions 10-19 and 30-39 of one operation, a new 20-24 stops at 30-39 and goes in before
    // it, as 24 < 30. A new 20-30 would share sector 30 and is refused.
    bool newBefore = operation < it->operation || (operation == it->operation && last < it->first);
    if (!newBefore) throw Fdisk::Error(WZT_SITE(4), kErrSimulated);
    regions_.insert(it, std::move(region));
}

Common::Error SimpleDiskErrorMapper::Io(uint32_t operation, uint64_t f, void* buffer, uint64_t c) {
    // A request without sectors (the flush) meets the description of a
    // region of its operation that holds its sector, then the wrapped disk:
    // a flush that is not passed on would put nothing on the medium.
    if (c == 0 && operation != kIoRead) {
        for (const Region& r : regions_) {
            if (r.operation != operation || f < r.first || f > r.Last()) continue;
            // With a count of 0 no data can be damaged, so only a description that returns an
            // error matters here.
            Common::Error e = r.description->Apply(operation, f, buffer, 0);
            if (!e.IsEmpty()) return e;
        }
        return disk_->Io(operation, f, buffer, c);
    }
    // The whole range is read up front; for a read, the loop below only alters the buffer.
    if (operation == kIoRead) {
        Common::Error e = disk_->Io(operation, f, buffer, c);
        if (!e.IsEmpty()) return e;
    }
    uint8_t* data = static_cast<uint8_t*>(buffer);
    while (c > 0) {
        const Region* found = nullptr;
        // Because of the sort order, the first region that passes both tests is the nearest one
        // ending at or after f.
        for (const Region& r : regions_) {
            if (r.operation < operation) continue;
            if (r.operation == operation && r.Last() < f) continue;
            found = &r;
            break;
        }
        if (!found || found->operation != operation) {
            if (operation == kIoRead) return Common::Error();
            return disk_->Io(operation, f, data, c);
        }
        uint64_t n;
        // A write of 10 sectors at 95 with a region 100-102 is cut into 95-99, passed on as it is,
        // 100-102, given to the description first, and 103-104, passed on by the branch above.
        if (f < found->first) {
            n = std::min<uint64_t>(c, found->first - f);
            if (operation != kIoRead) {
                Common::Error e = disk_->Io(operation, f, data, n);
                if (!e.IsEmpty()) return e;
            }
        } else {
            n = std::min<uint64_t>(c, found->Last() + 1 - f);
            Common::Error e = found->description->Apply(operation, f, data, n);
            // An error ends the request here; on a write, the parts before this one have already
            // gone to the disk.
            if (!e.IsEmpty()) return e;
            if (operation != kIoRead) {
                e = disk_->Io(operation, f, data, n);
                if (!e.IsEmpty()) return e;
            }
        }
        f += n;
        c -= n;
        data += n * sectorSize_;
    }
    return Common::Error();
}

}  // namespace ErrorSimulation
}  // namespace Fdisk
