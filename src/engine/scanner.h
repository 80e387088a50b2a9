// The partition-table scanner: the one walk that reads, repairs, links and
// writes a disk's tree of MBR and extended-boot-record tables.
//
//     PartitionScanner s;
//     s.Init(disk, mode);
//     while (!s.Visit()) { ... act on s.Current() ...; if (!s.Advance()) break; }
//
// Visit materialises the current entry; Advance moves on, descending into
// extended tables and climbing out of them, and in write mode writes every
// modified table when it leaves it (deepest first, the MBR last).
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "common/error.h"
#include "engine/holder.h"

namespace Engine {

class PlainDisk;

// Walk modes (combinable).
constexpr uint32_t kScanRepair = 0x1;    // splice out extended tables without data
constexpr uint32_t kScanWrite = 0x2;     // write modified tables when leaving them
constexpr uint32_t kScanLinkAll = 0x4;   // link every visited holder into the holder list
constexpr uint32_t kScanReadOnly = 0x8;  // neither overlap marks nor linking
constexpr uint32_t kScanNoIds = 0x10;    // new partitions get id 0

// A walk stops descending after this many tables, as the engine core does.
constexpr uint32_t kMaxTablesPerWalk = 1024;

class PartitionScanner {
public:
    using ClimbCallback = void (*)(void* user);

    // `rootSlot` selects another tree of the disk (its saved copy); none
    // takes the disk's current tree.
    void Init(PlainDisk* disk, uint32_t mode, TableHolder** rootSlot = nullptr);
    // True when the walk is over.
    bool Visit();
    // True while there is a current entry.
    bool Advance(ClimbCallback callback = nullptr, void* user = nullptr);

    Holder* Current() const;
    uint8_t CurrentType() const { return type_; }
    TableHolder* CurrentTable() const { return table_; }
    uint8_t CurrentIndex() const { return index_; }
    int32_t CounterA() const { return nestA_; }
    int32_t CounterB() const { return nestB_; }
    int32_t CounterC() const { return nestC_; }
    bool Failed() const { return error_; }
    // The first failed table write of the walk (or failed read of sector 0
    // before the MBR write); empty when every write succeeded.
    const Common::Error& WriteError() const { return writeError_; }
    // How many linked holders the walk's overlap checks looked at.
    uint64_t HoldersExamined() const { return examined_; }

private:
    struct Nesting {
        int32_t a = 0, b = 0, c = 0;
    };

    void SetCurrent(Holder* holder);
    // The volume handler a root table gets, by its disk's scheme type.
    VolHandler* NewRootHandler(uint8_t scheme) const;
    bool ReadTable(TableHolder* table);
    bool RepairTable(TableHolder* table);
    void LinkHolder(Holder* holder);
    // Flags `holder` and every linked holder its range overlaps; clears
    // `readTable` when one of them is a table.
    void MarkOverlaps(Holder* holder, bool& readTable);
    // True when the list's holders are non-empty, in disk order and
    // disjoint.
    static bool HoldersDisjoint(const HolderList& holders);
    Nesting NestingFor(const TableHolder& table, uint8_t index) const;
    uint64_t TableBound(const TableHolder& table, bool& known) const;
    void FinishTable(TableHolder* table, uint64_t bound, bool boundKnown);
    void BuildAndWrite(TableHolder* table);
    void NoteWriteError(const Common::Error& error);

    PlainDisk* disk_ = nullptr;
    uint32_t mode_ = 0;
    TableHolder** rootSlot_ = nullptr;
    uint64_t start_ = 0;
    uint64_t size_ = 0;
    uint64_t extendedBase_ = 0;
    uint64_t linkBase_ = 0;
    uint64_t lastLogical_ = 0;
    uint32_t linkState_ = 0;
    uint8_t pass_ = 1;
    int32_t nestA_ = 0, nestB_ = 0, nestC_ = 0;
    uint8_t index_ = 0;
    TableHolder* table_ = nullptr;
    uint8_t type_ = 5;
    bool error_ = false;
    Common::Error writeError_;
    std::vector<Nesting> nesting_;      // one per descent below the MBR
    std::set<uint64_t> tablesRead_;     // sectors of the tables this walk read
    uint32_t tablesSeen_ = 0;
    // The disk's holder list is in disk order with disjoint, non-empty
    // ranges (checked when the walk starts, kept up as it links): overlaps
    // are then looked for near the range only.  A linking walk expects its
    // disk's list to change only through the walk while it runs.
    bool listDisjoint_ = false;
    uint64_t examined_ = 0;
};

}  // namespace Engine
