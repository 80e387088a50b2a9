/*
 * Holds one disk's GUID partition table in memory: reads and checks it, edits the entry list, and
 * writes both copies back. Load or InitNew must come first, since they fill the header, the usable
 * range and the entry list that the other methods share. Edits work on that list, kept sorted by
 * first sector, and raise a dirty flag; the disk changes when Store runs. Load reports failure
 * through its return value, while the edits and the sector writes throw. The remover variant keeps
 * the same state but wipes the headers instead of storing a table.
 */
#include "fdisk/gpt/gpt_partitions.h"

#include <algorithm>
#include <cstring>

#include "fdisk/fdisk_error.h"
#include "fdisk/simple_disk.h"

#define WZT_SOURCE_ID 0x5D1C0201

namespace Fdisk {
namespace Gpt {

// Looks at the two GUIDs alone, so the gaps made by ListWithFreeSpace, which have sector numbers
// but no GUIDs, count as empty. IsAllZero below is stricter and compares all 128 bytes.
bool IsEmptyEntry(const Entry& e) {
    static const uint8_t zero[16] = {};
    return std::memcmp(e.typeGuid, zero, 16) == 0 && std::memcmp(e.uniqueGuid, zero, 16) == 0;
}
Common::Guid EntryUnique(const Entry& e) { return Common::GuidFromBytes(e.uniqueGuid); }
Common::Guid EntryType(const Entry& e) { return Common::GuidFromBytes(e.typeGuid); }
uint64_t EntryFirst(const Entry& e) { return e.firstLba; }
uint64_t EntryLast(const Entry& e) { return e.lastLba; }
uint64_t EntryAttributes(const Entry& e) { return e.attributes; }

// A name that uses all 36 units has no terminator on disk, so the loop is bounded by the field as
// well as by a zero unit.
std::u16string EntryName(const Entry& e) {
    std::u16string name;
    for (uint32_t i = 0; i < kNameUnits; ++i) {
        char16_t unit = char16_t(e.name[i].Get());
        if (!unit) break;
        name.push_back(unit);
    }
    return name;
}

// Must run after the last change to any other header field, because the checksum covers them all,
// the entry array's CRC included.
void RecomputeHeaderCrc(HeaderRecord& header) {
    // The checksum is defined with its own field as zero; leaving the old value in would give a
    // different result.
    header.headerCrc = 0;
    // An accepted header may state a size up to a whole sector, but only 92 bytes are held here,
    // so the cap stops the CRC from reading past the record.
    uint32_t covered = std::min<uint32_t>(header.headerSize, kHeaderBytes);
    header.headerCrc = Crc32(&header, covered);
}

namespace {

// Names longer than 36 units are cut; shorter ones are padded with zeros, which also clears what
// is left of a longer previous name.
void PutName(Entry& e, const std::u16string& name) {
    for (uint32_t i = 0; i < kNameUnits; ++i) e.name[i] = uint16_t(i < name.size() ? name[i] : 0);
}

// Reported sizes below 512, zero included, become 512, so buffers can hold a header and divisions
// by the sector size are defined.
uint32_t SectorSizeOf(const SimpleDisk& disk) {
    uint32_t s = disk.GetSectorSize();
    return s < 512 ? 512 : s;
}

bool IsAllZero(const Entry& e) {
    static const Entry zero{};
    return e == zero;
}

const char* CopyName(HeaderCopy copy) { return copy == HeaderCopy::Primary ? "primary" : "alternate"; }

}  // namespace

// The region is the sector span of the protective entry; its last sector is where Load looks for
// the alternate header. With start 1 and last sector 999, a length of 0xFFFFFFFF is cut to 999,
// which puts the alternate at 1 + 999 - 1 = 999. A start beyond the disk gives length 0, which
// ReadHeader refuses.
GptPartitions::GptPartitions(SimpleDisk& disk, uint64_t start, uint64_t length)
    : disk_(&disk), regionStart_(start), regionLength_(length), header_() {
    const uint64_t lastSector = disk.GetLastSector();
    // The protective entry of a disk made smaller still names the old size:
    // the region ends with the disk.
    if (regionLength_ >= 0xFFFFFFFFull || start > lastSector || regionLength_ > lastSector - start + 1)
        regionLength_ = start <= lastSector ? lastSector - start + 1 : 0;
}

// Example: 128 entries of 128 bytes are 16384 bytes, so 32 sectors of 512 bytes or 4 of 4096.
uint32_t GptPartitions::GetArraySectors() const {
    // Whole sectors, rounded up (an array need not fill its last sector).
    return uint32_t(ArraySectors(header_.ArrayBytes(), SectorSizeOf(*disk_)));
}

uint64_t GptPartitions::GetHeaderLba() const { return header_.myLba; }
uint64_t GptPartitions::GetAlternateLba() const { return header_.alternateLba; }

// Remembers the latest verdict for each copy but logs just the first refusal per copy. Load can
// read the alternate header twice and would otherwise log the same damage twice; it resets the
// flags at its start.
void GptPartitions::NoteVerdict(HeaderCopy copy, uint64_t lba, const HeaderVerdict& verdict) {
    (copy == HeaderCopy::Primary ? primaryVerdict_ : alternateVerdict_) = verdict;
    bool& logged = loggedRefusal_[copy == HeaderCopy::Primary ? 0 : 1];
    if (verdict.Accepted() || logged) return;
    logged = true;
    GptLog("Gpt %s header at %lli refused: %s (value %llu)", CopyName(copy), (long long)lba,
           HeaderRefusalText(verdict.refusal), (unsigned long long)verdict.value);
}

// Fills `out` on acceptance only, although CheckHeader may fill its own output for a refused copy
// too. Each outcome, early returns included, passes through NoteVerdict.
HeaderVerdict GptPartitions::ReadHeader(uint64_t lba, HeaderCopy copy, HeaderRecord& out) {
    HeaderVerdict verdict;
    const uint32_t sectorSize = SectorSizeOf(*disk_);
    // With an empty region the caller's computed sector means nothing (start + 0 - 1 lies before
    // the region), so it is refused even if it falls on the disk.
    if (lba > disk_->GetLastSector() || regionLength_ == 0) {
        verdict.refusal = HeaderRefusal::OutsideDisk;
        verdict.value = lba;
        NoteVerdict(copy, lba, verdict);
        return verdict;
    }
    AlignedBuffer sector(sectorSize, sectorSize);
    if (!disk_->Io(kIoRead, lba, sector.Data(), 1).IsEmpty()) {
        verdict.refusal = HeaderRefusal::ReadFailed;
        verdict.value = lba;
        NoteVerdict(copy, lba, verdict);
        return verdict;
    }
    DiskShape shape;
    shape.lastSector = disk_->GetLastSector();
    shape.sectorSize = sectorSize;
    const Common::Layout::ByteView bytes(sector.Data(), sectorSize);
    HeaderRecord header{};
    verdict = CheckHeader(bytes, lba, copy, shape, header);
    // Read again from the raw bytes because CheckHeader replaces the alternate LBA when the backup
    // is missing; the log should show what the disk really holds.
    HeaderRecord stored{};
    if (verdict.refusal != HeaderRefusal::Signature && bytes.Read(0, stored)) {
        char guidText[40];
        Common::GuidToText(guidText, Common::GuidFromBytes(stored.diskGuid));
        GptLog("Gpt Disk %s LBA=%lli ALBA=%lli", guidText, (long long)stored.myLba.Get(),
               (long long)stored.alternateLba.Get());
    }
    if (verdict.refusal == HeaderRefusal::HeaderCrc) GptLog("Gpt crc corrupt!");
    NoteVerdict(copy, lba, verdict);
    if (verdict.Accepted()) out = header;
    return verdict;
}

// Needs header_ to be set already, as the entry count, byte size and expected CRC come from it.
// entries_ is replaced only once the checksum matches.
HeaderVerdict GptPartitions::ReadArray(uint64_t lba) {
    HeaderVerdict verdict;
    const uint32_t sectorSize = SectorSizeOf(*disk_);
    const uint64_t bytes = header_.ArrayBytes();
    const uint32_t sectors = GetArraySectors();
    AlignedBuffer buffer(size_t(sectors) * sectorSize, sectorSize);
    if (!disk_->Io(kIoRead, lba, buffer.Data(), sectors).IsEmpty()) {
        verdict.refusal = HeaderRefusal::ReadFailed;
        verdict.value = lba;
        return verdict;
    }
    // The CRC covers count x size bytes exactly, not the padding in the last sector: 100 entries
    // are 12800 bytes, though 25 sectors of 512 happen to fit them exactly, and 101 entries leave
    // 384 bytes uncovered.
    const uint32_t crc = Crc32(buffer.Data(), size_t(bytes));
    if (crc != header_.entryArrayCrc) {
        GptLog("Gpt arrays crc corrupt!");
        verdict.refusal = HeaderRefusal::ArrayCrc;
        verdict.value = crc;
        return verdict;
    }
    const Common::Layout::ByteView array(buffer.Data(), size_t(bytes));
    const uint32_t count = header_.entryCount;
    entries_.assign(count, Entry{});
    for (uint32_t i = 0; i < count; ++i)
        if (!array.Read(uint64_t(i) * kEntryBytes, entries_[i])) {
            verdict.refusal = HeaderRefusal::EntryCount;
            verdict.value = count;
            return verdict;
        }
    return verdict;
}

// Relies on the list being sorted by first sector, so comparing each entry with the one before it
// finds any overlap: 100..199 followed by 199..300 is invalid, followed by 200..300 is not. A bad
// table is still loaded and can be listed; the flag makes the edits refuse it.
void GptPartitions::CheckEntries() {
    entriesInvalid_ = false;
    uint64_t previousLast = 0;
    bool firstEntry = true;
    for (const Entry& e : entries_) {
        const uint64_t first = EntryFirst(e), last = EntryLast(e);
        if (first > last || first < firstUsable_ || last > lastUsable_ || (!firstEntry && first <= previousLast)) {
            entriesInvalid_ = true;
            return;
        }
        previousLast = last;
        firstEntry = false;
    }
}

// Called first in each edit: AddEntry's search for a free place assumes a sorted list without
// overlaps, which a flagged table does not give.
void GptPartitions::RefuseInvalid() const {
    if (entriesInvalid_) throw Gpt::Error(WZT_SITE(1), kErrGptRegion);
}

// Tries the primary header and its array, then falls back to the alternate pair if either is
// refused. The alternate is also read up front, so damage to it is logged even when the primary is
// good. When both fail, the entry list is emptied and an error returned.
Common::Error GptPartitions::Load() {
    loggedRefusal_[0] = loggedRefusal_[1] = false;
    backupMissing_ = false;
    const uint64_t alternateSector = regionStart_ + regionLength_ - 1;
    GptLog("Try to load Alternate Header from %lli ", (long long)alternateSector);
    HeaderRecord alternate{};
    if (!ReadHeader(alternateSector, HeaderCopy::Alternate, alternate).Accepted())
        GptLog("Warning: alternate header damaged");
    GptLog("try to loading Header from %lli", (long long)regionStart_);
    HeaderRecord primary{};
    HeaderVerdict primaryVerdict = ReadHeader(regionStart_, HeaderCopy::Primary, primary);
    if (primaryVerdict.Accepted()) {
        // Set before the array is checked because ReadArray works from header_; if the array is
        // refused, the fallback overwrites it.
        header_ = primary;
        HeaderVerdict arrayVerdict = ReadArray(header_.entryArrayLba);
        if (!arrayVerdict.Accepted()) {
            // The array's verdict replaces the header's, so the missing-backup finding has to be
            // carried over or it would be lost from the recorded verdict.
            arrayVerdict.backupMissing = primaryVerdict.backupMissing;
            primaryVerdict = arrayVerdict;
            NoteVerdict(HeaderCopy::Primary, regionStart_, arrayVerdict);
        }
    }
    if (primaryVerdict.Accepted()) {
        fromPrimary_ = true;
        if (primaryVerdict.backupMissing) {
            backupMissing_ = true;
            GptLog("Warning: backup header missing; it is written at %lli when the disk's table is next written",
                   (long long)header_.alternateLba.Get());
        }
    } else {
        HeaderVerdict fallback = ReadHeader(alternateSector, HeaderCopy::Alternate, alternate);
        if (fallback.Accepted()) {
            header_ = alternate;
            fallback = ReadArray(header_.entryArrayLba);
            NoteVerdict(HeaderCopy::Alternate, alternateSector, fallback);
        }
        if (!fallback.Accepted()) {
            entries_.clear();
            return Gpt::Error(WZT_SITE(2), kErrGptNoHeader);
        }
        GptLog("Primary header damaged. using Alternate table.");
        fromPrimary_ = false;
        // Turns the alternate header into the primary's view, since Store and the remover expect
        // header_ to describe the primary copy. A backup at 999 naming 1 becomes own LBA 1,
        // alternate 999, array at 2; the changed fields then need a new CRC.
        const uint64_t ownLba = header_.myLba;
        const uint64_t primaryLba = header_.alternateLba;
        header_.myLba = primaryLba;
        header_.alternateLba = ownLba;
        header_.entryArrayLba = primaryLba + 1;
        RecomputeHeaderCrc(header_);
    }
    firstUsable_ = header_.firstUsableLba;
    lastUsable_ = header_.lastUsableLba;
    // Unused slots go first; being all zero, they would sort to the front and fail the range
    // check.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), IsAllZero), entries_.end());
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return EntryFirst(a) < EntryFirst(b); });
    CheckEntries();
    dirty_ = false;
    return Common::Error();
}

// Builds an empty table in memory and marks it dirty; nothing reaches the disk, and the CRCs stay
// unset, until Store. With 512-byte sectors the array takes 32 sectors, 2 to 33, so the first
// usable sector is 34. With the alternate header at 999, the last usable is 966 and the backup
// array gets 967 to 998.
Common::Error GptPartitions::InitNew() {
    const uint32_t sectorSize = SectorSizeOf(*disk_);
    const uint64_t arraySectors = kNewArrayBytes / sectorSize;
    const uint64_t alternateLba = regionStart_ + regionLength_ - 1;
    header_ = HeaderRecord{};
    std::memcpy(header_.signature, kSignature, sizeof kSignature);
    header_.revision = kRevision;
    header_.headerSize = kHeaderBytes;
    header_.myLba = 1;
    header_.alternateLba = alternateLba;
    header_.firstUsableLba = 1 + arraySectors + 1;
    header_.lastUsableLba = alternateLba - arraySectors - 1;
    Common::Guid guid;
    // Mode 0 always gives a GUID.
    (void)Common::GenerateGuid(guid, 0);
    Common::GuidToBytes(guid, header_.diskGuid);
    header_.entryArrayLba = 2;
    header_.entryCount = kNewEntryCount;
    header_.entrySize = kEntryBytes;
    firstUsable_ = header_.firstUsableLba;
    lastUsable_ = header_.lastUsableLba;
    entries_.clear();
    entriesInvalid_ = false;
    backupMissing_ = false;
    dirty_ = true;
    return Common::Error();
}

// Throws when the GUID is absent, so callers may use the result unchecked, but only until entries_
// is next inserted into or erased from.
std::vector<Entry>::iterator GptPartitions::Find(const Common::Guid& unique) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (EntryUnique(*it) == unique) return it;
    throw Gpt::Error(WZT_SITE(3), kErrNoPartition);
}

void GptPartitions::AddEntry(const Entry& e) {
    const uint64_t first = EntryFirst(e), last = EntryLast(e);
    if (first > last || first < firstUsable_ || last > lastUsable_) throw Gpt::Error(WZT_SITE(4), kErrGptRegion);
    auto it = entries_.begin();
    while (it != entries_.end() && EntryLast(*it) < first) ++it;
    if (it == entries_.end()) {
        entries_.push_back(e);
    } else if (last < EntryFirst(*it)) {
        entries_.insert(it, e);
    } else {
        throw Gpt::Error(WZT_SITE(5), kErrGptRegion);
    }
    dirty_ = true;
}

Common::Guid GptPartitions::CreateEntry(uint64_t start, uint64_t size, const Common::Guid& type,
                                        const std::u16string& name) {
    RefuseInvalid();
    if (entries_.size() + 1 >= header_.entryCount) throw Gpt::Error(WZT_SITE(6), kErrGptOverrun);
    // The second test catches a range that wraps past 64 bits. Size 0 needs its own test: with
    // start 0 the end would wrap to the largest value and pass the second one.
    if (size == 0 || start + size - 1 < start) throw Gpt::Error(WZT_SITE(7), kErrGptRegion);
    Entry e{};
    e.firstLba = start;
    e.lastLba = start + size - 1;
    Common::GuidToBytes(type, e.typeGuid);
    Common::Guid unique;
    // Mode 0 always gives a GUID.
    (void)Common::GenerateGuid(unique, 0);
    Common::GuidToBytes(unique, e.uniqueGuid);
    PutName(e, name);
    AddEntry(e);
    dirty_ = true;
    return unique;
}

// An entry with the required attribute is refused; SetEntryRequired must clear the bit first.
// MoveEntry deletes through here too, so the same refusal applies to moves.
void GptPartitions::DeleteEntry(const Common::Guid& unique) {
    RefuseInvalid();
    auto it = Find(unique);
    if (EntryAttributes(*it) & kRequiredAttribute) throw Gpt::Error(WZT_SITE(8), kErrGptInUse);
    entries_.erase(it);
    dirty_ = true;
}

void GptPartitions::MoveEntry(const Common::Guid& unique, uint64_t start, uint64_t size) {
    RefuseInvalid();
    // The move is done on a copy, so a throw at any step leaves this table as it was. Deleting the
    // old entry before adding the new one lets the new range overlap the old, as when a partition
    // grows in place.
    GptPartitions work(*this);
    Entry moved = *work.Find(unique);
    if (size == 0 || start + size - 1 < start) throw Gpt::Error(WZT_SITE(9), kErrGptRegion);
    moved.firstLba = start;
    moved.lastLba = start + size - 1;
    work.DeleteEntry(unique);
    work.AddEntry(moved);
    entries_.swap(work.entries_);
    dirty_ = true;
}

void GptPartitions::SetEntryType(const Common::Guid& unique, const Common::Guid& type) {
    RefuseInvalid();
    Common::GuidToBytes(type, Find(unique)->typeGuid);
    dirty_ = true;
}

// Changes bit 0 alone; the other attribute bits are kept.
void GptPartitions::SetEntryRequired(const Common::Guid& unique, bool required) {
    RefuseInvalid();
    Entry& e = *Find(unique);
    const uint64_t attributes = EntryAttributes(e);
    e.attributes = required ? (attributes | kRequiredAttribute) : (attributes & ~kRequiredAttribute);
    dirty_ = true;
}

void GptPartitions::SetEntryName(const Common::Guid& unique, const std::u16string& name) {
    RefuseInvalid();
    PutName(*Find(unique), name);
    dirty_ = true;
}

// Lists the entries in disk order with the gaps between them as entries without GUIDs. For a
// usable range of 34..1000 and one entry at 100..199 the result is gap 34..99, the entry, gap
// 200..1000.
std::vector<Entry> GptPartitions::ListWithFreeSpace() const {
    std::vector<Entry> out;
    uint64_t position = firstUsable_;
    auto emitFree = [&out](uint64_t first, uint64_t last) {
        Entry gap{};
        gap.firstLba = first;
        gap.lastLba = last;
        out.push_back(gap);
    };
    for (const Entry& e : entries_) {
        if (EntryFirst(e) > position) emitFree(position, EntryFirst(e) - 1);
        out.push_back(e);
        // The position moves forward only, so in a table with overlapping entries a short one
        // inside a longer one does not make occupied sectors appear free.
        if (EntryLast(e) + 1 > position) position = EntryLast(e) + 1;
    }
    if (lastUsable_ > position) emitFree(position, lastUsable_);
    return out;
}

// Entries are packed from slot 0 in list order, so a slot follows the entry's place on the disk,
// not the slot it was read from. The remaining slots and the sector padding stay zero.
std::vector<uint8_t> GptPartitions::BuildArray() const {
    std::vector<uint8_t> array(size_t(GetArraySectors()) * SectorSizeOf(*disk_), 0);
    const Common::Layout::MutableByteView view(array);
    const size_t capacity = size_t(header_.ArrayBytes()) / kEntryBytes;
    for (size_t i = 0; i < entries_.size() && i < capacity; ++i)
        if (!view.Write(uint64_t(i) * kEntryBytes, entries_[i])) break;
    return array;
}

// The data is copied to an aligned buffer for the transfer; `data` must hold count whole sectors.
void GptPartitions::WriteSectorsOrThrow(uint64_t lba, const uint8_t* data, uint32_t count) {
    const uint32_t sectorSize = SectorSizeOf(*disk_);
    AlignedBuffer buffer(size_t(count) * sectorSize, sectorSize);
    std::memcpy(buffer.Data(), data, size_t(count) * sectorSize);
    Common::Error e = disk_->Io(kIoWrite, lba, buffer.Data(), count);
    if (!e.IsEmpty()) throw Gpt::Error(e);
}

void GptPartitions::Store() {
    // A missing backup is reason enough to write, even without an edit.
    if (!dirty_ && !backupMissing_) return;
    const uint32_t sectorSize = SectorSizeOf(*disk_);
    const uint32_t arraySectors = GetArraySectors();
    if (backupMissing_) {
        // The backup's new place (its array and header at the disk's end)
        // must hold no partition's sectors: a partition that now reaches
        // past the disk's end keeps its data, and the disk is left alone.
        const uint64_t backupLast = header_.alternateLba;
        const uint64_t backupFirst = backupLast >= arraySectors ? backupLast - arraySectors : 0;
        for (const Entry& e : entries_) {
            if (EntryFirst(e) <= backupLast && backupFirst <= EntryLast(e)) {
                GptLog("Warning: backup header missing; not written: a partition reaches past %lli",
                       (long long)backupFirst);
                return;
            }
        }
    }
    std::vector<uint8_t> array = BuildArray();
    // The size is set to the 92 bytes written here, and the array's CRC is put in the header
    // before the header's own CRC is taken over it.
    header_.headerSize = kHeaderBytes;
    header_.entryArrayCrc = Crc32(array.data(), size_t(header_.ArrayBytes()));
    RecomputeHeaderCrc(header_);

    std::vector<uint8_t> sector(sectorSize, 0);
    const Common::Layout::MutableByteView sectorView(sector);
    (void)sectorView.Write(0, header_);  // a sector always holds the 92 bytes
    WriteSectorsOrThrow(GetHeaderLba(), sector.data(), 1);
    WriteSectorsOrThrow(header_.entryArrayLba, array.data(), arraySectors);

    // The backup copy: the headers' LBAs swapped, its array just below it.
    HeaderRecord backup = header_;
    const uint64_t primaryLba = header_.myLba;
    const uint64_t backupLba = header_.alternateLba;
    backup.myLba = backupLba;
    backup.alternateLba = primaryLba;
    backup.entryArrayLba = backupLba - arraySectors;
    // The backup has different LBAs, so it cannot share the primary's checksum.
    RecomputeHeaderCrc(backup);
    std::fill(sector.begin(), sector.end(), 0);
    (void)sectorView.Write(0, backup);
    WriteSectorsOrThrow(backupLba, sector.data(), 1);
    WriteSectorsOrThrow(backupLba - arraySectors, array.data(), arraySectors);
    // Reached only after all four writes succeed; a throw before this leaves the flag set and the
    // next Store tries again.
    backupMissing_ = false;
}

std::shared_ptr<GptPartitions> GptPartitions::Clone() const { return std::make_shared<GptPartitions>(*this); }

// Zeroes the header sectors and leaves the entry arrays in place. It works for a table loaded from
// the alternate copy too, as Load has already put the LBAs in primary order.
void GptPartitionsRemover::Store() {
    std::vector<uint8_t> zero(SectorSizeOf(*disk_), 0);
    WriteSectorsOrThrow(GetHeaderLba(), zero.data(), 1);
    // A lost backup has no header to wipe: the disk's last sector is not
    // one.
    if (!backupMissing_) WriteSectorsOrThrow(GetAlternateLba(), zero.data(), 1);
}

// Builds a remover, not a plain table, so that the copy still wipes when stored.
std::shared_ptr<GptPartitions> GptPartitionsRemover::Clone() const {
    return std::make_shared<GptPartitionsRemover>(*this);
}

}  // namespace Gpt
}  // namespace Fdisk
