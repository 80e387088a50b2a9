// HFS+ backup items and the objects composed of them.
#define WZT_SOURCE_ID 0x00F51410

#include "fsdriver/hfsplus/hfs_backup.h"

#include <algorithm>
#include <cstring>

#include "fsdriver/hfsplus/hfs_directory.h"
#include "fsdriver/hfsplus/hfs_driver.h"
#include "fsdriver/hfsplus/hfs_file_content.h"
#include "fsdriver/hfsplus/hfs_trees.h"

namespace FsDriver::hfsplus {

namespace {

// Upper bound of one piece of a fork. The fork constructor also refuses a block size that does not
// divide it, so a full piece ends on a block boundary.
constexpr uint32_t kPieceBytes = 0x10000;
constexpr uint32_t kMaxInlineValue = 32768;
// Counted in UTF-8 bytes without the closing zero byte, so a name takes at most 128 bytes of a
// header.
constexpr uint32_t kMaxAttributeName = 127;
constexpr uint32_t kInlineAttribute = 0x10;
constexpr uint32_t kForkAttribute = 0x20;

// The two site numbers tell which check failed; the error code is the same for each of them.
[[noreturn]] void BackupFailed(uint32_t site1, uint32_t site2) {
    RaiseFileError(site1, site2, Common::kErrorBackupItemFailed);
}

// Writes the lowest byte first whatever the host's order, while catalog records are read with the
// big-endian loaders. 0x00012345 becomes 45 23 01 00.
void Put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}
void Put16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

// The size test is what lets the makers below read fixed offsets of the record, up to byte 80,
// without checks of their own. A maker that skips this test must check the size in another way.
bool IsFolderOrFile(const std::vector<uint8_t>& record) {
    const uint16_t kind = CatalogRecordKind(record);
    return (kind == kFolderRecord && record.size() >= sizeof(FolderRecord)) ||
           (kind == kFileRecord && record.size() >= sizeof(FileRecord));
}

// The kind code of the record's type bits, as the iterator answers it.
uint32_t PosixKindOf(const std::vector<uint8_t>& record, uint32_t site1, uint32_t site2) {
    if (!IsFolderOrFile(record)) BackupFailed(site1, site2);
    // Only the top four bits of the mode name the type. A mode of 0x81A4 (octal 100644) gives
    // 0x8000, a regular file, so the answer is 0; the permission bits play no part.
    const uint16_t type = LoadBe16(record.data() + 42) & 0xF000;
    if (CatalogRecordKind(record) == kFolderRecord) {
        // The record's kind and its mode must agree. A folder record with any other type fails
        // here, and a file record with 0x4000 falls to the default case below.
        if (type != 0x4000) BackupFailed(site1, site2);
        return 128;
    }
    switch (type) {
    case 0x8000: return 0;
    case 0xA000: return 5;
    case 0x2000: return 1;
    case 0x6000: return 2;
    case 0xC000: return 4;
    case 0x1000: return 3;
    default: BackupFailed(site1, site2);
    }
}

// Builds the 20 bytes that begin each kind-6 record. The length is that of the whole record, so a
// caller that appends fields must count them in advance. The record must have passed PosixKindOf,
// since nothing is checked here.
std::vector<uint8_t> PosixHead(const std::vector<uint8_t>& record, uint32_t length, uint32_t kind) {
    std::vector<uint8_t> out;
    Put32(out, length);
    Put32(out, kind);
    Put32(out, LoadBe32(record.data() + 32));
    Put32(out, LoadBe32(record.data() + 36));
    Put32(out, LoadBe16(record.data() + 42));
    return out;
}

// Appends a header, and a value if there is one, for each listed attribute. A volume without the
// attributes fork adds nothing.
void AddAttributeSequence(HFSPlusBackupComposite& object, HFSPlusDriver& driver, uint32_t id, uint32_t flags) {
    HFSPlusMetadata& metadata = driver.GetMetadata();
    if (!metadata.Has(5)) return;
    std::vector<AttributesFile::AttributeNameAndTypePair> list;
    metadata.GetAttributesFile().ListAttributes(id, list);
    for (const auto& pair : list) {
        const std::string name = LinkTargetToUtf8(pair.name);
        if (pair.recordType == kInlineAttribute) {
            const std::vector<uint8_t> value = metadata.GetAttributesFile().ReadInlineAttribute(id, pair.name);
            // An oversized value fails the whole backup; it is not cut short.
            if (value.size() > kMaxInlineValue) BackupFailed(WZT_SITE(1));
            object.AddItem(MakeBackupAttributeHeader(name, value.size()));
            // An empty value is complete with its header, whose length field already says 0.
            if (!value.empty()) object.AddItem(std::make_unique<HFSPlusBackupPayload>(kRecordPosixExtendedAttributes, value));
        } else if (pair.recordType == kForkAttribute) {
            // An attribute that went away between the listing and its fork
            // record is left out; the backup goes on.
            try {
                const ForkData fork = metadata.GetAttributesFile().GetAttributeForkData(id, pair.name);
                // The fork item is built before its header is added. If the fork record or its
                // extents are not found, the exception leaves the object without a header that no
                // value follows.
                auto item = HFSPlusBackupExtentsArray::AttributeFork(id, pair.name, fork, driver, flags);
                object.AddItem(MakeBackupAttributeHeader(name, fork.logicalSize));
                object.AddItem(std::move(item));
            } catch (const Common::Error& error) {
                if (error.GetCode() != Common::kErrorNotFound) throw;
            }
        } else {
            // An unexpected record type stops the backup, so no listed attribute is dropped
            // unnoticed.
            BackupFailed(WZT_SITE(2));
        }
    }
}

// Finder info, the resource fork (files only) and the extended attributes.
void AddExtendedStream(HFSPlusBackupComposite& object, const std::vector<uint8_t>& record, HFSPlusDriver& driver,
                       uint32_t flags) {
    // The 32 announced here must match the slice that MakeBackupFinderInfo copies, because the
    // length in the header is what marks where the value ends.
    object.AddItem(MakeBackupAttributeHeader("com.apple.FinderInfo", 32));
    object.AddItem(MakeBackupFinderInfo(record));
    uint32_t id;
    if (CatalogRecordKind(record) == kFileRecord) {
        const FileRecord file = FileRecordOf(record);
        // The header goes in for a file even when its resource fork is empty. It then announces
        // length 0 and no value follows.
        object.AddItem(MakeBackupAttributeHeader("com.apple.ResourceFork", file.resourceFork.logicalSize));
        if (uint32_t(file.resourceFork.totalBlocks) != 0)
            object.AddItem(HFSPlusBackupExtentsArray::ResourceFork(record, driver, flags));
        // The id comes from the record and not from the caller's request, so for a hard link the
        // attributes read are those of the inode.
        id = file.fileID;
    } else {
        id = FolderRecordOf(record).folderID;
    }
    AddAttributeSequence(object, driver, id, flags);
}

std::u16string ReadLinkTarget(const std::vector<uint8_t>& record, HFSPlusDriver& driver, uint32_t flags) {
    auto fork = HFSPlusBackupExtentsArray::DataFork(record, driver, flags);
    // An item of an empty fork is finished as soon as it is built, so a link without a target is
    // refused here.
    if (fork->recordType == 0 || fork->chunkSize == 0) BackupFailed(WZT_SITE(3));
    // The loop's buffer: whole blocks, aligned as a sector read wants them.
    std::vector<uint8_t> raw(size_t(fork->chunkSize) + fork->alignment);
    // Rounds the start up to the next aligned address, which is why the vector holds one alignment
    // more than the chunk. With an alignment of 4096 and a remainder of 16 it skips 4080 bytes;
    // the outer remainder turns a skip of 4096 into 0 when the start is aligned already.
    uint8_t* buffer = raw.data() + (fork->alignment - reinterpret_cast<uintptr_t>(raw.data()) % fork->alignment) %
                                       fork->alignment;
    // Read counts bytes of the fork and not of its blocks, so n is the length of the target
    // without the padding of its last block.
    const uint32_t n = fork->Read(buffer);
    if (n == 0 || n > kMaxLinkTargetBytes) RaiseFileError(WZT_SITE(4), Common::kErrorCorrupted);
    return LinkTargetFromUtf8(buffer, n);
}

}  // namespace

// ---- items ---------------------------------------------------------------------------------

HFSPlusBackupPayload::HFSPlusBackupPayload(uint32_t kind, std::vector<uint8_t> payload) : payload_(std::move(payload)) {
    // An empty payload is finished from the start, and a composite steps over it without a Read.
    recordType = payload_.empty() ? 0 : kind;
    chunkSize = uint32_t(payload_.size());
    alignment = 1;
}

// Hands over the whole payload in one call, so the buffer must hold chunkSize bytes. Clearing
// recordType marks the item finished, and a further call returns 0 without touching the buffer.
uint32_t HFSPlusBackupPayload::Read(void* buffer) {
    if (recordType == 0) return 0;
    std::memcpy(buffer, payload_.data(), payload_.size());
    recordType = 0;
    return uint32_t(payload_.size());
}

std::unique_ptr<HFSPlusBackupedItem> MakeBackupAttributes(const std::vector<uint8_t>& record) {
    if (!IsFolderOrFile(record)) BackupFailed(WZT_SITE(5));
    std::vector<uint8_t> payload;
    Put32(payload, CatalogRecordKind(record) == kFolderRecord ? kAttributeDirectoryBit : 0);
    return std::make_unique<HFSPlusBackupPayload>(kRecordAttributes, std::move(payload));
}

std::unique_ptr<HFSPlusBackupedItem> MakeBackupFileTimes(const std::vector<uint8_t>& record) {
    if (!IsFolderOrFile(record)) BackupFailed(WZT_SITE(6));
    std::vector<uint8_t> payload(16);
    // The modification time goes out first although the creation time comes first in the record,
    // at offset 12 against 16.
    const uint64_t modification = HfsToMs(LoadBe32(record.data() + 16));
    const uint64_t creation = HfsToMs(LoadBe32(record.data() + 12));
    // Both values are laid down lowest byte first: bytes 0 to 7 hold the modification time, bytes
    // 8 to 15 the creation time.
    for (int i = 0; i < 8; ++i) {
        payload[size_t(i)] = uint8_t(modification >> (8 * i));
        payload[size_t(8 + i)] = uint8_t(creation >> (8 * i));
    }
    return std::make_unique<HFSPlusBackupPayload>(kRecordFileTimes, std::move(payload));
}

std::unique_ptr<HFSPlusBackupedItem> MakeBackupPosixAttributes(const std::vector<uint8_t>& record) {
    const uint32_t kind = PosixKindOf(record, WZT_SITE(7));
    return std::make_unique<HFSPlusBackupPayload>(kRecordPosixAttributes, PosixHead(record, 20, kind));
}

std::unique_ptr<HFSPlusBackupedItem> MakeBackupSymlinkTarget(const std::vector<uint8_t>& record,
                                                             const std::u16string& target) {
    const uint32_t kind = PosixKindOf(record, WZT_SITE(8));
    const size_t bytes = 2 * target.size();
    // The limit on the length also keeps it within the 16-bit field written below.
    if (CatalogRecordKind(record) != kFileRecord || target.empty() || bytes > kMaxLinkTargetBytes)
        BackupFailed(WZT_SITE(9));
    // The 24 is the 20-byte head, two bytes of target length and two of closing zero. A target of
    // three units has 6 bytes, so the record is 30 bytes long and its length field says 6, without
    // the zero.
    std::vector<uint8_t> payload = PosixHead(record, uint32_t(24 + bytes), kind);
    Put16(payload, uint16_t(bytes));
    for (char16_t unit : target) Put16(payload, uint16_t(unit));
    Put16(payload, 0);
    return std::make_unique<HFSPlusBackupPayload>(kRecordPosixAttributes, std::move(payload));
}

std::unique_ptr<HFSPlusBackupedItem> MakeBackupDeviceContent(const std::vector<uint8_t>& record) {
    const uint32_t kind = PosixKindOf(record, WZT_SITE(10));
    if (CatalogRecordKind(record) != kFileRecord) BackupFailed(WZT_SITE(11));
    // 28 is the 20-byte head and the two 32-bit halves of the device field appended below.
    std::vector<uint8_t> payload = PosixHead(record, 28, kind);
    const uint32_t device = LoadBe32(record.data() + 44);
    Put32(payload, device >> 16);
    Put32(payload, device & 0xFFFF);
    return std::make_unique<HFSPlusBackupPayload>(kRecordPosixAttributes, std::move(payload));
}

// Name length, value length, name and zero byte, in that order. The name "user.a" gives 2 + 8 + 6
// + 1 = 17 bytes, with 6 in the name length because the zero is not counted.
std::unique_ptr<HFSPlusBackupedItem> MakeBackupAttributeHeader(const std::string& name, uint64_t valueLength) {
    if (name.size() > kMaxAttributeName) BackupFailed(WZT_SITE(12));
    std::vector<uint8_t> payload;
    Put16(payload, uint16_t(name.size()));
    // With the low half first and Put32 writing low bytes first, the two halves read as one
    // little-endian 64-bit number.
    Put32(payload, uint32_t(valueLength));
    Put32(payload, uint32_t(valueLength >> 32));
    payload.insert(payload.end(), name.begin(), name.end());
    if (!name.empty()) payload.push_back(0);
    return std::make_unique<HFSPlusBackupPayload>(kRecordPosixExtendedAttributes, std::move(payload));
}

std::unique_ptr<HFSPlusBackupedItem> MakeBackupFinderInfo(const std::vector<uint8_t>& record) {
    if (!IsFolderOrFile(record)) BackupFailed(WZT_SITE(13));
    // The bytes are copied without any change of byte order.
    return std::make_unique<HFSPlusBackupPayload>(kRecordPosixExtendedAttributes,
                                                  std::vector<uint8_t>(record.begin() + 48, record.begin() + 80));
}

// ---- fork items --------------------------------------------------------------------------------

HFSPlusBackupExtentsArray::HFSPlusBackupExtentsArray(const ForkData& fork, HFSPlusDriver& driver, uint32_t flags)
    : driver_(driver) {
    // The item begins as finished. A factory sets the kind once it knows that the fork has bytes,
    // so an empty fork never shows a record.
    recordType = 0;
    chunkSize = 0;
    if (uint64_t(fork.logicalSize) == 0) return;
    blockSize_ = driver_.GetVolumeHeaderData().blockSize;
    const uint32_t sectorSize = driver_.GetSectorSize();
    // Each piece must be whole blocks and each block whole sectors. Blocks of 4096 bytes on
    // 512-byte sectors pass, with 16 blocks to a piece; a block larger than 64 KiB fails the last
    // test.
    if (blockSize_ == 0 || blockSize_ % sectorSize != 0 || kPieceBytes % blockSize_ != 0) BackupFailed(WZT_SITE(14));
    // A short fork asks for a smaller buffer: 3 blocks of 4096 bytes give 12288. The product is
    // formed in 64 bits because the block count alone can take up all 32.
    chunkSize = uint32_t(std::min<uint64_t>(kPieceBytes, uint64_t(uint32_t(fork.totalBlocks)) * blockSize_));
    alignment = blockSize_;
    logicalSize_ = fork.logicalSize;
    // These are the extents kept in the fork data itself. The factories append the rest before
    // calling RequireComplete.
    extents_.AppendFromFork(fork.extents, 8);
}

void HFSPlusBackupExtentsArray::RequireComplete(uint32_t totalBlocks) {
    // Read takes the end of the fork from the extent list and not from the fork's block count, so
    // a list that is too short would end the stream early without an error.
    if (extents_.GetTotal() != totalBlocks) BackupFailed(WZT_SITE(15));
}

std::unique_ptr<HFSPlusBackupExtentsArray> HFSPlusBackupExtentsArray::DataFork(const std::vector<uint8_t>& record,
                                                                               HFSPlusDriver& driver, uint32_t flags) {
    if (CatalogRecordKind(record) != kFileRecord || record.size() < sizeof(FileRecord)) BackupFailed(WZT_SITE(16));
    const FileRecord file = FileRecordOf(record);
    std::unique_ptr<HFSPlusBackupExtentsArray> item(new HFSPlusBackupExtentsArray(file.dataFork, driver, flags));
    // The constructor has already set a chunk size, so both fields are cleared to make the item
    // look like that of an empty fork.
    if (flags & kBackupNamedStreamsOnly) {
        item->recordType = 0;
        item->chunkSize = 0;
        return item;
    }
    if (item->logicalSize_ == 0) return item;
    item->recordType = kRecordPlainStreams;
    // Must run after the constructor has added the first extents, since block positions in the
    // fork follow the order of the list.
    driver.GetMetadata().GetExtentsOverflowFile().ReadOverflowExtents(file.fileID, kDataFork, item->extents_,
                                                                     file.dataFork.totalBlocks);
    item->RequireComplete(file.dataFork.totalBlocks);
    return item;
}

std::unique_ptr<HFSPlusBackupExtentsArray> HFSPlusBackupExtentsArray::ResourceFork(
    const std::vector<uint8_t>& record, HFSPlusDriver& driver, uint32_t flags) {
    if (CatalogRecordKind(record) != kFileRecord || record.size() < sizeof(FileRecord)) BackupFailed(WZT_SITE(17));
    const FileRecord file = FileRecordOf(record);
    std::unique_ptr<HFSPlusBackupExtentsArray> item(new HFSPlusBackupExtentsArray(file.resourceFork, driver, flags));
    if (item->logicalSize_ == 0) return item;
    item->recordType = kRecordPosixExtendedAttributes;
    driver.GetMetadata().GetExtentsOverflowFile().ReadOverflowExtents(file.fileID, kResourceFork, item->extents_,
                                                                     file.resourceFork.totalBlocks);
    item->RequireComplete(file.resourceFork.totalBlocks);
    return item;
}

std::unique_ptr<HFSPlusBackupExtentsArray> HFSPlusBackupExtentsArray::AttributeFork(uint32_t fileId,
                                                                                    const std::u16string& name,
                                                                                    const ForkData& fork,
                                                                                    HFSPlusDriver& driver,
                                                                                    uint32_t flags) {
    std::unique_ptr<HFSPlusBackupExtentsArray> item(new HFSPlusBackupExtentsArray(fork, driver, flags));
    if (item->logicalSize_ == 0) return item;
    item->recordType = kRecordPosixExtendedAttributes;
    // An attribute's further extents come from the attributes file itself, found by file id and
    // name, and not from the extents overflow file.
    driver.GetMetadata().GetAttributesFile().ReadAttributeExtents(fileId, name, item->extents_);
    item->RequireComplete(fork.totalBlocks);
    return item;
}

// Reads one run of blocks per call. The buffer must hold chunkSize bytes, because whole blocks are
// read even when fewer bytes are counted.
uint32_t HFSPlusBackupExtentsArray::Read(void* buffer) {
    if (recordType == 0 || blocksRead_ >= extents_.GetTotal()) {
        recordType = 0;
        return 0;
    }
    const BlockArea run = extents_.FindBlock(blocksRead_);
    // Both ends of a run are inclusive, hence the + 1. A piece stops at the end of its extent:
    // with 5 blocks left in the run and room for 16, it reads 5.
    const uint64_t n = std::min<uint64_t>(uint64_t(run.last) - run.first + 1, chunkSize / blockSize_);
    const uint64_t perBlock = blockSize_ / driver_.GetSectorSize();
    const uint64_t first = uint64_t(run.first) * perBlock;
    // An extent that reaches past the end of the volume is reported as corruption before any
    // sector is read.
    if (first + n * perBlock > driver_.SectorCount()) RaiseFileError(WZT_SITE(18), Common::kErrorCorrupted);
    driver_.ReadSectors(buffer, first, n * perBlock, perBlock, first);
    const uint64_t start = blocksRead_ * blockSize_;
    uint64_t count = n * blockSize_;
    // Cuts the padding off the last block. A fork of 10000 bytes in three adjoining blocks of 4096
    // reads 12288 bytes and returns 10000. Blocks wholly past the logical end return 0, so
    // recordType, not the count, tells whether the item is finished.
    if (logicalSize_ < start + count) count = logicalSize_ > start ? logicalSize_ - start : 0;
    blocksRead_ += n;
    if (blocksRead_ >= extents_.GetTotal()) recordType = 0;
    return uint32_t(count);
}

// ---- composition -----------------------------------------------------------------------------

void HFSPlusBackupComposite::AddItem(std::unique_ptr<HFSPlusBackupedItem> item) {
    items_.push_back(std::move(item));
    // Settling on each addition makes the object's fields valid before the first Read. An item
    // still unread stays current; if all earlier ones are finished, the new one takes over.
    Settle();
}

void HFSPlusBackupComposite::Settle() {
    // Stops at the first unfinished item and copies its fields, which a caller uses to choose the
    // buffer for the next Read. Finished items are passed over and not visited again.
    for (; current_ < items_.size(); ++current_) {
        const HFSPlusBackupedItem& item = *items_[current_];
        recordType = item.recordType;
        chunkSize = item.chunkSize;
        alignment = item.alignment;
        if (recordType != 0) return;
    }
    recordType = 0;
    chunkSize = kPieceBytes;
    alignment = 1;
}

uint32_t HFSPlusBackupComposite::Read(void* buffer) {
    if (current_ >= items_.size()) return 0;
    // Reading can change the current item, so the caller must look at recordType, chunkSize and
    // alignment again after each call.
    const uint32_t count = items_[current_]->Read(buffer);
    // A piece of a fork keeps the item current; a finished item passes on.
    if (items_[current_]->recordType == 0) Settle();
    return count;
}

std::unique_ptr<BackupObject> CreateHfsBackupObject(HFSPlusDriver& driver, uint32_t id, uint32_t flags) {
    CatalogFile& catalog = driver.GetMetadata().GetCatalogFile();
    std::vector<uint8_t> record = catalog.GetRecordById(id);
    auto object = std::make_unique<HFSPlusBackupComposite>();
    switch (CatalogRecordKind(record)) {
    case kFileRecord: {
        FileRecord file = FileRecordOf(record);
        if (IsHardLink(file)) {
            file = GetHardLinkInode(catalog, id);
            // The link's record is replaced as a whole, so that the makers below take mode, times,
            // forks and file id from the inode alone.
            record.assign(reinterpret_cast<const uint8_t*>(&file), reinterpret_cast<const uint8_t*>(&file) + sizeof(file));
        }
        object->AddItem(MakeBackupAttributes(record));
        if (IsSymlink(file)) {
            // The target is read while the object is being built, so a damaged link fails here and
            // not during a later Read.
            object->AddItem(MakeBackupSymlinkTarget(record, ReadLinkTarget(record, driver, flags)));
        } else if (IsDeviceOrFifo(file)) {
            object->AddItem(MakeBackupDeviceContent(record));
        } else {
            // The order of these calls is the order of the records in the backup; moving one
            // changes the stream.
            object->AddItem(HFSPlusBackupExtentsArray::DataFork(record, driver, flags));
            object->AddItem(MakeBackupPosixAttributes(record));
        }
        object->AddItem(MakeBackupFileTimes(record));
        AddExtendedStream(*object, record, driver, flags);
        return object;
    }
    case kFolderRecord:
        object->AddItem(MakeBackupAttributes(record));
        object->AddItem(MakeBackupPosixAttributes(record));
        object->AddItem(MakeBackupFileTimes(record));
        AddExtendedStream(*object, record, driver, flags);
        return object;
    default:
        BackupFailed(WZT_SITE(19));
    }
}

}  // namespace FsDriver::hfsplus
