// Fixtures of the object model's unit tests: memory disks whose transfers
// are recorded, an emulation source over them, and the engine test base.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/computer.h"
#include "engine/emulated.h"
#include "engine/engine_state.h"
#include "fdisk/fdisk_error.h"
#include "fdisk/simple_disk.h"

namespace EngineFixtures {

using namespace Engine;

// ---- fixtures ------------------------------------------------------------

struct IoRecord {
    // The disk's key, counted from 1 in the order of adding.
    uint32_t disk;
    uint32_t op;
    uint64_t sector;
};

// A memory disk whose transfers are recorded; a write that touches
// `failSector` fails and changes nothing.
class RecordingDisk : public Fdisk::SimpleDisk {
public:
    // The log is borrowed. A shared pointer may keep the disk alive longer than the source, but no
    // transfer may follow once the source and its log are gone.
    RecordingDisk(uint64_t sectors, uint32_t key, std::vector<IoRecord>* log) : memory_(sectors), key_(key), log_(log) {
        memory_.SetGeometry(Fdisk::DefaultGeometry(sectors));
    }
    uint32_t GetSectorSize() const override { return memory_.GetSectorSize(); }
    uint64_t GetLastSector() const override { return memory_.GetLastSector(); }
    Fdisk::ChsAddress GetGeometry() const override { return memory_.GetGeometry(); }
    Common::Error Io(uint32_t op, uint64_t sector, void* buffer, uint64_t count) override {
        // With failSector 12, a write of 4 sectors from 10 fails, while one of 2 sectors from 10
        // ends at 11 and passes. The return comes before the logging, so a failed write leaves no
        // record, and reads are not affected.
        if (op == Fdisk::kIoWrite && failSector != kNone && sector <= failSector && failSector < sector + count)
            return Common::Error(0x7F, 1, Common::kErrorWriteFailed, u"simulated write failure");
        // One record per sector: a transfer of 3 sectors from 10 logs 10, 11 and 12.
        for (uint64_t i = 0; i < count; ++i) log_->push_back(IoRecord{key_, op, sector + i});
        return memory_.Io(op, sector, buffer, count);
    }
    // Changes made through these bytes bypass Io, so preparing a disk neither adds to the log nor
    // meets failSector.
    std::vector<uint8_t>& Bytes() { return memory_.Bytes(); }

    static constexpr uint64_t kNone = ~uint64_t(0);
    uint64_t failSector = kNone;

private:
    Fdisk::MemoryDisk memory_;
    uint32_t key_;
    std::vector<IoRecord>* log_;
};

// A disk's key is its index plus one and stays fixed, because a withdrawn disk keeps its slot.
// Numbers count only the disks still present: with the second of three withdrawn, number 2 is key
// 3.
class MemorySource : public EmulationSource {
public:
    std::shared_ptr<RecordingDisk> Add(uint64_t sectors) {
        // The disk keeps a pointer to this object's log, so the source must stay at its address.
        // Moving the unique_ptr that owns it is fine.
        auto disk = std::make_shared<RecordingDisk>(sectors, uint32_t(disks.size() + 1), &log);
        disks.push_back(disk);
        withdrawn.push_back(false);
        return disk;
    }
    uint32_t DiskCount() override {
        uint32_t n = 0;
        for (bool w : withdrawn) n += w ? 0 : 1;
        return n;
    }
    std::shared_ptr<Fdisk::SimpleDisk> OpenDisk(uint64_t key) override {
        // Zero is ruled out first, since key - 1 would wrap around and index far outside the
        // vectors.
        if (key == 0 || key > disks.size() || withdrawn[key - 1]) return nullptr;
        return disks[key - 1];
    }
    Common::Error DescribeByNumber(uint32_t number, EmulatedDiskDescription& out) override {
        uint32_t n = 0;
        for (size_t i = 0; i < disks.size(); ++i) {
            // The short circuit keeps a withdrawn disk from advancing n. Number 0 never matches,
            // as n is at least 1 when compared.
            if (withdrawn[i] || ++n != number) continue;
            return DescribeByKey(i + 1, out);
        }
        return Fdisk::Error(1, 1, 0x1000BD, u"none");
    }
    Common::Error DescribeByKey(uint64_t key, EmulatedDiskDescription& out) override {
        if (key == 0 || key > disks.size() || withdrawn[key - 1]) return Fdisk::Error(1, 2, 0x1000BD, u"none");
        // Fields not set below read as zero.
        std::memset(&out, 0, sizeof out);
        out.key = key;
        out.biosWord = uint32_t(0x80 + key - 1);
        std::strcpy(out.name, "memory");
        std::strcpy(out.model, "  Memory   disk  ");
        return Common::Error();
    }
    void RegisterRefreshHandler(RefreshHandler* h) override { handlers.push_back(h); }
    void UnregisterRefreshHandler(RefreshHandler*) override { handlers.clear(); }

    std::vector<std::shared_ptr<RecordingDisk>> disks;
    std::vector<bool> withdrawn;
    std::vector<RefreshHandler*> handlers;
    std::vector<IoRecord> log;
};

// Writes one partition entry into the table at sector `table`. Slots 0 to 3 fit: slot 3 starts at
// 494 and ends at 510, where the 55 AA signature begins. The CHS fields stay zero, so only the LBA
// start and count describe the partition.
inline void PutEntry(std::vector<uint8_t>& bytes, uint64_t table, int slot, uint8_t type, uint32_t start, uint32_t count,
              uint8_t flag = 0) {
    uint8_t* e = bytes.data() + table * 512 + 446 + 16 * slot;
    std::memset(e, 0, 16);
    e[0] = flag;
    e[4] = type;
    std::memcpy(e + 8, &start, 4);  // the test hosts are little-endian, as the format
    std::memcpy(e + 12, &count, 4);
    bytes[table * 512 + 510] = 0x55;
    bytes[table * 512 + 511] = 0xAA;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { ResetEngineState(); }
    void TearDown() override { ResetEngineState(); }

    // A computer over the source's disks (the source moves into it).
    EmulatedComputer* Start(std::unique_ptr<MemorySource> source) {
        // The raw pointer is taken before the move, which empties `source`. It does not own the
        // source, so Writes may be called only after Start and while the source lives.
        source_ = source.get();
        return CreateEmulatedComputer(std::move(source), 0);
    }
    // Positions count from 1, and a position past the end gives null.
    PlainDisk* DiskAt(Computer* c, int position) {
        int n = 0;
        for (Disk* d = c->disks.First(); d; d = DiskList::Next(d))
            if (++n == position) return static_cast<PlainDisk*>(d);
        return nullptr;
    }
    // Sectors come in the order written, with the disks not told apart.
    std::vector<uint64_t> Writes() const {
        std::vector<uint64_t> out;
        for (const IoRecord& io : source_->log)
            if (io.op == Fdisk::kIoWrite) out.push_back(io.sector);
        return out;
    }
    std::vector<PartitionHolder*> Partitions(PlainDisk* disk) {
        std::vector<PartitionHolder*> out;
        for (Holder* h = disk->holders.First(); h; h = HolderList::Next(h))
            if (h->IsPartition()) out.push_back(static_cast<PartitionHolder*>(h));
        return out;
    }
    PartitionHolder* At(PlainDisk* disk, uint64_t start) {
        for (PartitionHolder* p : Partitions(disk))
            if (p->start == start) return p;
        return nullptr;
    }

    MemorySource* source_ = nullptr;
};

// A disk of 4096 sectors: two primaries and a chain of two logicals.
inline std::unique_ptr<MemorySource> ChainSource() {
    auto source = std::make_unique<MemorySource>();
    // The reference outlasts the temporary pointer Add returns, because the source's own list also
    // holds the disk.
    auto& b = source->Add(4096)->Bytes();
    PutEntry(b, 0, 0, 0x06, 63, 500, 0x80);
    PutEntry(b, 0, 1, 0x83, 600, 400);
    PutEntry(b, 0, 2, 0x05, 1100, 2000);
    // A logical's start counts from its own table, so this one covers 1163 to 1462. The link in
    // the next entry counts from the start of the extended partition instead: 1100 + 400 = 1500.
    PutEntry(b, 1100, 0, 0x07, 63, 300);
    PutEntry(b, 1100, 1, 0x05, 400, 500);   // EBR at 1500
    // Covers 1563 to 1962, inside the 500 sectors from 1500 that the link spans.
    PutEntry(b, 1500, 0, 0x0B, 63, 400);
    return source;
}

}  // namespace EngineFixtures
