// Builds the volume from a layout fixed beforehand: the cluster positions, record count and log
// size must be set before Format runs. Format writes the areas one after another, and fills the
// MFT in memory through InitSystemRecord before it goes to disk. FileFirstBlock and SystemFileSize
// give both the records and the writes their positions and sizes, and GetFileNameStream gives the
// same name key to a record and to the root index, so the two descriptions of a file agree. The
// number of sectors to be written is worked out up front, so a change to a write needs a matching
// change there.
#define WZT_SOURCE_ID 0x00F70421
// A new, empty NTFS volume of version 1.2 written from a format-mode
// layout: the boot area and its backup sector, the MFT bitmap, the sixteen
// system records (and the rest of the first MFT as free records), the
// mirror, the upper-case table, the attribute definitions, the log file
// (all ones), the cluster bitmap and the one index record of the root
// directory.  The records follow the public NTFS format documentation (the
// Linux-NTFS project's on-disk description).
//
// Cluster map, from cluster 0: boot area; MFT bitmap (one cluster); MFT;
// upper-case table; attribute definitions; root index record; mirror
// (its last cluster is reqBlocks[0]); log file; cluster bitmap; free space.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs_boot_image_B.h"

namespace resizer {

using namespace ntfs;

namespace {

// The position in the array is the MFT record number. Records 11 to 15 are reserved but have no
// name here.
constexpr const char16_t* kSystemNames[] = {u"$MFT",    u"$MFTMirr", u"$LogFile", u"$Volume",
                                            u"$AttrDef", u".",        u"$Bitmap",  u"$Boot",
                                            u"$BadClus", u"$Quota",   u"$UpCase"};
constexpr uint32_t kSystemFiles = 11;
constexpr uint32_t kAttrDefFile = 4;
constexpr uint32_t kQuotaFile = 9;
constexpr uint32_t kUpcaseFile = 10;
// The root's entries in the order of their names' collation.
constexpr uint32_t kRootOrder[kSystemFiles] = {4, 8, 6, 7, 2, 0, 1, 9, 10, 3, 5};

// One 2-byte unit for each of the 65536 UTF-16 code units.
constexpr uint32_t kUpcaseBytes = 0x20000;
// Room for 225 entries of 160 bytes; the 14 rows below take the first 2240.
constexpr uint32_t kAttrDefBytes = 36000;
constexpr uint32_t kAttrDefEntry = 160;
// Seconds from 1601-01-01 to 1970-01-01 in 100 ns units.
constexpr uint64_t kEpochDelta = 116444736000000000ull;

constexpr uint32_t kFileAttrHidden = 0x2;
constexpr uint32_t kFileAttrSystem = 0x4;
constexpr uint32_t kAttrSecurityDescriptor = 0x50;

// One attribute definition before it is laid out as a 160-byte disk entry. The name has the first
// 0x80 bytes of that entry, so it may take at most 64 units.
struct AttrDefRow {
    const char16_t* name;
    uint32_t type;
    uint32_t flags;
    uint64_t minimum;
    uint64_t maximum;
};
constexpr uint64_t kNoLimit = ~uint64_t(0);
// Kept in ascending order of type, which is also the order of the entries on disk.
constexpr AttrDefRow kAttrDefRows[] = {
    {u"$STANDARD_INFORMATION", 0x10, 0x40, 48, 48}, {u"$ATTRIBUTE_LIST", 0x20, 0x80, 0, kNoLimit},
    {u"$FILE_NAME", 0x30, 0x42, 68, 578},           {u"$VOLUME_VERSION", 0x40, 0x40, 8, 8},
    {u"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, kNoLimit}, {u"$VOLUME_NAME", 0x60, 0x40, 2, 256},
    {u"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12},   {u"$DATA", 0x80, 0x00, 0, kNoLimit},
    {u"$INDEX_ROOT", 0x90, 0x40, 0, kNoLimit},      {u"$INDEX_ALLOCATION", 0xA0, 0x80, 0, kNoLimit},
    {u"$BITMAP", 0xB0, 0x80, 0, kNoLimit},          {u"$SYMBOLIC_LINK", 0xC0, 0x80, 0, kNoLimit},
    {u"$EA_INFORMATION", 0xD0, 0x40, 8, 8},         {u"$EA", 0xE0, 0x00, 0, 65536},
};
static_assert(sizeof(kAttrDefRows) / sizeof(kAttrDefRows[0]) == 14);

uint32_t Utf16Units(const char16_t* s) {
    uint32_t n = 0;
    while (s[n]) ++n;
    return n;
}

// Writes little-endian units without a terminator; the destination must have room for 2 * units
// bytes.
void StoreUtf16(uint8_t* at, const char16_t* s, uint32_t units) {
    for (uint32_t i = 0; i < units; ++i) StoreAt(at + 2 * i, Le16::From(uint16_t(s[i])));
}

// ---- security descriptors (self-relative: header, DACL, owner, group) ----

// S-1-1-0 (Everyone), S-1-5-18 (LocalSystem), S-1-5-32-544 (Administrators).
const std::vector<uint8_t> kEveryone = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
const std::vector<uint8_t> kLocalSystem = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
// Revision, number of sub-authorities, six bytes of authority (big-endian), then the
// sub-authorities in little-endian order: 32, and 0x20, 2, which is 0x220 or 544.
const std::vector<uint8_t> kAdministrators = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};

// Borrows its SID by pointer, so the vector must outlive the entry; the callers here pass the
// namespace constants.
struct Ace {
    const std::vector<uint8_t>* sid;
    uint8_t inheritance;
    uint32_t mask;
};

// Sizes everything first, then fills a zeroed buffer; the SACL offset at 12 stays 0 for no SACL.
// With LocalSystem (12 bytes) and Administrators (16 bytes) the ACL takes 8 + 20 + 24 = 52 bytes,
// the owner starts at 72, the group at 88, and the whole is 104 bytes long.
std::vector<uint8_t> SecurityDescriptor(const std::vector<Ace>& aces) {
    constexpr uint32_t kHeader = 20, kAclHeader = 8, kAceHeader = 8;
    uint32_t aclBytes = kAclHeader;
    for (const Ace& ace : aces) aclBytes += kAceHeader + uint32_t(ace.sid->size());
    const uint32_t owner = kHeader + aclBytes;
    const uint32_t group = owner + uint32_t(kAdministrators.size());
    std::vector<uint8_t> d(group + kAdministrators.size(), 0);
    d[0] = 1;                                             // revision
    StoreAt(d.data() + 2, Le16::From(0x8004));            // self-relative, DACL present
    StoreAt(d.data() + 4, Le32::From(owner));
    StoreAt(d.data() + 8, Le32::From(group));
    StoreAt(d.data() + 16, Le32::From(kHeader));          // DACL
    d[kHeader] = 2;                                       // ACL revision
    StoreAt(d.data() + kHeader + 2, Le16::From(uint16_t(aclBytes)));
    StoreAt(d.data() + kHeader + 4, Le16::From(uint16_t(aces.size())));
    uint32_t at = kHeader + kAclHeader;
    for (const Ace& ace : aces) {
        // Must follow the same sum as the sizing loop above, or the entries would run into the
        // owner SID.
        const uint32_t size = kAceHeader + uint32_t(ace.sid->size());
        d[at] = 0;                                        // access allowed
        d[at + 1] = ace.inheritance;
        StoreAt(d.data() + at + 2, Le16::From(uint16_t(size)));
        StoreAt(d.data() + at + 4, Le32::From(ace.mask));
        std::copy(ace.sid->begin(), ace.sid->end(), d.begin() + at + kAceHeader);
        at += size;
    }
    std::copy(kAdministrators.begin(), kAdministrators.end(), d.begin() + owner);
    std::copy(kAdministrators.begin(), kAdministrators.end(), d.begin() + group);
    return d;
}

std::vector<uint8_t> SystemFileDescriptor(uint32_t record) {
    // Inheritance 0x03 passes the entry on to both files and directories, so what is created under
    // the root starts with full access for Everyone.
    if (record == kRootRecord) return SecurityDescriptor({{&kEveryone, 0x03, 0x1F01FF}});
    // The volume and quota records, and the nameless records 11 to 15, get the mask that also
    // grants writing; the other system files can only be read.
    const bool readOnly = record <= kUpcaseFile && record != kVolumeRecord && record != kQuotaFile;
    const uint32_t mask = readOnly ? 0x120089 : 0x12019F;
    return SecurityDescriptor({{&kLocalSystem, 0, mask}, {&kAdministrators, 0, mask}});
}

// ---- attributes in a record being built ----

RecordHeader RecordHeaderOf(FileRecord& record) { return HeaderAt<RecordHeader>(record.Data()); }

// Answers the record's next free id and moves the counter on, so two attributes of one record do
// not share an id.
uint16_t TakeAttributeId(FileRecord& record) {
    const uint16_t id = RecordHeaderOf(record).nextAttributeId;
    StoreAt(record.Data() + offsetof(RecordHeader, nextAttributeId), Le16::From(uint16_t(id + 1)));
    return id;
}

// The end marker, where the next attribute goes.
uint8_t* EndOfAttributes(FileRecord& record) { return record.Data() + RecordHeaderOf(record).bytesInUse - 8; }

// A resident attribute at the end of the record; answers its value.
uint8_t* AddResidentAttr(FileRecord& record, uint32_t type, const char16_t* name, uint32_t valueLength,
                         bool indexed = false) {
    const uint32_t nameUnits = name ? Utf16Units(name) : 0;
    // A named attribute keeps its name between header and value, and the value starts on a
    // multiple of 8. With the 24-byte header and a name of 4 units that is (24 + 8 + 7) & ~7 = 32;
    // without a name the value follows the header directly.
    const uint32_t valueOffset = nameUnits ? (sizeof(ResidentAttr) + 2 * nameUnits + 7) & ~7u : sizeof(ResidentAttr);
    // The new attribute takes the place of the end marker. Its header is read back after the
    // resize and only then completed, so the fields not set here keep what ResizeAttr put there.
    uint8_t* a = record.ResizeAttr(EndOfAttributes(record), valueOffset + valueLength, true);
    ResidentAttr h = HeaderAt<ResidentAttr>(a);
    h.header.type = type;
    h.header.nameLength = uint8_t(nameUnits);
    h.header.nameOffset = uint16_t(sizeof(ResidentAttr));
    h.header.id = TakeAttributeId(record);
    h.valueLength = valueLength;
    h.valueOffset = uint16_t(valueOffset);
    // Marks a value that is also a key in an index, as a file name is in its directory.
    h.indexedFlag = indexed ? 1 : 0;
    StoreAt(a, h);
    if (nameUnits) StoreUtf16(a + sizeof(ResidentAttr), name, nameUnits);
    return a + valueOffset;
}

// A non-resident attribute of one run (a hole when `lcn` is kNone32).
void AddSingleRunAttr(FileRecord& record, uint8_t* position, uint32_t type, const char16_t* name, uint32_t lcn,
                      uint32_t clusters, uint64_t dataSize, uint64_t initializedSize) {
    const uint32_t nameUnits = name ? Utf16Units(name) : 0;
    // The mapping pairs follow the name, on a multiple of 8.
    const uint32_t pairsOffset = (kNonResidentHeader + 2 * nameUnits + 7) & ~7u;
    RunlistEncoder encoder(record.Size());
    // The pairs are encoded before the attribute is made, because their length decides its size.
    encoder.Add(lcn, clusters);
    const uint32_t pairBytes = encoder.Flush();
    uint8_t* a = record.ResizeAttr(position, pairsOffset + pairBytes, true);
    NonResidentAttr h = HeaderAt<NonResidentAttr>(a);
    h.header.type = type;
    h.header.nonResident = 1;
    h.header.nameLength = uint8_t(nameUnits);
    h.header.nameOffset = uint16_t(kNonResidentHeader);
    h.header.id = TakeAttributeId(record);
    h.lowestVcn = 0;
    // The highest VCN is inclusive: 4 clusters give 3. The count must be at least 1, as 0 would
    // wrap around.
    h.highestVcn = uint64_t(clusters) - 1;
    h.pairsOffset = uint16_t(pairsOffset);
    h.allocatedSize = uint64_t(clusters) * record.Processor()->BlockBytes();
    h.dataSize = dataSize;
    h.initializedSize = initializedSize;
    StoreAt(a, h);
    if (nameUnits) StoreUtf16(a + kNonResidentHeader, name, nameUnits);
    std::memcpy(a + pairsOffset, encoder.Data(), pairBytes);
}

}  // namespace

uint64_t NTFSProcessor::GetFormatTime() {
    // The clock is read once and the result kept, so every record and index key of the volume
    // carries the same time. Seconds become 100 ns units, counted from 1601.
    if (!formatTime) formatTime = uint64_t(GetCurrentTime32()) * 10000000ull + kEpochDelta;
    return formatTime;
}

// Answers where a system file's single run starts, for the files that have one. Records without
// clusters of their own through this path, such as the root or the volume record, are an internal
// error.
uint32_t NTFSProcessor::FileFirstBlock(uint32_t record) const {
    const uint32_t clusterBytes = BlockBytes();
    // The division rounds down, so the MFT is expected to fill whole clusters: 16 records of 2
    // sectors with 8 sectors per cluster give 4.
    const uint32_t mftClusters = recordCount * recordSectors / sectorsPerBlock;
    switch (record) {
    case kMftRecord: return mftLcn;
    case kMirrorRecord: return mirrLcn;
    case kLogFileRecord: return reqBlocks[0] + 1;
    // Behind the upper-case table, whose size is rounded up to clusters: with 4 KiB clusters
    // (131072 - 1) / 4096 + 1 = 32.
    case kAttrDefFile: return mftLcn + mftClusters + (kUpcaseBytes - 1) / clusterBytes + 1;
    // Directly behind the log file; Format relies on this to write the two as one stream.
    case kBitmapRecord: return reqBlocks[0] + logClusters + 1;
    case kBootRecord: return 0;
    case kUpcaseFile: return mftLcn + mftClusters;
    default: RESIZER_INTERNAL(1, "invalid FILE record number in FileFirstBlock");
    }
}

uint64_t NTFSProcessor::SystemFileSize(uint32_t record) const {
    const uint64_t clusterBytes = BlockBytes();
    switch (record) {
    case kMftRecord: return uint64_t(recordCount) * RecordBytes();
    case kMirrorRecord: return 4ull * RecordBytes();
    case kLogFileRecord: return logClusters * clusterBytes;
    case kAttrDefFile: return kAttrDefBytes;
    // One bit per cluster, rounded up to whole 8-byte words: 100 clusters give (163 >> 6) << 3 =
    // 16 bytes.
    case kBitmapRecord: return ((uint64_t(blockCount) + 63) >> 6) << 3;
    case kBootRecord: return bootClusters * clusterBytes;
    case kUpcaseFile: return kUpcaseBytes;
    // The root, the volume, the bad-cluster and the quota file report a size of 0 in their name
    // keys.
    default: return 0;
    }
}

// Used in two steps: a call with a null destination only answers the length, and a second call
// fills a buffer of that length. For $MFT that is 66 + 2 * 4 = 74 bytes.
uint32_t NTFSProcessor::GetFileNameStream(uint32_t record, uint8_t* destination) {
    if (record >= kSystemFiles) RESIZER_INTERNAL(2, "invalid FILE record number in GetFileNameStream");
    const char16_t* name = kSystemNames[record];
    const uint32_t units = Utf16Units(name);
    const uint32_t length = sizeof(FileNameValue) + 2 * units;
    if (!destination) return length;
    std::memset(destination, 0, length);
    FileNameValue v{};
    // Every system file lies in the root directory, and the root names itself as its parent.
    v.parent = MakeFileReference(kRootRecord, kRootRecord);
    const uint64_t time = GetFormatTime();
    for (auto& t : v.times) t = time;
    const uint64_t size = SystemFileSize(record);
    const uint64_t clusterBytes = BlockBytes();
    // Rounded up to whole clusters: 36000 bytes take 36864 with 4 KiB clusters.
    v.allocatedSize = (size + clusterBytes - 1) / clusterBytes * clusterBytes;
    v.dataSize = size;
    v.fileAttributes = kFileAttrHidden | kFileAttrSystem | (record == kRootRecord ? kFileFlagHasIndex : 0);
    v.nameLength = uint8_t(units);
    // Namespace 3 serves as Win32 and DOS name at once, so no separate short name is needed.
    v.nameSpace = 3;
    StoreAt(destination, v);
    StoreUtf16(destination + sizeof(FileNameValue), name, units);
    return length;
}

void NTFSProcessor::AddNonResidentAttr(FileRecord& record, uint8_t* position, uint32_t type, const char* name,
                                       uint32_t firstCluster, uint64_t size) {
    // Zero bytes would mean zero clusters, and the highest VCN could not be expressed.
    if (size == 0) RESIZER_INTERNAL(3, "non-resident attribute can't have zero size");
    std::u16string wide;
    if (name)
        for (const char* c = name; *c; ++c) wide.push_back(char16_t(uint8_t(*c)));
    const uint64_t clusterBytes = BlockBytes();
    const uint32_t clusters = uint32_t((size + clusterBytes - 1) / clusterBytes);
    AddSingleRunAttr(record, position, type, wide.empty() ? nullptr : wide.c_str(), firstCluster, clusters, size,
                     size);
}

// Turns a freshly created record into a system record by appending attributes at its end. NTFS
// wants them in ascending order of type, so the order of the steps below matters: 0x10, 0x30,
// 0x50, the volume's 0x60 and 0x70, then 0x80, 0x90, 0xA0 and 0xB0.
void NTFSProcessor::InitSystemRecord(FileRecord& record) {
    if (record.MayExpand()) RESIZER_INTERNAL(4, "init called for expandable record");
    // The record must be in use, be its own base and hold no attribute yet.
    if (!record.Loaded() || !record.InUse() || record.BaseReference() != 0 ||
        record.Atributes() != EndOfAttributes(record))
        RESIZER_INTERNAL(5, "record not initialized");
    const uint32_t r = record.Number();
    uint8_t* data = record.Data();
    // Records behind the reserved ones become free: they keep their header and get no attributes.
    if (r >= kReservedRecords) {
        StoreAt(data + offsetof(RecordHeader, flags), Le16::From(uint16_t(RecordHeaderOf(record).flags & ~kRecordInUse)));
        return;
    }
    const uint64_t time = GetFormatTime();
    uint8_t* info = AddResidentAttr(record, kAttrStandardInformation, nullptr, 48);
    for (uint32_t i = 0; i < 4; ++i) StoreAt(info + 8 * i, Le64::From(time));
    // The index flag marks the root as a directory here, just as in its name key.
    StoreAt(info + 32, Le32::From(kFileAttrHidden | kFileAttrSystem | (r == kRootRecord ? kFileFlagHasIndex : 0)));

    // Only the named files have a link and a file name; the other reserved records go without
    // both.
    if (r < kSystemFiles) {
        StoreAt(data + offsetof(RecordHeader, linkCount), Le16::From(1));
        const uint32_t length = GetFileNameStream(r, nullptr);
        GetFileNameStream(r, AddResidentAttr(record, kAttrFileName, nullptr, length, true));
    }

    const std::vector<uint8_t> descriptor = SystemFileDescriptor(r);
    uint8_t* sd = AddResidentAttr(record, kAttrSecurityDescriptor, nullptr, uint32_t(descriptor.size()));
    std::copy(descriptor.begin(), descriptor.end(), sd);

    if (r == kVolumeRecord) {
        // The label ends at its terminator or after kMaxLabelUnits units; an empty one still gets
        // its attribute, with no value.
        uint32_t units = 0;
        while (units < kMaxLabelUnits && volumeLabel[units]) ++units;
        uint8_t* label = AddResidentAttr(record, kAttrVolumeName, nullptr, 2 * units);
        StoreUtf16(label, volumeLabel, units);
        uint8_t* volumeInfo = AddResidentAttr(record, kAttrVolumeInformation, nullptr, kVolumeInfoMinimum);
        volumeInfo[8] = 1;   // version 1.2
        volumeInfo[9] = 2;
        StoreAt(volumeInfo + kVolumeFlagsOffset, Le16::From(markDirtyFlag ? 1 : 0));
    }

    switch (r) {
    case kMftRecord:
    case kMirrorRecord:
    case kLogFileRecord:
    case kAttrDefFile:
    case kBitmapRecord:
    case kBootRecord:
    case kUpcaseFile:
        // Position and size come from the functions Format also uses when it writes the contents.
        AddNonResidentAttr(record, EndOfAttributes(record), kAttrData, nullptr, FileFirstBlock(r), SystemFileSize(r));
        break;
    case kRootRecord: break;
    // The volume, quota and bad-cluster records and the nameless ones get an empty resident value.
    default: AddResidentAttr(record, kAttrData, nullptr, 0); break;
    }

    // The named stream follows the unnamed one of the same type. It spans the whole volume in
    // size, but nothing of it counts as initialized.
    if (r == kBadClusterRecord) {
        // Every cluster a hole: no bad cluster is known.
        AddSingleRunAttr(record, EndOfAttributes(record), kAttrData, kBadClusterName, kNone32, blockCount,
                         uint64_t(blockCount) * BlockBytes(), 0);
    }

    if (r == kRootRecord) {
        const uint32_t indexBytes = indexBlockSectors * sectorSize;
        // 56 bytes: 16 of root header, 16 of index header and 24 for the end entry with its child
        // pointer.
        uint8_t* root = AddResidentAttr(record, kAttrIndexRoot, kDirectoryIndexName, 56);
        StoreAt(root + 0, Le32::From(kAttrFileName));
        StoreAt(root + 4, Le32::From(1));                 // file-name collation
        StoreAt(root + 8, Le32::From(indexBytes));
        // Counted in clusters, or in units of 512 bytes when a block is smaller than a cluster:
        // 4096 bytes give 1 with 4 KiB clusters and 8 with 8 KiB clusters.
        root[12] = uint8_t(indexBytes < BlockBytes() ? indexBytes / 512 : indexBytes / BlockBytes());
        // Counted from the index header at 16, so the first entry lies at 32; the 40 bytes in use
        // are that header and the end entry.
        StoreAt(root + 16, Le32::From(16));               // entries offset
        StoreAt(root + 20, Le32::From(40));               // index size
        StoreAt(root + 24, Le32::From(40));               // allocated size
        root[28] = 1;                                     // large index: entries in blocks
        StoreAt(root + 32 + 8, Le16::From(24));           // the end entry, pointing at block 0
        // Flag 1 says a child block follows, flag 2 that this is the last entry.
        StoreAt(root + 32 + 12, Le16::From(3));
        // The index block ends right before the mirror: 8 sectors take one cluster of 8 sectors,
        // or eight clusters of one. Format works out the same position when it writes the block.
        const uint32_t indexLcn = mirrLcn - (indexBlockSectors - 1) / sectorsPerBlock - 1;
        AddSingleRunAttr(record, EndOfAttributes(record), kAttrIndexAllocation, kDirectoryIndexName, indexLcn,
                         (indexBytes + BlockBytes() - 1) / BlockBytes(), indexBytes, indexBytes);
        uint8_t* bitmap = AddResidentAttr(record, kAttrBitmap, kDirectoryIndexName, 8);
        // Bit 0: block 0, the only one, is in use.
        bitmap[0] = 1;
        StoreAt(data + offsetof(RecordHeader, flags), Le16::From(uint16_t(RecordHeaderOf(record).flags | kRecordDirectory)));
    }

    // Comes last, since a bitmap sorts behind the data. It lies in the cluster just before the
    // MFT, where Format writes it.
    if (r == kMftRecord)
        AddNonResidentAttr(record, EndOfAttributes(record), kAttrBitmap, nullptr, mftLcn - 1,
                           ((uint64_t(recordCount) + 63) >> 6) << 3);
}

void NTFSProcessor::Format() {
    const uint32_t perCluster = sectorsPerBlock;
    const uint32_t clusterBytes = BlockBytes();
    const uint32_t n = blockCount;
    // Sectors left over in a file's last cluster: 10 sectors with 8 per cluster leave 6.
    auto pad = [perCluster](uint64_t sectors) -> uint64_t {
        return sectors % perCluster ? perCluster - sectors % perCluster : 0;
    };
    // Every sector of every used cluster, less those of the clusters the
    // mirror, the upper-case table and the index record fill only in part,
    // and the backup boot sector.
    expectedSectors = uint64_t(n - freeBlocks) * perCluster + 1 - pad(4ull * recordSectors) -
                      pad(kUpcaseBytes / sectorSize) - pad(indexBlockSectors);
    progress.Start(expectedSectors, sectorSize);
    const uint32_t mftClusters = recordCount * recordSectors / perCluster;
    mftRunlist.Clear();
    mftRunlist.Add(0, mftLcn, mftClusters);

    // Boot area and backup boot sector.
    {
        SectorBuffer boot(size_t(bootClusters) * clusterBytes, sectorSize);
        uint8_t* b = boot.Data();
        // The image goes in first and the fields are set over it, so whatever is not set below
        // keeps the image's bytes.
        std::memcpy(b, kNtfsBootImageB, sizeof kNtfsBootImageB);
        BootSector s = HeaderAt<BootSector>(b);
        s.bytesPerSector = uint16_t(sectorSize);
        s.sectorsPerCluster = uint8_t(perCluster);
        s.geometry = GetDiskGeometry();
        s.hiddenSectors = hiddenSectors;
        s.totalSectors = uint64_t(n) * perCluster;
        s.mftLcn = mftLcn;
        s.mirrorLcn = mirrLcn;
        s.recordSizeCode = EncodeSizeCode(recordSectors, perCluster, sectorSize);
        s.indexSizeCode = EncodeSizeCode(indexBlockSectors, perCluster, sectorSize);
        StoreAt(b, s);
        // Must follow the store of the whole structure, which would otherwise put the image's
        // serial number back.
        std::memcpy(b + offsetof(BootSector, serialNumber), volumeId, 8);
        WriteSectors(0, bootClusters * perCluster, b);
        // The same first sector again at the very end of the volume; it is the extra 1 in the
        // expected count.
        WriteSectors(fsSectors - 1, 1, b);
    }

    // MFT bitmap: records 0 to 15 in use.
    {
        SectorBuffer bitmap(clusterBytes, sectorSize);
        StoreAt(bitmap.Data(), Le32::From(0x0000FFFF));
        WriteSectors(uint64_t(mftLcn - 1) * perCluster, perCluster, bitmap.Data());
    }

    // MFT, and its first four records again in the mirror.
    {
        const uint32_t recordBytes = RecordBytes();
        SectorBuffer mft(size_t(recordCount) * recordBytes, sectorSize);
        FileRecord record(this, false);
        // One record object is used for the whole table; each is created, filled and saved into
        // its slot before the next begins.
        for (uint32_t i = 0; i < recordCount; ++i) {
            record.Create(i);
            InitSystemRecord(record);
            record.Save(mft.Data() + size_t(i) * recordBytes);
        }
        WriteSectors(uint64_t(mftLcn) * perCluster, recordCount * recordSectors, mft.Data());
        // Taken from the same buffer as the MFT, so the copies match byte for byte. The expected
        // count and the mirror's file size both reckon with four records.
        WriteSectors(uint64_t(mirrLcn) * perCluster, mirrRecordCount * recordSectors, mft.Data());
        progress.Advance(writtenSectors);
    }

    // Upper-case table.
    {
        std::vector<char16_t> table(65536);
        BuildUpcaseTable(table.data());
        SectorBuffer upcase(kUpcaseBytes, sectorSize);
        StoreUtf16(upcase.Data(), table.data(), 65536);
        // Writes just the sectors of the table, not the rest of its last cluster, which is why the
        // expected count subtracts that rest.
        WriteSectors(uint64_t(FileFirstBlock(kUpcaseFile)) * perCluster, kUpcaseBytes / sectorSize, upcase.Data());
        progress.Advance(writtenSectors);
    }

    // Attribute definitions.
    {
        // Written in whole clusters, so no remainder is subtracted for it: 36000 bytes take 9
        // clusters of 4 KiB.
        const uint32_t clusters = (kAttrDefBytes - 1) / clusterBytes + 1;
        SectorBuffer defs(size_t(clusters) * clusterBytes, sectorSize);
        uint8_t* at = defs.Data();
        for (const AttrDefRow& row : kAttrDefRows) {
            StoreUtf16(at, row.name, Utf16Units(row.name));
            StoreAt(at + 0x80, Le32::From(row.type));
            StoreAt(at + 0x8C, Le32::From(row.flags));
            StoreAt(at + 0x90, Le64::From(row.minimum));
            StoreAt(at + 0x98, Le64::From(row.maximum));
            at += kAttrDefEntry;
        }
        WriteSectors(uint64_t(FileFirstBlock(kAttrDefFile)) * perCluster, clusters * perCluster, defs.Data());
        progress.Advance(writtenSectors);
    }

    // Log file (all ones) and cluster bitmap, in batches of up to 4 MiB.
    {
        // Log file and bitmap lie side by side and are written as one run of clusters, so a batch
        // may hold the end of one and the start of the other.
        const uint32_t bitmapClusters = uint32_t(BitmapClusters(n, clusterBytes));
        const uint32_t total = logClusters + bitmapClusters;
        const uint32_t batch = std::min(std::max<uint32_t>((4u << 20) / clusterBytes, 1), total);
        const uint32_t first = reqBlocks[0] + 1;
        // The bitmap is the last area in use, so every cluster from here to the end of the volume
        // is free.
        const uint64_t firstFree = uint64_t(reqBlocks[0]) + total + 1;
        const uint64_t logBytes = uint64_t(logClusters) * clusterBytes;
        SectorBuffer buffer(size_t(batch) * clusterBytes, sectorSize);
        for (uint32_t done = 0; done < total;) {
            const uint32_t count = std::min(batch, total - done);
            const uint64_t bytes = uint64_t(count) * clusterBytes;
            uint8_t* b = buffer.Data();
            // Ones are right for the log, for clusters in use and for the bits behind the last
            // cluster; only the free clusters have to be cleared.
            std::memset(b, 0xFF, size_t(bytes));
            // This batch's part of the bitmap, as bitmap byte offsets.
            const uint64_t start = uint64_t(done) * clusterBytes;
            // With a log of 1000 clusters, a bitmap of 40 and 4 KiB clusters, the log takes
            // 4096000 bytes and a batch 4194304. The first batch covers bitmap bytes 0 to 98304
            // (exclusive), and the second goes on from 98304.
            const uint64_t from = std::max(start, logBytes) - logBytes;
            // A batch that lies wholly in the log gets 0 here, so nothing in it is cleared; the
            // test also keeps the subtraction from wrapping.
            const uint64_t to = start + bytes > logBytes ? start + bytes - logBytes : 0;
            // Free clusters [firstFree, n) cleared where their bits fall
            // here: bitmap byte k lies at k + logBytes - start of the batch.
            uint64_t bit = std::max(firstFree, from * 8);
            const uint64_t endBit = std::min<uint64_t>(n, to * 8);
            auto byteOf = [&](uint64_t k) -> uint8_t& { return b[size_t(k + logBytes - start)]; };
            // Single bits up to a byte boundary, then whole bytes, then the bits left. For 13 to
            // 30 (exclusive) that clears 13 to 15 one by one, 16 to 23 as one byte and 24 to 29
            // one by one.
            for (; bit < endBit && bit % 8; ++bit) byteOf(bit / 8) &= uint8_t(~(1u << (bit % 8)));
            if (bit < endBit) {
                const uint64_t wholeBytes = (endBit - bit) / 8;
                if (wholeBytes) std::memset(&byteOf(bit / 8), 0, size_t(wholeBytes));
                bit += wholeBytes * 8;
            }
            for (; bit < endBit; ++bit) byteOf(bit / 8) &= uint8_t(~(1u << (bit % 8)));
            WriteSectors(uint64_t(first + done) * perCluster, count * perCluster, b);
            done += count;
        }
        progress.Advance(writtenSectors);
    }

    // The root directory's one index record, listing the system files.
    {
        const uint32_t indexBytes = indexBlockSectors * sectorSize;
        SectorBuffer index(indexBytes, sectorSize);
        uint8_t* b = index.Data();
        // One entry for each stride and one for the sequence number itself: 4096 bytes with a
        // stride of 512 give 9.
        const uint32_t usaCount = indexBytes / kStride + 1;
        StoreAt(b, Le32::From(kIndexMagic));
        StoreAt(b + 4, Le16::From(40));
        StoreAt(b + 6, Le16::From(uint16_t(usaCount)));
        constexpr uint32_t kHeaderAt = 24;
        // The array starts at 40 and the entries at the next multiple of 8 behind it: for 9
        // entries (18 + 47) & ~7 = 64.
        const uint32_t entriesAt = ((usaCount * 2 + 47) & ~7u);
        uint32_t at = entriesAt;
        auto room = [&](uint32_t length) {
            if (at + length > indexBytes) RESIZER_INTERNAL(6, "root directory overflowed");
        };
        for (uint32_t r : kRootOrder) {
            const uint32_t keyLength = GetFileNameStream(r, nullptr);
            // 16 bytes of entry header and the key, rounded up to 8: a key of 74 bytes takes 96.
            const uint32_t length = (keyLength + 23) & ~7u;
            room(length);
            // A system file's sequence number is its record number, except that record 0 uses 1.
            // The records must carry the same numbers, or the references would not match them.
            StoreAt(b + at, Le64::From(MakeFileReference(r, uint16_t(r ? r : 1))));
            StoreAt(b + at + 8, Le16::From(uint16_t(length)));
            StoreAt(b + at + 10, Le16::From(uint16_t(keyLength)));
            GetFileNameStream(r, b + at + 16);
            at += length;
        }
        // The end entry has no key and, as this block is a leaf, no child pointer.
        room(16);
        StoreAt(b + at + 8, Le16::From(16));
        StoreAt(b + at + 12, Le16::From(2));   // the last entry
        at += 16;
        // The three sizes count from the index header at 24, not from the start of the block.
        StoreAt(b + kHeaderAt, Le32::From(entriesAt - kHeaderAt));
        StoreAt(b + kHeaderAt + 4, Le32::From(at - kHeaderAt));
        StoreAt(b + kHeaderAt + 8, Le32::From(indexBytes - kHeaderAt));
        // Comes after the last store: the update sequence stands in for the final bytes of each
        // stride, so the contents must be complete by then.
        PatchRecord(b);
        const uint32_t indexLcn = mirrLcn - (indexBlockSectors - 1) / perCluster - 1;
        WriteSectors(uint64_t(indexLcn) * perCluster, indexBlockSectors, b);
        progress.Advance(writtenSectors);
    }
    // Every area has been written by now, so the sectors can be held against the count worked out
    // at the start.
    CheckCopiedSectors();
}

}  // namespace resizer
