#define WZT_SOURCE_ID 0x00E01081
#include "engine/scanner.h"

#include <cstring>

#include "engine/boot_code.h"
#include "engine/boot_info.h"
#include "engine/chs_align.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/disk_order.h"
#include "engine/engine_error.h"
#include "engine/engine_state.h"
#include "engine/partition_types.h"
#include "engine/vol_handler.h"

namespace Engine {

using Common::Layout::ByteView;
using Common::Layout::MutableByteView;

void PartitionScanner::Init(PlainDisk* disk, uint32_t mode, TableHolder** rootSlot) {
    *this = PartitionScanner();
    disk_ = disk;
    mode_ = mode;
    rootSlot_ = rootSlot ? rootSlot : (disk ? &disk->root : nullptr);
    listDisjoint_ = disk_ && !(mode_ & kScanReadOnly) && HoldersDisjoint(disk_->holders);
    // A write walk starts the disk's write state afresh: it reports what
    // this walk could not write.
    if (disk_ && (mode_ & kScanWrite)) disk_->writeError = Common::Error();
}

Holder* PartitionScanner::Current() const {
    if (!rootSlot_) return nullptr;
    if (!table_) return *rootSlot_;
    return table_->entries[index_].holder;
}

void PartitionScanner::SetCurrent(Holder* holder) {
    if (!table_) *rootSlot_ = static_cast<TableHolder*>(holder);
    else table_->entries[index_].holder = holder;
}

// A whole-disk scheme's root stands for a volume the platform keeps (a
// dynamic disk's, or a GPT disk's when the computer asks for it): it gets
// the placeholder; every other root a plain handler.
VolHandler* PartitionScanner::NewRootHandler(uint8_t scheme) const {
    const Computer* computer = disk_->GetComputer();
    const uint32_t flags = computer ? computer->openFlags : 0;
    if ((scheme == kTypeLdm && (flags & kOpenDynamicRootStub)) ||
        (scheme == kTypeGptProtective && (flags & kOpenGptRootStub)))
        return new LdmStubVolHandler();
    return new VolHandler();
}

bool PartitionScanner::Visit() {
    if (!disk_ || !rootSlot_) return true;
    for (;;) {
        if (type_ == 0) return false;
        Holder* holder = Current();
        bool readTable = false;
        if (!holder) {
            if (IsExtendedType(type_)) {
                holder = new TableHolder(disk_, start_, index_, table_);
                readTable = true;
            } else {
                const uint32_t id = (mode_ & kScanNoIds) ? 0 : NextScannedObjectId();
                holder = new PartitionHolder(disk_, start_, size_, index_, table_, id);
            }
            SetCurrent(holder);
        }
        holder->stateFlags &= ~kHolderOverlaps;
        if (!(mode_ & kScanReadOnly)) MarkOverlaps(holder, readTable);
        if (holder->IsTable()) {
            auto* table = static_cast<TableHolder*>(holder);
            if (table->IsRoot()) {
                const uint8_t scheme = GetDiskSchemeType(*disk_);
                if (scheme != 0) readTable = false;
                if (!table->GetVolume()) table->AttachVolume(NewRootHandler(scheme));
            }
            if (readTable) ReadTable(table);
            else tablesRead_.insert(table->start);
            if (RepairTable(table)) continue;
        }
        if ((mode_ & kScanLinkAll) || (!(mode_ & kScanReadOnly) && holder->lockState == kLockNone))
            LinkHolder(holder);
        return false;
    }
}

bool PartitionScanner::ReadTable(TableHolder* table) {
    // Never read a sector this walk already took a table from, and stop a
    // chain at the engine core's table limit: a looping or endless chain on
    // disk cannot drive the walk.
    if (tablesRead_.count(table->start) != 0) {
        table->stateFlags |= kHolderOverlaps;
        return false;
    }
    if (++tablesSeen_ > kMaxTablesPerWalk) {
        table->stateFlags |= kHolderReadError;
        error_ = true;
        return false;
    }
    tablesRead_.insert(table->start);

    const uint32_t sectorSize = disk_->GetSectorSize();
    uint8_t* buffer = GetSectorBuffer();
    if (sectorSize < sizeof(TableSector) || !buffer || GetSectorBufferSize() < sectorSize) {
        table->stateFlags |= kHolderReadError;
        error_ = true;
        return false;
    }
    Common::Error readError = disk_->Io(Fdisk::kIoRead, table->start, buffer, 1);
    if (!readError.IsEmpty()) {
        Common::DropError(readError);  // recorded as the table's read-error flag
        table->stateFlags |= kHolderReadError;
        error_ = true;
        return false;
    }
    table->entriesValid = true;
    for (TableEntry& entry : table->entries) entry.Clear();
    const ByteView sector(buffer, sizeof(TableSector));
    TableSector record{};
    sector.Read(0, record);
    if (table->IsRoot()) disk_->ntSignature = record.ntSignature;
    if (record.bootSignature != kBootSignature) {
        table->stateFlags |= kHolderBadSignature;
        error_ = true;
        return true;
    }
    const DecodedBootInfo info = DecodeBootInfo(sector, disk_->GetGeometry());
    if (table->IsRoot()) {
        disk_->infoPresent = info.layout != BootInfoLayout::kNone;
        disk_->bootInfo = disk_->infoPresent ? info.info : BootRecordInfo();
    }
    for (int i = 0; i < 4; ++i) {
        TableEntry& entry = table->entries[i];
        entry.raw = record.entries[i];
        entry.readSize = entry.raw.count;
        const uint8_t type = entry.raw.type;
        const uint8_t saved = info.hasSavedTypes ? info.savedTypes[i] : 0;
        if (saved != 0) {
            if (type == kTypeHidden) {
                entry.raw.type = saved;
                entry.restoreCode = kRestoreHidden;
                entry.hiddenInBlock = true;
            } else if (type == 0 && entry.raw.start != 0 && entry.raw.count != 0) {
                entry.raw.type = saved;
                entry.restoreCode = kRestoreZeroed;
            }
        } else if ((type & kTypeHiddenBit) && IsFatOrNtfsType(uint8_t(type & ~kTypeHiddenBit))) {
            entry.raw.type = uint8_t(type & ~kTypeHiddenBit);
            entry.restoreCode = kRestoreHidden;
        }
    }
    return true;
}

namespace {

// Whether every record of the chain that begins at `holder` was read whole
// (its signature and its entries), so that each can be written again.
bool ChainReadWhole(const Holder* holder) {
    for (uint32_t depth = 0; holder; ++depth) {
        if (!holder->IsTable() || depth > kMaxTablesPerWalk) return false;
        const auto* table = static_cast<const TableHolder*>(holder);
        if (!table->entriesValid || (table->stateFlags & (kHolderReadError | kHolderBadSignature | kHolderOverlaps)))
            return false;
        const Holder* next = nullptr;
        for (const TableEntry& entry : table->entries) {
            if (entry.Empty() || !IsExtendedType(entry.raw.type)) continue;
            if (!entry.holder) return false;   // not read: what it links to is unknown
            next = entry.holder;
            break;
        }
        holder = next;
    }
    return true;
}

}  // namespace

bool PartitionScanner::RepairTable(TableHolder* table) {
    if (!(mode_ & kScanRepair) || !table->entriesValid || table->IsRoot() || !table_) return false;
    // A damaged table shows no entries, but what it links to on disk is
    // unknown: the link to it stays as it is, else a repairing write would
    // cut every table behind it off the chain for good.
    if (table->stateFlags & kHolderBadSignature) return false;
    int used = 0;
    int link = -1;
    for (int i = 0; i < 4; ++i) {
        const TableEntry& entry = table->entries[i];
        if (entry.Empty()) continue;
        if (!IsExtendedType(entry.raw.type)) return false;  // holds data: stays
        ++used;
        link = i;
    }
    if (used > 1) return false;
    // Without the first record the chain's links count from the next one:
    // every record behind it is written again with its links counted anew.
    // A record that cannot be (unread, damaged, not read yet) would keep
    // links that now count from the wrong place, and cut off what lies
    // behind it: the empty first record stays, linking on as before.
    if (used == 1 && table_->IsRoot() && !ChainReadWhole(table->entries[link].holder)) return false;
    TableEntry& parentEntry = table_->entries[index_];
    if (used == 0) {
        parentEntry.Clear();
        type_ = 0;
    } else {
        parentEntry = table->entries[link];
        if (Holder* child = parentEntry.holder) {
            child->parent = table_;
            child->index = index_;
        }
        start_ = extendedBase_ + parentEntry.raw.start;
        if (table_->IsRoot()) linkBase_ = start_;
        type_ = parentEntry.raw.type;
        if (parentEntry.holder) start_ = parentEntry.holder->start;
    }
    table_->modified = true;
    disk_->holders.Unlink(table);
    for (TableEntry& entry : table->entries) entry.holder = nullptr;
    delete table;
    return true;
}

namespace {

// The last sector of a range, false for an empty range or one that runs
// past the end of the sector numbers.
bool RangeLast(uint64_t start, uint64_t length, uint64_t& last) {
    last = start + length - 1;
    return length != 0 && last >= start;
}

// True when holder `a` ends before holder `b` begins, both non-empty.
bool EndsBefore(const Holder& a, const Holder& b) {
    uint64_t lastA = 0, lastB = 0;
    return RangeLast(a.start, a.length, lastA) && RangeLast(b.start, b.length, lastB) && lastA < b.start;
}

}  // namespace

bool PartitionScanner::HoldersDisjoint(const HolderList& holders) {
    uint64_t last = 0;
    for (const Holder* h = holders.First(); h; h = HolderList::Next(h)) {
        if (!RangeLast(h->start, h->length, last)) return false;
        const Holder* next = HolderList::Next(h);
        if (next && !EndsBefore(*h, *next)) return false;
    }
    return true;
}

void PartitionScanner::MarkOverlaps(Holder* holder, bool& readTable) {
    // An extended table inside an already linked table is never read: a
    // chain that loops back cannot make the walk descend again.
    auto mark = [&](Holder* other) {
        if (other == holder) return;
        other->stateFlags |= kHolderOverlaps;
        holder->stateFlags |= kHolderOverlaps;
        if (other->IsTable()) readTable = false;
    };
    uint64_t last = 0;
    if (!listDisjoint_ || !RangeLast(start_, size_, last)) {
        for (Holder* other = disk_->holders.First(); other; other = HolderList::Next(other)) {
            ++examined_;
            if (RangesOverlap(other->start, other->length, start_, size_)) mark(other);
        }
        return;
    }
    // The list is in disk order and its ranges are disjoint, so their last
    // sectors rise too: from the back, pass the holders that start after the
    // range, then mark until one ends before it.  A walk in disk order looks
    // at a few holders per entry, not at every holder linked before it.
    Holder* other = disk_->holders.Last();
    for (; other && other->start > last; other = HolderList::Prev(other)) ++examined_;
    for (; other && other->start + other->length - 1 >= start_; other = HolderList::Prev(other)) {
        ++examined_;
        mark(other);
    }
    if (other) ++examined_;
}

void PartitionScanner::LinkHolder(Holder* holder) {
    if (disk_->holders.Holds(holder)) return;
    Holder* after = disk_->holders.Last();
    while (after && after->start > start_) after = HolderList::Prev(after);
    disk_->holders.InsertAfter(after, holder);
    if (!listDisjoint_) return;
    const Holder* next = HolderList::Next(holder);
    uint64_t last = 0;
    listDisjoint_ = RangeLast(holder->start, holder->length, last) && (!after || EndsBefore(*after, *holder)) &&
                    (!next || EndsBefore(*holder, *next));
}

PartitionScanner::Nesting PartitionScanner::NestingFor(const TableHolder& table, uint8_t index) const {
    Nesting n;
    const TableEntry& entry = table.entries[index];
    if (entry.restoreCode != kRestoreNone) {
        n.a = n.b = n.c = 1;
        return n;
    }
    bool earlierExtended = false;
    bool earlierLink = false;
    for (int j = 0; j < index; ++j) {
        const TableEntry& e = table.entries[j];
        if (e.restoreCode != kRestoreNone) continue;
        if (e.raw.type == kTypeExtended) earlierExtended = true;
        if (IsExtendedType(e.raw.type)) earlierLink = true;
    }
    n.a = (earlierExtended || entry.raw.type == kTypeExtendedLba) ? 1 : 0;
    n.b = earlierLink ? 1 : 0;
    n.c = entry.raw.type == kTypeExtendedLba ? 1 : 0;
    return n;
}

uint64_t PartitionScanner::TableBound(const TableHolder& table, bool& known) const {
    known = true;
    if (table.IsRoot() || table.parent->IsRoot()) return lastLogical_;
    uint64_t bound = 0;
    bool any = false;
    for (const TableEntry& entry : table.entries) {
        if (entry.Empty() || IsExtendedType(entry.raw.type) || !entry.holder) continue;
        const uint64_t last = entry.holder->start + entry.holder->length - 1;
        if (!any || last > bound) bound = last;
        any = true;
    }
    if (any) return bound;
    // A nested table without data partitions: bound it by the tables below
    // it, else keep the count that was read.
    for (const TableEntry& entry : table.entries) {
        if (!IsExtendedType(entry.raw.type) || !entry.holder || entry.raw.count == 0) continue;
        const uint64_t last = entry.holder->start + entry.raw.count - 1;
        if (!any || last > bound) bound = last;
        any = true;
    }
    known = any;
    return bound;
}

void PartitionScanner::FinishTable(TableHolder* done, uint64_t bound, bool boundKnown) {
    TableEntry& entry = table_->entries[index_];
    const bool parentIsMbr = table_->IsRoot();
    bool changed = false;
    if (parentIsMbr || done->start >= linkBase_) {
        const uint64_t relative = parentIsMbr ? done->start : done->start - linkBase_;
        if (relative <= 0xFFFFFFFFu && entry.raw.start != uint32_t(relative)) {
            entry.raw.start = uint32_t(relative);
            changed = true;
        }
    }
    if (EntrySetChs(entry.raw.chsFirst, done->start, *disk_)) changed = true;
    if (!parentIsMbr) {
        if (boundKnown && bound >= done->start && bound - done->start < 0xFFFFFFFFu) {
            if (EntrySetChs(entry.raw.chsLast, bound, *disk_)) changed = true;
            const uint32_t count = uint32_t(bound - done->start + 1);
            if (entry.raw.count != count) {
                entry.raw.count = count;
                changed = true;
            }
        }
    } else {
        entry.lastLogical = uint32_t(bound);
    }
    if (changed) table_->modified = true;
    entry.linkState = linkState_;
}

void PartitionScanner::NoteWriteError(const Common::Error& error) {
    error_ = true;
    if (writeError_.IsEmpty()) writeError_ = error;
    if (disk_->writeError.IsEmpty()) disk_->writeError = error;
}

void PartitionScanner::BuildAndWrite(TableHolder* table) {
    const uint32_t sectorSize = disk_->GetSectorSize();
    uint8_t* buffer = GetSectorBuffer();
    if (sectorSize < sizeof(TableSector) || !buffer || GetSectorBufferSize() < sectorSize) {
        table->stateFlags |= kHolderWriteError;
        NoteWriteError(EngineError(WZT_SITE(1), kErrTableWrite));
        return;
    }
    const MutableByteView sector(buffer, sectorSize);
    const bool isMbr = table->IsRoot();
    if (isMbr) {
        // The MBR keeps its boot code and signature: read it first.
        Common::Error readError = disk_->Io(Fdisk::kIoRead, 0, buffer, 1);
        if (!readError.IsEmpty()) {
            table->stateFlags |= kHolderReadError;
            NoteWriteError(Fdisk::WithCause(EngineError(WZT_SITE(2), kErrTableWriteRead), readError));
            return;
        }
        const bool badSignature = sector.View().Le16At(510).value_or(0) != kBootSignature;
        if (badSignature) {
            sector.Fill(0, sectorSize, 0);
            sector.PutLe32(offsetof(TableSector, ntSignature), disk_->ntSignature);
        }
        if (badSignature || (disk_->infoPresent && disk_->bootInfo.installBootCode))
            sector.WriteBytes(0, StandardBootCode(), kStandardBootCodeSize);
    } else {
        sector.Fill(0, sectorSize, 0);
    }
    sector.PutLe16(offsetof(TableSector, bootSignature), kBootSignature);

    if (table->entriesValid) {
        if (isMbr) {
            for (int i = 0; i < 4; ++i) {
                TableEntry& entry = table->entries[i];
                if (!entry.holder || !entry.holder->IsTable()) continue;
                const uint64_t first = entry.raw.start;
                uint64_t bound = first + uint64_t(entry.readSize) - 1;
                if (entry.readSize == 0 || bound > disk_->GetLastSector()) bound = disk_->GetLastSector();
                for (int j = 0; j < 4; ++j) {
                    const Holder* other = table->entries[j].holder;
                    if (j == i || !other || other->start <= first || other->start > bound) continue;
                    bound = other->start - 1;
                }
                if (bound < entry.lastLogical) bound = entry.lastLogical;
                if (bound < first || bound - first >= 0xFFFFFFFFu) continue;
                bool changed = EntrySetChs(entry.raw.chsLast, bound, *disk_);
                const uint32_t count = uint32_t(bound - first + 1);
                if (entry.raw.count != count) {
                    entry.raw.count = count;
                    changed = true;
                }
                if (changed) table->modified = true;
            }
        }
        // The active flag: kept when some data entry is active; otherwise
        // the MBR gets one (first FAT, first data, first used, entry 0) and
        // an extended table none.
        bool anyActive = false;
        for (const TableEntry& entry : table->entries)
            if (!entry.Empty() && !IsExtendedType(entry.raw.type) && entry.raw.bootFlag >= 0x80) anyActive = true;
        if (!anyActive) {
            int chosen = -1;
            if (isMbr) {
                for (int i = 0; i < 4 && chosen < 0; ++i)
                    if (IsFatType(table->entries[i].raw.type)) chosen = i;
                for (int i = 0; i < 4 && chosen < 0; ++i) {
                    const uint8_t t = table->entries[i].raw.type;
                    if (t != 0 && !IsExtendedType(t)) chosen = i;
                }
                for (int i = 0; i < 4 && chosen < 0; ++i)
                    if (!table->entries[i].Empty()) chosen = i;
                if (chosen < 0) chosen = 0;
            }
            for (int i = 0; i < 4; ++i) table->entries[i].raw.bootFlag = i == chosen ? 0x80 : 0;
        }
        // Hidden entries go back to their on-disk form.
        const bool withBlock = !isMbr || disk_->infoPresent;
        uint8_t savedTypes[4] = {0, 0, 0, 0};
        for (int i = 0; i < 4; ++i) {
            const TableEntry& entry = table->entries[i];
            MbrEntry raw = entry.raw;
            const uint8_t type = entry.raw.type;
            const bool fatOrNtfs = IsFatOrNtfsType(uint8_t(type & ~kTypeHiddenBit));
            if (entry.restoreCode == kRestoreHidden && fatOrNtfs && !(entry.hiddenInBlock && withBlock)) {
                raw.type = uint8_t(type | kTypeHiddenBit);
            } else if (entry.restoreCode != kRestoreNone && withBlock) {
                savedTypes[i] = type;
                raw.type = entry.restoreCode == kRestoreZeroed ? 0 : kTypeHidden;
            }
            sector.Write(offsetof(TableSector, entries) + sizeof(MbrEntry) * i, raw);
        }
        if (withBlock) EncodeBootInfo14(sector, savedTypes, isMbr ? disk_->bootInfo : BootRecordInfo());
    } else if (!isMbr) {
        // An extended table that was never read writes as an empty table.
    }

    if (table->renderBuffer) {
        std::memcpy(table->renderBuffer, buffer, sizeof(TableSector));
        table->renderBuffer = nullptr;
    } else if (table->modified) {
        // Tables are written from the end of the chain towards the MBR, each
        // before the one that links to it.  After a failed write the rest
        // stay unwritten: a table written now could link to the one that
        // failed, and the disk keeps linking only to tables it holds.
        if (!writeError_.IsEmpty()) {
            table->stateFlags |= kHolderWriteError;
            return;
        }
        Common::Error writeError = disk_->Io(Fdisk::kIoWrite, table->start, buffer, 1);
        if (!writeError.IsEmpty()) {
            // The table stays marked modified: it is still to be written.
            table->stateFlags |= kHolderWriteError;
            NoteWriteError(Fdisk::WithCause(EngineError(WZT_SITE(3), kErrTableWrite), writeError));
            return;
        }
        table->modified = false;
        disk_->recheck = true;
    }
    table->stateFlags &= ~kHolderBadSignature;
}

bool PartitionScanner::Advance(ClimbCallback callback, void* user) {
    if (!disk_ || !rootSlot_) return false;
    Holder* current = Current();
    if (IsExtendedType(type_) && current && current->IsTable()) {
        if (table_) {
            const Nesting n = NestingFor(*table_, index_);
            nesting_.push_back(n);
            nestA_ += n.a;
            nestB_ += n.b;
            nestC_ += n.c;
        }
        table_ = static_cast<TableHolder*>(current);
        pass_ = 0;
        index_ = 0;
    } else {
        for (;;) {
            ++index_;
            if (index_ < 4) break;
            if (pass_ == 0) {
                pass_ = 1;
                index_ = 0;
                break;
            }
            TableHolder* done = table_;
            bool boundKnown = true;
            const uint64_t bound = TableBound(*done, boundKnown);
            if ((mode_ & kScanWrite) && (done->modified || done->renderBuffer)) BuildAndWrite(done);
            index_ = done->index;
            table_ = done->parent;
            if (callback) callback(user);
            if (!table_) {
                type_ = 0;
                return false;
            }
            if (!nesting_.empty()) {
                const Nesting n = nesting_.back();
                nesting_.pop_back();
                nestA_ -= n.a;
                nestB_ -= n.b;
                nestC_ -= n.c;
            }
            FinishTable(done, bound, boundKnown);
            pass_ = 1;
        }
    }

    const TableEntry& entry = table_->entries[index_];
    const uint8_t type = entry.raw.type;
    const bool isLink = IsExtendedType(type);
    type_ = (type != 0 && (pass_ == 0) != isLink) ? type : 0;
    start_ = entry.raw.start;
    if (type_ != 0) {
        if (isLink) {
            if (table_->IsRoot()) {
                extendedBase_ = linkBase_ = start_;
                lastLogical_ = 0;
                linkState_ = 0;
            } else {
                start_ = extendedBase_ + entry.raw.start;
            }
            size_ = 1;
        } else {
            if (!table_->IsRoot()) start_ = table_->start + entry.raw.start;
            size_ = entry.raw.count;
            if (size_ != 0 && start_ + size_ - 1 > lastLogical_) lastLogical_ = start_ + size_ - 1;
        }
        if (entry.holder) start_ = entry.holder->start;
    }
    return true;
}

}  // namespace Engine
