// An emulation source over memory disks for the command interface's unit
// tests, and the writer of MBR-style table entries into their bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/emulated.h"
#include "fdisk/fdisk_error.h"
#include "fdisk/simple_disk.h"

namespace DaApiTesting {

class MemorySource : public Engine::EmulationSource {
public:
    explicit MemorySource(std::vector<std::shared_ptr<Fdisk::MemoryDisk>> disks) : disks_(std::move(disks)) {}
    // Disks of a memory-disk kind of the test's own (one that records its
    // transfers, say).
    template <class Disk>
    explicit MemorySource(const std::vector<std::shared_ptr<Disk>>& disks) : disks_(disks.begin(), disks.end()) {}
    uint32_t DiskCount() override { return uint32_t(disks_.size()); }
    std::shared_ptr<Fdisk::SimpleDisk> OpenDisk(uint64_t key) override {
        return key >= 1 && key <= disks_.size() ? disks_[key - 1] : nullptr;
    }
    Common::Error DescribeByNumber(uint32_t number, Engine::EmulatedDiskDescription& out) override {
        return DescribeByKey(number, out);
    }
    Common::Error DescribeByKey(uint64_t key, Engine::EmulatedDiskDescription& out) override {
        if (key == 0 || key > disks_.size()) return Fdisk::Error(1, 1, 0x1000BD, u"none");
        std::memset(&out, 0, sizeof out);
        out.key = key;
        out.biosWord = uint32_t(0x80 + key - 1);
        std::strcpy(out.name, "memory");
        std::strcpy(out.model, "Memory disk");
        return Common::Error();
    }
    void RegisterRefreshHandler(Engine::RefreshHandler*) override {}
    void UnregisterRefreshHandler(Engine::RefreshHandler*) override {}

private:
    std::vector<std::shared_ptr<Fdisk::MemoryDisk>> disks_;
};

// Entry `slot` of the table in sector `table` (LBA fields only) and the
// table's signature.
inline void PutEntry(std::vector<uint8_t>& bytes, uint64_t table, int slot, uint8_t type, uint32_t start,
                     uint32_t count, uint8_t flag = 0) {
    uint8_t* e = bytes.data() + table * 512 + 446 + 16 * slot;
    std::memset(e, 0, 16);
    e[0] = flag;
    e[4] = type;
    for (int i = 0; i < 4; ++i) e[8 + i] = uint8_t(start >> (8 * i)), e[12 + i] = uint8_t(count >> (8 * i));
    bytes[table * 512 + 510] = 0x55;
    bytes[table * 512 + 511] = 0xAA;
}

// The LBA start and count of entry `slot` of the table in sector `table`.
inline void GetEntry(const std::vector<uint8_t>& bytes, uint64_t table, int slot, uint8_t& type, uint32_t& start,
                     uint32_t& count) {
    const uint8_t* e = bytes.data() + table * 512 + 446 + 16 * slot;
    type = e[4];
    start = count = 0;
    for (int i = 0; i < 4; ++i) start |= uint32_t(e[8 + i]) << (8 * i), count |= uint32_t(e[12 + i]) << (8 * i);
}

}  // namespace DaApiTesting
