// The engine's model of one disk's GUID partition table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/guid.h"
#include "fdisk/gpt/gpt_crc.h"
#include "fdisk/gpt/gpt_header_check.h"
#include "fdisk/gpt/gpt_layout.h"

namespace Fdisk {

class SimpleDisk;

namespace Gpt {

using Entry = EntryRecord;

// True when both GUIDs of the entry are zero (an unused slot or a free gap).
bool IsEmptyEntry(const Entry& entry);
Common::Guid EntryUnique(const Entry& entry);
Common::Guid EntryType(const Entry& entry);
uint64_t EntryFirst(const Entry& entry);
uint64_t EntryLast(const Entry& entry);
uint64_t EntryAttributes(const Entry& entry);
std::u16string EntryName(const Entry& entry);

class GptPartitions {
public:
    // A length of 0xFFFFFFFF or more runs the region to the disk's end; a
    // region reaching past the disk's end is cut there.
    GptPartitions(SimpleDisk& disk, uint64_t regionStart, uint64_t regionLength);
    GptPartitions(const GptPartitions&) = default;
    virtual ~GptPartitions() = default;

    // Reads both copies; the error 0x108801 when neither is usable.  Why a
    // copy was refused is logged once per copy and kept (GetVerdict).
    Common::Error Load();
    Common::Error InitNew();

    Common::Guid CreateEntry(uint64_t start, uint64_t size, const Common::Guid& type, const std::u16string& name);
    void DeleteEntry(const Common::Guid& unique);
    void MoveEntry(const Common::Guid& unique, uint64_t start, uint64_t size);
    void SetEntryType(const Common::Guid& unique, const Common::Guid& type);
    void SetEntryRequired(const Common::Guid& unique, bool required);
    void SetEntryName(const Common::Guid& unique, const std::u16string& name);
    std::vector<Entry> ListWithFreeSpace() const;

    // Writes both copies when the table changed or a lost backup copy is
    // to be put back; throws Gpt::Error on a failed write.  A lost backup
    // whose place at the disk's end lies inside a partition is not put
    // back: nothing is written and the loss stays logged.
    virtual void Store();
    virtual std::shared_ptr<GptPartitions> Clone() const;

    uint32_t GetArraySectors() const;
    uint64_t GetHeaderLba() const;
    uint64_t GetAlternateLba() const;
    uint64_t GetFirstUsable() const { return firstUsable_; }
    uint64_t GetLastUsable() const { return lastUsable_; }
    const std::vector<Entry>& Entries() const { return entries_; }
    const HeaderRecord& Header() const { return header_; }
    bool IsDirty() const { return dirty_; }
    // Which copy the table was loaded from: true for the primary one.
    bool LoadedFromPrimary() const { return fromPrimary_; }
    // The loaded entries overlap or leave the usable area: edits are refused.
    bool EntriesInvalid() const { return entriesInvalid_; }
    // The primary copy was valid but the backup lay past the disk's end; the
    // next Store writes it at the disk's last sector when no partition
    // reaches there.
    bool BackupMissing() const { return backupMissing_; }
    // The verdict of the last load on one copy.
    const HeaderVerdict& GetVerdict(HeaderCopy copy) const {
        return copy == HeaderCopy::Primary ? primaryVerdict_ : alternateVerdict_;
    }
    SimpleDisk& GetDisk() const { return *disk_; }

protected:
    void WriteSectorsOrThrow(uint64_t lba, const uint8_t* data, uint32_t count);
    std::vector<uint8_t> BuildArray() const;

    SimpleDisk* disk_;
    uint64_t regionStart_;
    uint64_t regionLength_;
    HeaderRecord header_;
    uint64_t firstUsable_ = 0;
    uint64_t lastUsable_ = 0;
    std::vector<Entry> entries_;
    bool dirty_ = false;
    bool fromPrimary_ = true;
    bool entriesInvalid_ = false;
    bool backupMissing_ = false;
    HeaderVerdict primaryVerdict_;
    HeaderVerdict alternateVerdict_;

private:
    HeaderVerdict ReadHeader(uint64_t lba, HeaderCopy copy, HeaderRecord& out);
    HeaderVerdict ReadArray(uint64_t lba);
    void NoteVerdict(HeaderCopy copy, uint64_t lba, const HeaderVerdict& verdict);
    void CheckEntries();
    void RefuseInvalid() const;
    std::vector<Entry>::iterator Find(const Common::Guid& unique);
    void AddEntry(const Entry& entry);
    bool loggedRefusal_[2] = {false, false};
};

// Header checksum over the header's own size (at most the 92 defined
// bytes), with the checksum field zero.
void RecomputeHeaderCrc(HeaderRecord& header);

// The variant whose Store wipes both header sectors.
class GptPartitionsRemover : public GptPartitions {
public:
    // Taking the table off is a change of the disk: the next commit stores it.
    explicit GptPartitionsRemover(const GptPartitions& other) : GptPartitions(other) { dirty_ = true; }
    void Store() override;
    std::shared_ptr<GptPartitions> Clone() const override;
};

}  // namespace Gpt
}  // namespace Fdisk
