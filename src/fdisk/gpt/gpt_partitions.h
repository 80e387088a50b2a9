// The engine's model of one disk's GUID partition table.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/error.h"
#include "fdisk/gpt/gpt_layout.h"

namespace Fdisk {

class SimpleDisk;

namespace Gpt {

using Entry = std::array<uint8_t, kEntryBytes>;

bool IsEmptyEntry(const Entry& entry);
Common::Guid EntryUnique(const Entry& entry);
Common::Guid EntryType(const Entry& entry);
uint64_t EntryFirst(const Entry& entry);
uint64_t EntryLast(const Entry& entry);
uint64_t EntryAttributes(const Entry& entry);
std::u16string EntryName(const Entry& entry);

// CRC-32 of the header and array checksums.
uint32_t Crc32(const uint8_t* data, size_t size);

class GptPartitions {
public:
    // A length of 0xFFFFFFFF or more runs the region to the disk's end.
    GptPartitions(SimpleDisk& disk, uint64_t regionStart, uint64_t regionLength);
    GptPartitions(const GptPartitions&) = default;
    virtual ~GptPartitions() = default;

    // Reads both copies; the error 0x108801 when neither is usable.
    Common::Error Load();
    Common::Error InitNew();

    Common::Guid CreateEntry(uint64_t start, uint64_t size, const Common::Guid& type, const std::u16string& name);
    void DeleteEntry(const Common::Guid& unique);
    void MoveEntry(const Common::Guid& unique, uint64_t start, uint64_t size);
    void SetEntryType(const Common::Guid& unique, const Common::Guid& type);
    void SetEntryRequired(const Common::Guid& unique, bool required);
    void SetEntryName(const Common::Guid& unique, const std::u16string& name);
    std::vector<Entry> ListWithFreeSpace() const;

    virtual void Store();
    virtual std::shared_ptr<GptPartitions> Clone() const;

    uint32_t GetArraySectors() const;
    uint64_t GetHeaderLba() const;
    uint64_t GetAlternateLba() const;
    uint64_t GetFirstUsable() const { return firstUsable_; }
    uint64_t GetLastUsable() const { return lastUsable_; }
    const std::vector<Entry>& Entries() const { return entries_; }
    bool IsDirty() const { return dirty_; }
    // Which copy the table was loaded from: true for the primary one.
    bool LoadedFromPrimary() const { return fromPrimary_; }
    // The loaded entries overlap or leave the usable area: edits are refused.
    bool EntriesInvalid() const { return entriesInvalid_; }
    SimpleDisk& GetDisk() const { return *disk_; }

protected:
    void WriteSectorsOrThrow(uint64_t lba, const uint8_t* data, uint32_t count, uint32_t site);
    std::vector<uint8_t> BuildArray() const;

    SimpleDisk* disk_;
    uint64_t regionStart_;
    uint64_t regionLength_;
    uint8_t header_[kHeaderBytes];
    uint64_t firstUsable_ = 0;
    uint64_t lastUsable_ = 0;
    std::vector<Entry> entries_;
    bool dirty_ = false;
    bool fromPrimary_ = true;
    bool entriesInvalid_ = false;

private:
    bool ReadHeader(uint64_t lba, bool primary);
    bool ReadArray(uint64_t lba);
    void CheckEntries();
    void RefuseInvalid() const;
    std::vector<Entry>::iterator Find(const Common::Guid& unique);
    void AddEntry(const Entry& entry);
    void RecomputeHeaderCrc(uint8_t* header) const;
};

// The variant whose Store wipes both header sectors.
class GptPartitionsRemover : public GptPartitions {
public:
    explicit GptPartitionsRemover(const GptPartitions& other) : GptPartitions(other) {}
    void Store() override;
    std::shared_ptr<GptPartitions> Clone() const override;
};

}  // namespace Gpt
}  // namespace Fdisk
