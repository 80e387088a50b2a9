/*
 * Writes the loader's records one after another into a single container file, then builds the
 * indexes through which boot code can find their blocks by disk position. `layout_` lists what
 * lies where: AddRecord appends to it, and the file table, configuration and indexes are all
 * derived from it. Reset comes first, then the header placeholder, the records, BuildIndexes and
 * last WriteActivatorHeader. Records are copied at the container's current position, which
 * BuildIndexes moves, so all copying must be done before it.
 */
#include "loader/loader_store_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/convert.h"
#include "common/layout.h"
#include "loader/activation_errors.h"
#include "loader/activator_errors.h"
#include "loader/loader_dir.h"
#include "loader/loader_mbr.h"

#define WZT_SOURCE_ID 0x00B13701

namespace LoaderActivator {

namespace {

using Kind = LoaderRecordKind;
using Common::Layout::ByteView;
using Common::Layout::MutableByteView;

constexpr uint32_t kCopyBuffer = 64 * 1024;
// Offsets and sizes in the layout have 32 bits, so a source of 2 GiB or more is refused.
constexpr uint64_t kLargestSource = 0x80000000ULL;
constexpr uint32_t kIndexSectorSkip = offsetof(IndexSectorLayout, top_map);
// 122 entries of 4 bytes make 488 bytes.
constexpr uint32_t kIndexSectorEntriesBytes = kTopMapEntries * 4;
constexpr uint32_t kStoreErrorNotSupported = 0x4000E;

// These kinds share one run of block numbers. AddRecord numbers them and BuildIndexes lists them
// by this same test, so the two agree on which block is which.
bool IsDataKind(uint32_t kind) {
    switch (Kind(kind)) {
    case Kind::kScratch:
    case Kind::kKernel:
    case Kind::kRamdisk:
    case Kind::kRunFile:
    case Kind::kMbrToWriteBack:
    case Kind::kConfiguration:
    case Kind::kFileTable:
    case Kind::kPlainFile:
        return true;
    default:
        return false;
    }
}

// Kinds whose index entries are absolute sectors rather than clusters.
bool IsSectorKind(uint32_t kind) {
    return kind == uint32_t(Kind::kLoaderImage) || kind == uint32_t(Kind::kIndexSector) ||
           kind == uint32_t(Kind::kLoaderImageList) || kind == uint32_t(Kind::kBootSector);
}

// Kinds without a default get an empty name. Each call for a numbered kind uses up one number.
std::string DefaultName(uint32_t kind) {
    switch (Kind(kind)) {
    case Kind::kRamdiskFile:
    case Kind::kRunFile:
    case Kind::kMbrToWriteBack:
    case Kind::kPlainFile:
        return NextNumberedName();
    case Kind::kScratch:
        return "lodekit.dat";
    case Kind::kKernel:
        return "kernel.dat";
    case Kind::kRamdisk:
        return "ramdisk.dat";
    case Kind::kConfiguration:
        return "lodekit.cfg";
    default:
        return std::string();
    }
}

uint32_t Position(rio_file& file) { return uint32_t(file.seek_current(0)); }

void Seek(rio_file& file, uint32_t offset) {
    file.seek_begin(offset);
    if (file.failed()) RaiseFileError(WZT_SITE(1), file);
}

void WriteAll(rio_file& file, const void* data, uint32_t length) {
    uint32_t done = 0;
    file.write(data, length, &done);
    // A short write counts as a failure even when the file reports no error.
    if (file.failed() || done != length) RaiseFileError(WZT_SITE(2), file);
}

void Flush(rio_file& file) {
    file.flush();
    if (file.failed()) RaiseFileError(WZT_SITE(3), file);
}

rio_file& Container(ActivationContext& context) {
    if (!context.container) RaiseTargetFile(WZT_SITE(4));
    return *context.container;
}

class ProducedFiles : public FileIterator {
public:
    explicit ProducedFiles(std::vector<std::pair<std::shared_ptr<rio_dir>, std::u16string>> pairs)
        : pairs_(std::move(pairs)) {}
    bool AtEnd() override { return at_ >= pairs_.size(); }
    void Next() override { ++at_; }
    // Past the end the iterator gives null and an empty name instead of reading outside the list.
    std::shared_ptr<rio_dir> GetDirectory() override { return AtEnd() ? nullptr : pairs_[at_].first; }
    std::u16string GetName() override { return AtEnd() ? std::u16string() : pairs_[at_].second; }

private:
    std::vector<std::pair<std::shared_ptr<rio_dir>, std::u16string>> pairs_;
    size_t at_ = 0;
};

}  // namespace

FileIterator::~FileIterator() = default;

// The counter is shared by the whole process and guarded by the lock. After file9999.dat it starts
// again at file0001.dat, so names can repeat in a long run.
std::string NextNumberedName() {
    static std::mutex lock;
    static uint32_t next = 1;
    std::lock_guard<std::mutex> guard(lock);
    char name[16];
    std::snprintf(name, sizeof name, "file%04u.dat", next);
    next = next >= 9999 ? 1 : next + 1;
    return name;
}

// Gives the absolute disk sector of a byte offset in the container. It moves the file position, so
// whoever reads or writes next must seek first.
uint64_t ContainerSector(ActivationContext& context, uint64_t offset) {
    rio_file& file = Container(context);
    file.seek_begin(offset);
    volume_sector_request request{};
    request.tag = kControlVolumeSector;
    // Skipped when the seek failed, so the error raised is the seek's own.
    if (file.ok()) file.control(&request);
    if (file.failed()) RaiseGetFileSector(WZT_SITE(5), file);
    // The base flag says where the file counts from: the data area or the
    // partition's first sector.
    return (request.found ? context.data_start : context.partition_start) + request.sector;
}

void LoaderStoreWriter::Reset(ActivationContext& context, uint32_t options) {
    options_ = options;
    text_.Reset();
    // The boot image puts 512 bytes into this buffer, so a block must not be smaller than that.
    boot_sector_.assign(context.block_size, 0);
    // The tag's place is kept as the record's start, because filling in the sectors and the
    // geometry overwrites the tag itself.
    patch_offset_ = GetBootSectorImage(boot_sector_.data()) - kPatchTagInRecord;
    // Two blocks: entries are collected in the first, and WriteIndexBlock reads the container's
    // present content into the second.
    index_.assign(size_t(context.block_size) * 2, 0);
    highest_cluster_ = 0;
    header_ = InitActivatorHeader();
    produced_.clear();
    produced_.emplace_back(context.target_dir, context.container_name);
    layout_.clear();
    held_.clear();
}

void LoaderStoreWriter::AddSystemBootLine(ActivationContext& context) {
    text_.AddSystemBootLine(context.system_boot_active, context.system_boot_partition);
}

// Takes up the container's first block so that the records start behind it. WriteActivatorHeader
// later writes the real header over it at offset 0, so this must be the first write.
void LoaderStoreWriter::WriteHeaderPlaceholder(ActivationContext& context) {
    std::vector<uint8_t> zeros(context.block_size, 0);
    WriteAll(Container(context), zeros.data(), context.block_size);
}

void LoaderStoreWriter::AddScratchRecord(ActivationContext& context) {
    LoaderFileRecord scratch;
    scratch.kind = uint32_t(Kind::kScratch);
    scratch.source_file = std::make_shared<StrFileImpl>(context.block_size);
    AddRecord(scratch, context);
}

// Counts whole blocks from the first entry's offset, which is right only while the entries lie in
// layout order without gaps. With 4096-byte blocks, a first offset of 4096 and sizes 100 and 5000,
// it takes 1 + 2 blocks and returns 16384.
uint32_t LoaderStoreWriter::NextFreeOffset(const ActivationContext& context) const {
    if (layout_.empty()) return 0;
    uint64_t blocks = 0;
    for (const Entry& entry : layout_) blocks += Blocks(entry.size, context.block_size);
    return uint32_t(layout_.front().offset + blocks * context.block_size);
}

void LoaderStoreWriter::AddRecord(LoaderFileRecord& record, ActivationContext& context, uint32_t offset,
                                  uint32_t size) {
    // Offset and size both 0 mean that the record's source is to be copied. Other values only
    // enter a place in the layout and write nothing.
    const bool copy = offset == 0 && size == 0;
    if (copy && !record.IsSet()) RaiseInvalidSource(WZT_SITE(6));
    Entry entry;
    entry.kind = record.kind;
    entry.name = record.target_name;
    entry.parameters = record.parameters;
    // The first block is the number of blocks in the data records before it: after records of 3
    // and 2 blocks the next one starts at 5.
    if (IsDataKind(record.kind)) {
        for (const Entry& before : layout_)
            if (IsDataKind(before.kind)) entry.first_block += Blocks(before.size, context.block_size);
    }
    if (copy) {
        std::tie(entry.offset, entry.size) = CopyRecordData(record, context);
    } else {
        entry.offset = offset;
        entry.size = size;
    }
    // Named only after the copy, so a failed copy neither uses up a number nor leaves an entry in
    // the layout.
    if (entry.name.empty()) entry.name = DefaultName(entry.kind);
    layout_.push_back(entry);
}

// Copies the source to the container's current position in whole blocks and returns the start and
// the true length without padding. The source may give a read that is not whole blocks only at its
// end, because the length is fixed at the first such read.
std::pair<uint32_t, uint32_t> LoaderStoreWriter::CopyRecordData(LoaderFileRecord& record, ActivationContext& context) {
    std::shared_ptr<si_file> source = record.Open();
    const uint64_t source_size = source->size();
    if (source_size >= kLargestSource) RaiseFileTooLarge(WZT_SITE(7), source_size);
    rio_file& container = Container(context);
    const uint32_t start = Position(container);
    const uint32_t bs = context.block_size;
    uint32_t size = 0;
    try {
        source->rewind();
        if (source->failed()) {
            Common::Error refused = source->take_error();
            // A source that cannot go back is at its start already.
            if (refused.Code() != kStoreErrorNotSupported) throw refused;
        }
        // Never smaller than a block, so that a short read can be padded in place.
        std::vector<uint8_t> buffer(std::max(kCopyBuffer, bs), 0);
        uint32_t position = start;
        for (;;) {
            uint32_t got = 0;
            source->read(buffer.data(), kCopyBuffer, &got);
            if (source->failed()) RaiseFileError(WZT_SITE(8), *source);
            if (got == 0 || got % bs != 0) {
                // With 4096-byte blocks a source of 70000 bytes is read as 65536 and 4464. The
                // size becomes 70000 at the second read, which is then padded to 8192 bytes. A
                // source that ends on a block boundary gets its size from the empty read, and an
                // empty source gets 0.
                if (size == 0) size = position + got - start;
                if (got == 0) break;
                const uint32_t padded = Blocks(got, bs) * bs;
                // Zeros replace what the previous read left in the buffer, which would otherwise
                // end up in the padding.
                std::memset(buffer.data() + got, 0, padded - got);
                got = padded;
            }
            WriteAll(container, buffer.data(), got);
            position += got;
        }
        Flush(container);
    } catch (const Common::Error& error) {
        RaiseCopy(WZT_SITE(9), context.container_name, *context.target_dir, error);
    }
    return {start, size};
}

void LoaderStoreWriter::AddSavedMbrRecords(ActivationContext& context) {
    for (SavedMbrFile& file : SavedMbrFiles(context.mbr, context.mbr_output != nullptr)) {
        auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(file.bytes));
        // The memory file is given a bare pointer, so `held_` owns the bytes until the next Reset.
        held_.push_back(bytes);
        LoaderFileRecord record;
        record.kind = file.kind;
        record.target_name = file.name;
        record.source_file = std::make_shared<StrFileImpl>(bytes->data(), uint32_t(bytes->size()));
        AddRecord(record, context);
    }
}

// A configuration from the caller is stored as it is and the collected text is not used. Otherwise
// the text is finished from the layout as it stands now, so records added later do not appear in
// it.
void LoaderStoreWriter::StoreConfiguration(LoaderFileRecord& record, ActivationContext& context) {
    if (record.IsSet()) {
        record.kind = uint32_t(Kind::kConfiguration);
        AddRecord(record, context);
        return;
    }
    std::vector<StoredRecord> stored;
    for (const Entry& entry : layout_) stored.push_back({entry.kind, entry.name, entry.parameters});
    const bool system_boot = context.system_boot_active || context.system_boot_partition.has_value();
    text_.Finish(stored, options_, system_boot);
    auto bytes = std::make_shared<std::vector<uint8_t>>(text_.Text().begin(), text_.Text().end());
    held_.push_back(bytes);
    LoaderFileRecord generated;
    generated.kind = uint32_t(Kind::kConfiguration);
    generated.source_file = std::make_shared<StrFileImpl>(bytes->data(), uint32_t(bytes->size()));
    AddRecord(generated, context);
}

void LoaderStoreWriter::WriteFileTable(ActivationContext& context) {
    // One entry for each record added so far. The table's size is settled before it is added
    // itself, so it has no entry of its own.
    auto table = std::make_shared<std::vector<uint8_t>>(layout_.size() * sizeof(FileTableEntry), 0);
    MutableByteView view(*table);
    for (size_t i = 0; i < layout_.size(); ++i) {
        FileTableEntry entry{};
        const std::string short_name = ToShortName(Common::WideFromNarrow(layout_[i].name.c_str()).c_str());
        // A short name of any other length leaves the name field zero.
        if (short_name.size() == sizeof entry.name) std::memcpy(entry.name, short_name.data(), sizeof entry.name);
        // Cluster numbers start at 2, as in FAT. Block 5 becomes cluster 7, and block 65536
        // becomes 0x10002, stored as high word 1 and low word 2.
        const uint32_t first = layout_[i].first_block + 2;
        entry.first_high = uint16_t(first >> 16);
        entry.first_low = uint16_t(first & 0xFFFF);
        entry.size = layout_[i].size;
        view.Write(i * sizeof(FileTableEntry), entry);
    }
    held_.push_back(table);
    LoaderFileRecord record;
    record.kind = uint32_t(Kind::kFileTable);
    record.source_file = std::make_shared<StrFileImpl>(table->data(), uint32_t(table->size()));
    AddRecord(record, context);
}

void LoaderStoreWriter::AddLoaderImageRecord(LoaderFileRecord& record, ActivationContext& context) {
    record.kind = uint32_t(Kind::kLoaderImage);
    AddRecord(record, context);
}

// The pointer leads into `layout_` and is good only until the next AddRecord or Reserve, which may
// move the entries.
LoaderStoreWriter::Entry* LoaderStoreWriter::FirstOfKind(Kind kind) {
    for (Entry& entry : layout_)
        if (entry.kind == uint32_t(kind)) return &entry;
    return nullptr;
}

// Only claims room behind the last entry; the bytes are written later by WriteIndexBlock.
void LoaderStoreWriter::Reserve(Kind kind, uint32_t size, ActivationContext& context) {
    LoaderFileRecord record;
    record.kind = uint32_t(kind);
    AddRecord(record, context, NextFreeOffset(context), size);
}

// Builds the indexes from the bottom up: the block list, the list of its blocks, the index sector
// and the boot sector. Each level must be reserved and filled before the next can record its
// sectors.
void LoaderStoreWriter::BuildIndexes(ActivationContext& context) {
    const uint32_t bs = context.block_size;
    const uint32_t ss = context.sector_size;
    auto round_up = [bs](uint64_t bytes) { return uint32_t((bytes + bs - 1) / bs * bs); };

    // Block list: the cluster of every data block.
    std::vector<Entry> data;
    uint64_t data_blocks = 0;
    for (const Entry& entry : layout_) {
        if (!IsDataKind(entry.kind)) continue;
        data.push_back(entry);
        data_blocks += Blocks(entry.size, bs);
    }
    // With 4096-byte blocks, 3000 data blocks need 12000 bytes of list, rounded up to 12288. Those
    // 3 blocks need 12 bytes of index, rounded up to one block, and so the index sector gets one
    // entry.
    Reserve(Kind::kBlockList, round_up(data_blocks * 4), context);
    FillIndex(data, Kind::kBlockList, bs, context);
    header_.block_list_offset = FirstOfKind(Kind::kBlockList)->offset;
    // This is the length of the data that the list covers, in whole blocks, and not the length of
    // the list: 3000 * 4096 in the example above.
    header_.block_list_length = uint32_t(data_blocks * bs);

    // Its index.
    const Entry block_list = *FirstOfKind(Kind::kBlockList);
    Reserve(Kind::kBlockListIndex, round_up(uint64_t(Blocks(block_list.size, bs)) * 4), context);
    FillIndex({block_list}, Kind::kBlockListIndex, bs, context);

    // The index sector: at most 122 blocks of index.
    const Entry list_index = *FirstOfKind(Kind::kBlockListIndex);
    // With 512-byte blocks this limits the data to 122 * 128 * 128 blocks, which is 976 MiB.
    if (Blocks(list_index.size, bs) > kTopMapEntries) RaiseFileSystemOverflow(WZT_SITE(10));
    Reserve(Kind::kIndexSector, ss, context);
    FillIndex({list_index}, Kind::kIndexSector, bs, context);
    // With the boot sector as target nothing is written to the container yet; the sector number
    // goes into the patch record in memory.
    FillIndex({*FirstOfKind(Kind::kIndexSector)}, Kind::kBootSector, ss, context);

    // The loader image's sector list.
    Reserve(Kind::kLoaderImageList, ss, context);
    const Entry* image = FirstOfKind(Kind::kLoaderImage);
    if (image) {
        FillIndex({*image}, Kind::kLoaderImageList, ss, context);
        header_.loader_image_offset = image->offset;
        header_.loader_image_size = image->size;
    }
    FillIndex({*FirstOfKind(Kind::kLoaderImageList)}, Kind::kBootSector, ss, context);

    // The boot sector itself, with the disk's geometry for reads by CHS.
    Reserve(Kind::kBootSector, ss, context);
    BootPatchRecord patch{};
    // Read back first, so that the index and list sectors entered above survive the write below.
    ByteView(boot_sector_).Read(patch_offset_, patch);
    if (const std::shared_ptr<Fdisk::SimpleDisk>& disk = context.target_disk) {
        const Fdisk::ChsAddress geometry = disk->GetGeometry();
        // The geometry gives the last head, counted from 0, so 254 means 255 heads. Without a
        // target disk both fields keep the bytes of the boot image.
        patch.heads = uint16_t(geometry.head + 1);
        patch.sectors_per_track = uint16_t(geometry.sector);
    }
    MutableByteView(boot_sector_).Write(patch_offset_, patch);
    WriteIndexBlock(boot_sector_.data(), FirstOfKind(Kind::kBootSector)->offset, *FirstOfKind(Kind::kBootSector),
                    context);
}

// Writes one 4-byte entry for each `unit` bytes of the sources into the target's blocks. The unit
// is a block for cluster lists and a sector for sector lists.
void LoaderStoreWriter::FillIndex(const std::vector<Entry>& sources, Kind target_kind, uint32_t unit,
                                  ActivationContext& context) {
    const uint32_t per_block = unit / 4;
    Entry* target = FirstOfKind(target_kind);
    uint32_t count = 0;
    uint32_t flushed = 0;
    MutableByteView entries(index_.data(), context.block_size);
    for (const Entry& source : sources) {
        const uint32_t units = Blocks(source.size, unit);
        for (uint32_t j = 0; j < units; ++j) {
            // Each unit is looked up by itself, since the container's blocks need not follow each
            // other on the disk.
            const uint64_t sector = ContainerSector(context, uint64_t(unit) * j + source.offset);
            // Cleared at the start of each index block, so entries that stay unused read as 0.
            if (count == 0) entries.Fill(0, context.block_size, 0);
            if (!IsSectorKind(source.kind)) {
                // Clusters count from the data area's first sector.
                const uint64_t cluster =
                    (sector - context.data_start) * uint64_t(context.sector_size) / context.block_size;
                // With 512-byte sectors and 4096-byte blocks, a sector 64 past the data area's
                // start is cluster 64 * 512 / 4096 = 8. The highest one seen becomes the index
                // sector's generation.
                highest_cluster_ = std::max(highest_cluster_, uint32_t(cluster));
                entries.PutLe32(count * 4, uint32_t(cluster));
            } else if (target_kind == Kind::kBootSector) {
                BootPatchRecord patch{};
                ByteView(boot_sector_).Read(patch_offset_, patch);
                if (source.kind == uint32_t(Kind::kIndexSector)) patch.index_sector = uint32_t(sector);
                if (source.kind == uint32_t(Kind::kLoaderImageList)) patch.list_sector = uint32_t(sector);
                MutableByteView(boot_sector_).Write(patch_offset_, patch);
            } else {
                entries.PutLe32(count * 4, uint32_t(sector));
            }
            if (++count == per_block) FlushIndexBlock(target, unit, count, flushed, context);
        }
    }
    // Writes the last block when it is only partly filled; a full one has gone out inside the loop
    // and left the count at 0.
    if (count > 0) FlushIndexBlock(target, unit, count, flushed, context);
}

void LoaderStoreWriter::FlushIndexBlock(Entry* target, uint32_t unit, uint32_t& count, uint32_t& flushed,
                                        ActivationContext& context) {
    // Boot sector entries are already in the patch record, so only the count is reset here.
    if (!target || target->kind == uint32_t(Kind::kBootSector)) {
        count = 0;
        return;
    }
    WriteIndexBlock(index_.data(), target->offset + unit * flushed, *target, context);
    count = 0;
    ++flushed;
}

// Reads what the container holds at the position and writes a whole block only if it differs. For
// the index sector `data` is just the top-level map, which is placed behind the header; for other
// targets it is the full block.
void LoaderStoreWriter::WriteIndexBlock(const uint8_t* data, uint32_t position, const Entry& target,
                                        ActivationContext& context) {
    const uint32_t bs = context.block_size;
    const bool index_sector = target.kind == uint32_t(Kind::kIndexSector);
    const uint32_t skip = index_sector ? kIndexSectorSkip : 0;
    const uint32_t length = index_sector ? kIndexSectorEntriesBytes : bs;
    rio_file& container = Container(context);
    // The read goes to the second half of `index_`, since `data` may be the first half.
    uint8_t* back = index_.data() + bs;
    MutableByteView back_view(back, bs);
    Seek(container, position);
    uint32_t got = 0;
    container.read(back, bs, &got);
    if (container.failed()) RaiseFileError(WZT_SITE(11), container);
    const uint8_t* out = data;
    // This value is final only after all cluster lists are filled, so the index sector has to be
    // written after them.
    const uint32_t generation = highest_cluster_ + 1;
    // A full block read means that the container already reaches this far. A shorter read means
    // the block is new.
    if (got == bs) {
        if (index_sector) {
            const bool same_generation = back_view.View().Le32At(8).value_or(0) == generation;
            const bool same_entries = std::memcmp(back + skip, data, length) == 0;
            if (same_generation && same_entries) return;
            // The header already in the container stays, apart from the generation at byte 8.
            back_view.PutLe32(8, generation);
            back_view.WriteBytes(skip, data, length);
            out = back;
        } else if (std::memcmp(back + skip, data + skip, length) == 0) {
            return;
        }
    } else if (index_sector) {
        // A new index sector: its header, then the top-level map.
        back_view.Fill(0, bs, 0);
        const Entry* block_list = FirstOfKind(Kind::kBlockList);
        const Entry* table = FirstOfKind(Kind::kFileTable);
        IndexSectorLayout header{};
        std::memcpy(header.magic, "LKN1", 4);
        header.data_start = uint32_t(context.data_start);
        header.generation = generation;
        // The size is already rounded up to whole blocks, so padding entries count too: 12288 / 4
        // = 3072 for 3000 data blocks.
        header.block_list_entries = block_list ? block_list->size / 4 : 0;
        header.table_first_block = table ? table->first_block : 0;
        header.sectors_per_block = uint16_t(bs / context.sector_size);
        header.table_blocks = uint16_t(table ? Blocks(table->size, bs) : 0);
        back_view.Write(0, header);
        back_view.WriteBytes(skip, data, length);
        out = back;
    }
    // The read above moved the position, so it is set again before writing.
    Seek(container, position);
    WriteAll(container, out, bs);
    Flush(container);
}

// Gives an absolute sector, as the loader record in the MBR needs it. The boot sector has a place
// only after BuildIndexes; before that an error is raised.
uint64_t LoaderStoreWriter::BootSectorSector(ActivationContext& context) {
    const Entry* boot = FirstOfKind(Kind::kBootSector);
    if (!boot) RaiseGetFileSector(WZT_SITE(12), Container(context));
    return ContainerSector(context, boot->offset);
}

void LoaderStoreWriter::WriteActivatorHeader(ActivationContext& context) {
    header_.sector_size = context.sector_size;
    header_.block_size = context.block_size;
    header_.mirrored = 0;
    // Sealing follows the last change to the header, so the offsets from BuildIndexes must be in
    // place by now.
    SealActivatorHeader(header_);
    std::vector<uint8_t> block(context.block_size, 0);
    MutableByteView(block).Write(0, header_);
    rio_file& container = Container(context);
    Seek(container, 0);
    WriteAll(container, block.data(), context.block_size);
    Flush(container);
}

// The iterator gets its own copy of the list, so a later SetProducedName or Reset does not change
// it.
std::unique_ptr<FileIterator> LoaderStoreWriter::CreateFileIterator() const {
    return std::make_unique<ProducedFiles>(produced_);
}

// Changes only the name that later iterators report for the container; no file is renamed here.
void LoaderStoreWriter::SetProducedName(const std::u16string& name) {
    if (!produced_.empty()) produced_.front().second = name;
}

}  // namespace LoaderActivator
