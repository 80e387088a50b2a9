// Fault injection: a disk wrapper whose sector I/O fails or damages data in
// chosen regions and passes everything else to the real disk.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "fdisk/portion.h"
#include "fdisk/simple_disk.h"

namespace Fdisk {

class Disk;

namespace ErrorSimulation {

// One simulated error of a disk.
struct ErrorEntry {
    uint32_t operation = 0;   // 2 read, 3 write
    uint64_t first = 0;
    uint64_t count = 0;
    uint32_t damageMode = 0;  // kinds 2 and 3
    uint32_t kind = 0;        // 0 fail, 1 fail at random, 2 damage, 3 damage at random
};

class ErrorDescription {
public:
    virtual Common::Error Apply(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) = 0;
    virtual ~ErrorDescription() = default;
};

class SequenceGenerator {
public:
    virtual int Next() = 0;
    virtual ~SequenceGenerator() = default;
};

class RandomGenerator : public SequenceGenerator {
public:
    explicit RandomGenerator(int modulus) : modulus_(modulus > 0 ? modulus : 1) {}
    int Next() override;

private:
    int modulus_;
};

class AbortedErrorDescription : public ErrorDescription {
public:
    Common::Error Apply(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;
};

class NotAbortedErrorDescription : public ErrorDescription {
public:
    NotAbortedErrorDescription(uint32_t mode, uint32_t sectorSize) : mode_(mode), sectorSize_(sectorSize) {}
    Common::Error Apply(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;

private:
    uint32_t mode_;
    uint32_t sectorSize_;
};

class TwoComposeErrorDescription : public ErrorDescription {
public:
    TwoComposeErrorDescription(std::shared_ptr<ErrorDescription> first, std::shared_ptr<ErrorDescription> second,
                               std::shared_ptr<SequenceGenerator> selector)
        : first_(std::move(first)), second_(std::move(second)), selector_(std::move(selector)) {}
    Common::Error Apply(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;

private:
    std::shared_ptr<ErrorDescription> first_, second_;
    std::shared_ptr<SequenceGenerator> selector_;
};

std::shared_ptr<ErrorDescription> MakeAbortedDescription(const ErrorEntry& entry);
std::shared_ptr<ErrorDescription> MakeRandomAbortedDescription(const ErrorEntry& entry);
std::shared_ptr<ErrorDescription> MakeDamageDescription(const ErrorEntry& entry, uint32_t sectorSize);
std::shared_ptr<ErrorDescription> MakeRandomDamageDescription(const ErrorEntry& entry, uint32_t sectorSize);
// The description of an entry's kind; null for an unknown kind.
std::shared_ptr<ErrorDescription> MakeDescription(const ErrorEntry& entry, uint32_t sectorSize);

class SimpleDiskErrorMapper : public SimpleDisk {
public:
    explicit SimpleDiskErrorMapper(SimpleDisk* disk);
    ~SimpleDiskErrorMapper() override = default;
    uint32_t GetSectorSize() const override { return sectorSize_; }
    uint64_t GetLastSector() const override { return lastSector_; }
    ChsAddress GetGeometry() const override { return geometry_; }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;

    // Throws 0x102801 on overlap or a region that reaches the last sector.
    void AddRegion(uint32_t operation, uint64_t first, uint64_t count, std::shared_ptr<ErrorDescription> description);

private:
    struct Region {
        uint32_t operation;
        uint64_t first;
        uint64_t count;
        std::shared_ptr<ErrorDescription> description;
        uint64_t Last() const { return first + count - 1; }
    };

    SimpleDisk* disk_;
    uint32_t sectorSize_;
    uint64_t lastSector_;
    ChsAddress geometry_;
    std::vector<Region> regions_;
};

}  // namespace ErrorSimulation
}  // namespace Fdisk
