#include "fdisk/gpt/gpt_partitions.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "fdisk/fdisk_error.h"
#include "fdisk/simple_disk.h"

#define WZT_SOURCE_ID 0x5D1C0201

namespace Fdisk {
namespace Gpt {

uint32_t Crc32(const uint8_t* data, size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0) {
        uInt chunk = uInt(std::min<size_t>(size, 1u << 30));
        crc = crc32(crc, data, chunk);
        data += chunk;
        size -= chunk;
    }
    return uint32_t(crc);
}

bool IsEmptyEntry(const Entry& e) {
    for (uint32_t i = 0; i < 32; ++i)
        if (e[i]) return false;
    return true;
}
Common::Guid EntryUnique(const Entry& e) { return Common::GuidFromBytes(e.data() + kEntUnique); }
Common::Guid EntryType(const Entry& e) { return Common::GuidFromBytes(e.data() + kEntType); }
uint64_t EntryFirst(const Entry& e) { return Rd64(e.data() + kEntFirstLba); }
uint64_t EntryLast(const Entry& e) { return Rd64(e.data() + kEntLastLba); }
uint64_t EntryAttributes(const Entry& e) { return Rd64(e.data() + kEntAttributes); }

std::u16string EntryName(const Entry& e) {
    std::u16string name;
    for (uint32_t i = 0; i < kNameUnits; ++i) {
        char16_t c = char16_t(e[kEntName + 2 * i] | (e[kEntName + 2 * i + 1] << 8));
        if (!c) break;
        name.push_back(c);
    }
    return name;
}

namespace {

void PutName(Entry& e, const std::u16string& name) {
    std::memset(e.data() + kEntName, 0, kNameUnits * 2);
    for (size_t i = 0; i < name.size() && i < kNameUnits; ++i) {
        e[kEntName + 2 * i] = uint8_t(name[i]);
        e[kEntName + 2 * i + 1] = uint8_t(name[i] >> 8);
    }
}

uint32_t SectorSizeOf(const SimpleDisk& disk) {
    uint32_t s = disk.GetSectorSize();
    return s < 512 ? 512 : s;
}

uint64_t ArrayBytes(const uint8_t* header) {
    return uint64_t(Rd32(header + kHdrEntryCount)) * Rd32(header + kHdrEntrySize);
}

}  // namespace

GptPartitions::GptPartitions(SimpleDisk& disk, uint64_t start, uint64_t length)
    : disk_(&disk), regionStart_(start), regionLength_(length) {
    if (regionLength_ >= 0xFFFFFFFFull) regionLength_ = disk.GetLastSector() - start + 1;
    std::memset(header_, 0, sizeof header_);
}

uint32_t GptPartitions::GetArraySectors() const {
    // Whole sectors, rounded up (an array need not fill its last sector).
    uint32_t ss = SectorSizeOf(*disk_);
    uint64_t bytes = ArrayBytes(header_);
    return uint32_t((bytes + ss - 1) / ss);
}

uint64_t GptPartitions::GetHeaderLba() const { return Rd64(header_ + kHdrMyLba); }
uint64_t GptPartitions::GetAlternateLba() const { return Rd64(header_ + kHdrAlternateLba); }

void GptPartitions::RecomputeHeaderCrc(uint8_t* header) const {
    Wr32(header + kHdrCrc, 0);
    Wr32(header + kHdrCrc, Crc32(header, Rd32(header + kHdrSize) <= kHeaderBytes ? Rd32(header + kHdrSize)
                                                                                   : kHeaderBytes));
}

bool GptPartitions::ReadHeader(uint64_t lba, bool primary) {
    uint32_t ss = SectorSizeOf(*disk_);
    if (lba > disk_->GetLastSector()) return false;
    AlignedBuffer sector(ss, ss);
    if (!disk_->Io(kIoRead, lba, sector.Data(), 1).IsEmpty()) return false;
    const uint8_t* h = sector.Data();
    if (std::memcmp(h, "EFI PART", 8) != 0) return false;
    char guidText[40];
    Common::GuidToText(guidText, Common::GuidFromBytes(h + kHdrDiskGuid));
    GptLog("Gpt Disk %s LBA=%lli ALBA=%lli", guidText, (long long)Rd64(h + kHdrMyLba),
           (long long)Rd64(h + kHdrAlternateLba));
    uint32_t size = Rd32(h + kHdrSize);
    // The header must fit its sector and hold at least the defined fields.
    if (size < kHeaderBytes || size > ss) return false;
    std::vector<uint8_t> copy(h, h + size);
    Wr32(copy.data() + kHdrCrc, 0);
    if (Crc32(copy.data(), size) != Rd32(h + kHdrCrc)) {
        GptLog("Gpt crc corrupt!");
        return false;
    }
    // Fields the engine would act on must describe a layout inside the disk.
    uint64_t last = disk_->GetLastSector();
    uint32_t count = Rd32(h + kHdrEntryCount);
    uint32_t entrySize = Rd32(h + kHdrEntrySize);
    if (entrySize != kEntryBytes || count == 0 || count > kMaxEntryCount) return false;
    uint64_t arraySectors = (uint64_t(count) * entrySize + ss - 1) / ss;
    uint64_t my = Rd64(h + kHdrMyLba), alt = Rd64(h + kHdrAlternateLba);
    uint64_t first = Rd64(h + kHdrFirstUsable), lastUsable = Rd64(h + kHdrLastUsable);
    uint64_t array = Rd64(h + kHdrArrayLba);
    if (my != lba || alt > last || alt == my) return false;
    if (first > lastUsable || lastUsable > last || first == 0) return false;
    if (array > last || arraySectors > last - array + 1) return false;
    uint64_t arrayEnd = array + arraySectors - 1;
    bool arrayClear = arrayEnd < first || array > lastUsable;
    bool headerClear = (my < first || my > lastUsable) && (my < array || my > arrayEnd);
    if (!arrayClear || !headerClear) return false;
    (void)primary;
    std::memcpy(header_, h, kHeaderBytes);
    return true;
}

bool GptPartitions::ReadArray(uint64_t lba) {
    uint32_t ss = SectorSizeOf(*disk_);
    uint64_t bytes = ArrayBytes(header_);
    uint32_t sectors = GetArraySectors();
    AlignedBuffer buffer(size_t(sectors) * ss, ss);
    if (!disk_->Io(kIoRead, lba, buffer.Data(), sectors).IsEmpty()) return false;
    if (Crc32(buffer.Data(), size_t(bytes)) != Rd32(header_ + kHdrArrayCrc)) {
        GptLog("Gpt arrays crc corrupt!");
        return false;
    }
    uint32_t count = Rd32(header_ + kHdrEntryCount);
    entries_.assign(count, Entry());
    for (uint32_t i = 0; i < count; ++i)
        std::memcpy(entries_[i].data(), buffer.Data() + size_t(i) * kEntryBytes, kEntryBytes);
    return true;
}

void GptPartitions::CheckEntries() {
    entriesInvalid_ = false;
    uint64_t previousLast = 0;
    bool first = true;
    for (const Entry& e : entries_) {
        uint64_t f = EntryFirst(e), l = EntryLast(e);
        if (f > l || f < firstUsable_ || l > lastUsable_ || (!first && f <= previousLast)) {
            entriesInvalid_ = true;
            return;
        }
        previousLast = l;
        first = false;
    }
}

void GptPartitions::RefuseInvalid() const {
    if (entriesInvalid_) throw Gpt::Error(WZT_SITE(1), kErrGptRegion);
}

Common::Error GptPartitions::Load() {
    uint64_t alt = regionStart_ + regionLength_ - 1;
    GptLog("Try to load Alternate Header from %lli ", (long long)alt);
    if (!ReadHeader(alt, false)) GptLog("Warning: alternate header damaged");
    GptLog("try to loading Header from %lli", (long long)regionStart_);
    if (ReadHeader(regionStart_, true) && ReadArray(Rd64(header_ + kHdrArrayLba))) {
        fromPrimary_ = true;
    } else {
        if (!ReadHeader(alt, false) || !ReadArray(Rd64(header_ + kHdrArrayLba))) {
            entries_.clear();
            return Gpt::Error(WZT_SITE(2), kErrGptNoHeader);
        }
        GptLog("Primary header damaged. using Alternate table.");
        fromPrimary_ = false;
        uint64_t own = Rd64(header_ + kHdrMyLba);
        uint64_t other = Rd64(header_ + kHdrAlternateLba);
        Wr64(header_ + kHdrMyLba, other);
        Wr64(header_ + kHdrAlternateLba, own);
        Wr64(header_ + kHdrArrayLba, other + 1);
        RecomputeHeaderCrc(header_);
    }
    firstUsable_ = Rd64(header_ + kHdrFirstUsable);
    lastUsable_ = Rd64(header_ + kHdrLastUsable);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [](const Entry& e) {
                                      for (uint8_t b : e)
                                          if (b) return false;
                                      return true;
                                  }),
                   entries_.end());
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return EntryFirst(a) < EntryFirst(b); });
    CheckEntries();
    dirty_ = false;
    return Common::Error();
}

Common::Error GptPartitions::InitNew() {
    uint32_t s = SectorSizeOf(*disk_);
    uint64_t n = kNewArrayBytes / s;
    std::memset(header_, 0, sizeof header_);
    std::memcpy(header_, "EFI PART", 8);
    Wr32(header_ + kHdrRevision, 0x00010000);
    Wr32(header_ + kHdrSize, kHeaderBytes);
    Wr64(header_ + kHdrMyLba, 1);
    uint64_t alt = regionStart_ + regionLength_ - 1;
    Wr64(header_ + kHdrAlternateLba, alt);
    Wr64(header_ + kHdrFirstUsable, 1 + n + 1);
    Wr64(header_ + kHdrLastUsable, alt - n - 1);
    Common::Guid guid;
    Common::GenerateGuid(guid, 0);
    Common::GuidToBytes(guid, header_ + kHdrDiskGuid);
    Wr64(header_ + kHdrArrayLba, 2);
    Wr32(header_ + kHdrEntryCount, kNewEntryCount);
    Wr32(header_ + kHdrEntrySize, kEntryBytes);
    firstUsable_ = 1 + n + 1;
    lastUsable_ = alt - n - 1;
    entries_.clear();
    entriesInvalid_ = false;
    dirty_ = true;
    return Common::Error();
}

std::vector<Entry>::iterator GptPartitions::Find(const Common::Guid& unique) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (EntryUnique(*it) == unique) return it;
    throw Gpt::Error(WZT_SITE(3), kErrNoPartition);
}

void GptPartitions::AddEntry(const Entry& e) {
    uint64_t f = EntryFirst(e), l = EntryLast(e);
    if (f > l || f < firstUsable_ || l > lastUsable_) throw Gpt::Error(WZT_SITE(4), kErrGptRegion);
    auto it = entries_.begin();
    while (it != entries_.end() && EntryLast(*it) < f) ++it;
    if (it == entries_.end()) {
        entries_.push_back(e);
    } else if (l < EntryFirst(*it)) {
        entries_.insert(it, e);
    } else {
        throw Gpt::Error(WZT_SITE(5), kErrGptRegion);
    }
    dirty_ = true;
}

Common::Guid GptPartitions::CreateEntry(uint64_t start, uint64_t size, const Common::Guid& type,
                                        const std::u16string& name) {
    RefuseInvalid();
    if (entries_.size() + 1 >= Rd32(header_ + kHdrEntryCount)) throw Gpt::Error(WZT_SITE(6), kErrGptOverrun);
    if (size == 0 || start + size - 1 < start) throw Gpt::Error(WZT_SITE(7), kErrGptRegion);
    Entry e{};
    Wr64(e.data() + kEntFirstLba, start);
    Wr64(e.data() + kEntLastLba, start + size - 1);
    Common::GuidToBytes(type, e.data() + kEntType);
    Common::Guid unique;
    Common::GenerateGuid(unique, 0);
    Common::GuidToBytes(unique, e.data() + kEntUnique);
    PutName(e, name);
    AddEntry(e);
    dirty_ = true;
    return unique;
}

void GptPartitions::DeleteEntry(const Common::Guid& unique) {
    RefuseInvalid();
    auto it = Find(unique);
    if (EntryAttributes(*it) & 1) throw Gpt::Error(WZT_SITE(8), kErrGptInUse);
    entries_.erase(it);
    dirty_ = true;
}

void GptPartitions::MoveEntry(const Common::Guid& unique, uint64_t start, uint64_t size) {
    RefuseInvalid();
    GptPartitions work(*this);
    Entry moved = *work.Find(unique);
    if (size == 0 || start + size - 1 < start) throw Gpt::Error(WZT_SITE(9), kErrGptRegion);
    Wr64(moved.data() + kEntFirstLba, start);
    Wr64(moved.data() + kEntLastLba, start + size - 1);
    work.DeleteEntry(unique);
    work.AddEntry(moved);
    entries_.swap(work.entries_);
    dirty_ = true;
}

void GptPartitions::SetEntryType(const Common::Guid& unique, const Common::Guid& type) {
    RefuseInvalid();
    Common::GuidToBytes(type, Find(unique)->data() + kEntType);
    dirty_ = true;
}

void GptPartitions::SetEntryRequired(const Common::Guid& unique, bool required) {
    RefuseInvalid();
    Entry& e = *Find(unique);
    uint64_t a = EntryAttributes(e);
    Wr64(e.data() + kEntAttributes, required ? (a | 1) : (a & ~uint64_t(1)));
    dirty_ = true;
}

void GptPartitions::SetEntryName(const Common::Guid& unique, const std::u16string& name) {
    RefuseInvalid();
    PutName(*Find(unique), name);
    dirty_ = true;
}

std::vector<Entry> GptPartitions::ListWithFreeSpace() const {
    std::vector<Entry> out;
    uint64_t p = firstUsable_;
    auto free = [&out](uint64_t f, uint64_t l) {
        Entry e{};
        Wr64(e.data() + kEntFirstLba, f);
        Wr64(e.data() + kEntLastLba, l);
        out.push_back(e);
    };
    for (const Entry& e : entries_) {
        if (EntryFirst(e) > p) free(p, EntryFirst(e) - 1);
        out.push_back(e);
        if (EntryLast(e) + 1 > p) p = EntryLast(e) + 1;
    }
    if (lastUsable_ > p) free(p, lastUsable_);
    return out;
}

std::vector<uint8_t> GptPartitions::BuildArray() const {
    uint32_t ss = SectorSizeOf(*disk_);
    std::vector<uint8_t> array(size_t(GetArraySectors()) * ss, 0);
    size_t capacity = size_t(ArrayBytes(header_)) / kEntryBytes;
    for (size_t i = 0; i < entries_.size() && i < capacity; ++i)
        std::memcpy(array.data() + i * kEntryBytes, entries_[i].data(), kEntryBytes);
    return array;
}

void GptPartitions::WriteSectorsOrThrow(uint64_t lba, const uint8_t* data, uint32_t count, uint32_t site) {
    uint32_t ss = SectorSizeOf(*disk_);
    AlignedBuffer buffer(size_t(count) * ss, ss);
    std::memcpy(buffer.Data(), data, size_t(count) * ss);
    Common::Error e = disk_->Io(kIoWrite, lba, buffer.Data(), count);
    if (!e.IsEmpty()) throw Gpt::Error(e);
    (void)site;
}

void GptPartitions::Store() {
    if (!dirty_) return;
    uint32_t ss = SectorSizeOf(*disk_);
    uint32_t sectors = GetArraySectors();
    std::vector<uint8_t> array = BuildArray();
    Wr32(header_ + kHdrSize, kHeaderBytes);
    Wr32(header_ + kHdrArrayCrc, Crc32(array.data(), size_t(ArrayBytes(header_))));
    RecomputeHeaderCrc(header_);
    std::vector<uint8_t> sector(ss, 0);
    std::memcpy(sector.data(), header_, kHeaderBytes);
    WriteSectorsOrThrow(GetHeaderLba(), sector.data(), 1, 10);
    WriteSectorsOrThrow(Rd64(header_ + kHdrArrayLba), array.data(), sectors, 11);
    uint8_t alt[kHeaderBytes];
    std::memcpy(alt, header_, kHeaderBytes);
    uint64_t own = Rd64(alt + kHdrMyLba), other = Rd64(alt + kHdrAlternateLba);
    Wr64(alt + kHdrMyLba, other);
    Wr64(alt + kHdrAlternateLba, own);
    Wr64(alt + kHdrArrayLba, other - sectors);
    RecomputeHeaderCrc(alt);
    std::fill(sector.begin(), sector.end(), 0);
    std::memcpy(sector.data(), alt, kHeaderBytes);
    WriteSectorsOrThrow(other, sector.data(), 1, 12);
    WriteSectorsOrThrow(other - sectors, array.data(), sectors, 13);
}

std::shared_ptr<GptPartitions> GptPartitions::Clone() const { return std::make_shared<GptPartitions>(*this); }

void GptPartitionsRemover::Store() {
    uint32_t ss = SectorSizeOf(*disk_);
    std::vector<uint8_t> zero(ss, 0);
    WriteSectorsOrThrow(GetHeaderLba(), zero.data(), 1, 14);
    WriteSectorsOrThrow(GetAlternateLba(), zero.data(), 1, 15);
}

std::shared_ptr<GptPartitions> GptPartitionsRemover::Clone() const {
    return std::make_shared<GptPartitionsRemover>(*this);
}

}  // namespace Gpt
}  // namespace Fdisk
