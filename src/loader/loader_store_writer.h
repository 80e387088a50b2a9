// The loader store writer: builds the loader area inside the container
// file.  Every record is copied block by block into the container; then
// the block list (the cluster of every data block, in order), its index,
// the index sector, the loader image's sector list and the loader boot
// sector are added, so that the boot code reaches every byte by raw sector
// reads.  The configuration text ("lodekit.cfg") is built here too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "loader/activation_context.h"
#include "loader/loader_area.h"
#include "loader/loader_config.h"

namespace LoaderActivator {

// The process's counter of default "file%04d.dat" names (1..9999).
std::string NextNumberedName();

// The absolute sector of a byte of the container (the file's "GSEC"
// answer, counted from the partition or from the data area as the file
// says).  Throws "Get file sector error" (0x5F000B).
uint64_t ContainerSector(ActivationContext& context, uint64_t offset);

// Iterates over what an activation produced: (directory, name) pairs.
class FileIterator {
public:
    virtual ~FileIterator();
    virtual bool AtEnd() = 0;
    virtual void Next() = 0;
    virtual std::shared_ptr<rio_dir> GetDirectory() = 0;
    virtual std::u16string GetName() = 0;
};

class LoaderStoreWriter {
public:
    struct Entry {
        uint32_t kind = 0;
        std::string name;
        std::string parameters;
        uint32_t offset = 0;
        uint32_t size = 0;
        uint32_t first_block = 0;
    };

    // Starts an activation: options, "[28-3-28]", the boot sector and
    // index buffers, the produced-files list, an empty layout.
    void Reset(ActivationContext& context, uint32_t options);
    void AddMessageLine(const std::string& text) { text_.AddMessageLine(text); }
    void AddSystemBootLine(ActivationContext& context);
    void WriteHeaderPlaceholder(ActivationContext& context);
    void AddScratchRecord(ActivationContext& context);
    // Copies the record's data (offset and size 0) or only reserves room.
    void AddRecord(LoaderFileRecord& record, ActivationContext& context, uint32_t offset = 0, uint32_t size = 0);
    void AddSavedMbrRecords(ActivationContext& context);
    void StoreConfiguration(LoaderFileRecord& record, ActivationContext& context);
    void WriteFileTable(ActivationContext& context);
    void AddLoaderImageRecord(LoaderFileRecord& record, ActivationContext& context);
    void BuildIndexes(ActivationContext& context);
    // The absolute sector of the stored boot sector.
    uint64_t BootSectorSector(ActivationContext& context);
    void WriteActivatorHeader(ActivationContext& context);

    std::unique_ptr<FileIterator> CreateFileIterator() const;
    void SetProducedName(const std::u16string& name);

    const std::vector<Entry>& Layout() const { return layout_; }
    const std::string& ConfigurationText() const { return text_.Text(); }

private:
    uint32_t Blocks(uint32_t size, uint32_t unit) const { return uint32_t((uint64_t(size) + unit - 1) / unit); }
    uint32_t NextFreeOffset(const ActivationContext& context) const;
    std::pair<uint32_t, uint32_t> CopyRecordData(LoaderFileRecord& record, ActivationContext& context);
    Entry* FirstOfKind(LoaderRecordKind kind);
    void Reserve(LoaderRecordKind kind, uint32_t size, ActivationContext& context);
    void FillIndex(const std::vector<Entry>& sources, LoaderRecordKind target_kind, uint32_t unit,
                   ActivationContext& context);
    void FlushIndexBlock(Entry* target, uint32_t unit, uint32_t& count, uint32_t& flushed,
                         ActivationContext& context);
    void WriteIndexBlock(const uint8_t* data, uint32_t position, const Entry& target, ActivationContext& context);

    uint32_t options_ = 0;
    LoaderConfigurationText text_;
    std::vector<uint8_t> boot_sector_;       // one block, the boot sector image first
    size_t patch_offset_ = 0;                // of the BootPatchRecord in it
    uint32_t highest_cluster_ = 0;
    std::vector<uint8_t> index_;             // two blocks: entries, read-back area
    std::vector<std::pair<std::shared_ptr<rio_dir>, std::u16string>> produced_;
    ActivatorHeader header_{};
    std::vector<Entry> layout_;
    // Bytes of in-memory records (file table, generated text) that must
    // outlive their StrFileImpl.
    std::vector<std::shared_ptr<std::vector<uint8_t>>> held_;
};

}  // namespace LoaderActivator
