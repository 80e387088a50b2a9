// Carries NTFS state between the processor and a partition record, and patches a few on-disk
// structures without a copy pass. GetPartitionInfo and SetPartitionInfo are two halves of one
// layout, so a field moved in one must move in the other. The scan callbacks add to running
// totals, of which extraNameCount then travels in that record. Label and dirty-mark edits load the
// volume record, find the attribute, change it in the record that holds it and write that through
// SaveSystemRecord; SetVolumeLabel and Finalize call ReadSystemFiles before such edits.
#define WZT_SOURCE_ID 0x00F70407
// What the NTFS processor reports and the small changes it makes in place:
// the partition record's NTFS values, the clusters to copy, the label, the
// dirty mark, the boot-sector fix-up after a copy, and the callbacks of the
// MFT scan over file names and data attributes.
#include <algorithm>

#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

void NTFSProcessor::GetPartitionInfo(PartitionInfo* out) {
    FSProcessor::GetPartitionInfo(out);
    const uint64_t volumeSectors = uint64_t(blockCount) * sectorsPerBlock;
    // Room for the backup boot sector behind the last cluster.
    out->fsSectors = volumeSectors + (sectorCount > volumeSectors && !midBackupBoot ? 1 : 0);
    out->inodeSize = RecordBytes();
    out->inodeCount = recordCount;
    out->freeInodeCount = freeRecordCount;
    out->kindValues[0] = extraNameCount;
    out->kindValues[1] = logClusters;
    out->reservedSectors = bootClusters * sectorsPerBlock;
    // Slot i stands for clusters of sectorsPerBlock << i sectors, up to 128. With 8 sectors per
    // cluster, slots 0 to 4 are stored (8, 16, 32, 64, 128) and the others keep what the record
    // already held.
    for (uint32_t i = 0; i < 8 && (uint64_t(sectorsPerBlock) << i) <= 128; ++i)
        StoreAt(out->kindData + 8 * i, Le64::From(reqBlocks[i]));
    for (uint32_t i = 0; i < 7; ++i) StoreAt(out->kindData + kWorkTotalsOffset + 8 * i, Le64::From(workTotals[i]));
    out->kindData[kMidBackupBootOffset] = midBackupBoot;
}

void NTFSProcessor::SetPartitionInfo(const PartitionInfo* info) {
    FSProcessor::SetPartitionInfo(info);
    if (info->sectorSize < 512) RESIZER_INTERNAL(1, "invalid NTFS sector size");
    if (info->sectorCount < sectorCount) RESIZER_INTERNAL(2, "invalid NTFS partition information");
    if (info->blockCount > kMaxClusters) RESIZER_THROW(3, kErrTooLarge, "Filesystem too large for 32-bit version");
    sectorCount = info->sectorCount;
    recordSectors = info->inodeSize / info->sectorSize;
    recordCount = uint32_t(info->inodeCount);
    freeRecordCount = uint32_t(info->freeInodeCount);
    extraNameCount = uint32_t(info->kindValues[0]);
    logClusters = uint32_t(info->kindValues[1]);
    // Undoes the multiplication in GetPartitionInfo: 32 reserved sectors at 8 per cluster give 4
    // clusters. A zero cluster size yields 0 instead of a division by zero.
    bootClusters = sectorsPerBlock ? info->reservedSectors / sectorsPerBlock : 0;
    for (uint32_t i = 0; i < 8; ++i) reqBlocks[i] = uint32_t(HeaderAt<Le64>(info->kindData + 8 * i));
    for (uint32_t i = 0; i < 7; ++i) workTotals[i] = HeaderAt<Le64>(info->kindData + kWorkTotalsOffset + 8 * i);
    midBackupBoot = info->kindData[kMidBackupBootOffset];
}

// Swaps rather than copies, so blockBitmap is left with whatever the caller's bitmap held.
void NTFSProcessor::GetBitmap(Bitmap* out) { blockBitmap.Swap(*out); }

void NTFSProcessor::AddDataSize(const uint8_t* attribute, Attrlist&) { AddDataSize(attribute); }

void NTFSProcessor::AddDataSize(const uint8_t* attribute) {
    if (AttrType(attribute) != kAttrData) RESIZER_INTERNAL(4, "not data attribute");
    // A non-resident stream may be split into several extents; only the one starting at VCN 0 is
    // counted, so the stream's size is added once.
    if (!IsNonResident(attribute)) totalFileBytes += ValueLength(attribute);
    else if (LowestVcn(attribute) == 0) totalFileBytes += DataSize(attribute);
}

void NTFSProcessor::CheckFileName(const uint8_t* attribute, uint32_t recordNumber) {
    if (AttrType(attribute) != kAttrFileName) RESIZER_INTERNAL(5, "not filename attribute");
    if (IsNonResident(attribute)) RESIZER_THROW(6, kErrFileRecordCorrupted, "File record corrupted");
    const uint32_t length = ValueLength(attribute);
    const uint8_t* value = attribute + ValueOffset(attribute);
    // The fixed part must be present before it is read; the name's own length is checked after
    // that, two bytes per character, so 5 characters need 10 more bytes.
    if (length <= 65) RESIZER_THROW(7, kErrFileRecordCorrupted, "File record corrupted");
    const FileNameValue name = HeaderAt<FileNameValue>(value);
    if (length < sizeof(FileNameValue) + 2u * name.nameLength)
        RESIZER_THROW(8, kErrFileRecordCorrupted, "File record corrupted");
    const uint32_t parent = GetRecordNumber(name.parent);
    if (parent >= recordCount) RESIZER_THROW(9, kErrInvalidFileReference, "Invalid file reference");
    // DOS names are skipped, so a file with a long name and a separate short one counts once.
    // Names under reserved records other than the root are not counted.
    if ((parent == kRootRecord || parent >= kReservedRecords) && name.nameSpace != kNamespaceDos) ++extraNameCount;
    // These two files have no fixed record number, so they are recognised by name under their
    // parent directory.
    if (parent == kExtendRecord) {
        const uint8_t* units = value + sizeof(FileNameValue);
        if (CompareAttrNames(u"$ObjId", 6, units, name.nameLength)) objIdRecord = recordNumber;
        if (CompareAttrNames(u"$Reparse", 8, units, name.nameLength)) reparseRecord = recordNumber;
    }
}

void NTFSProcessor::SaveSystemRecord(FileRecord& record) {
    // One patched image goes to both places, so the mirror matches the MFT
    // byte for byte (a checker compares them).  The MFT is written first: it
    // is the copy the volume is read from.
    SectorBuffer image(RecordBytes(), sectorSize, false);
    record.Save(image.Data());
    TransferFileRecord(true, image.Data(), record.Number());
    // Only the first mirrRecordCount records have a mirror copy. With 2 sectors per record, record
    // 3 lands 6 sectors past the mirror's start.
    if (record.Number() < mirrRecordCount)
        WriteSectors(uint64_t(mirrLcn) * sectorsPerBlock + uint64_t(record.Number()) * recordSectors, recordSectors,
                     image.Data());
}

bool NTFSProcessor::SetLabel(const char16_t* label) {
    FileRecord record(this, false);
    record.Load(kVolumeRecord);
    Attrlist attrs(record);
    FileRecord* holder = nullptr;
    uint8_t* name = attrs.FindAttr(holder, kAttrVolumeName, 0, nullptr, 0);
    if (!name || IsNonResident(name)) return false;
    // A longer label is cut at kMaxLabelUnits without an error; an empty one gives a zero-length
    // value.
    uint32_t units = 0;
    while (units < kMaxLabelUnits && label[units]) ++units;
    const uint32_t valueOffset = ValueOffset(name);
    try {
        // Resizing returns the attribute's address anew, so the old pointer must not be used
        // afterwards. If it needs a full copy, the method returns false before anything is
        // written.
        name = holder->ResizeAttr(name, valueOffset + 2 * units, false);
    } catch (const FullCopyingRequired&) {
        return false;
    }
    StoreAt(name + offsetof(ResidentAttr, valueLength), Le32::From(2 * units));
    for (uint32_t i = 0; i < units; ++i) StoreAt(name + valueOffset + 2 * i, Le16::From(uint16_t(label[i])));
    // The holder is saved, not the record loaded above, because the attribute list may place the
    // name in another record.
    SaveSystemRecord(*holder);
    return true;
}

void NTFSProcessor::MarkVolumeDirty() {
    FileRecord record(this, false);
    record.Load(kVolumeRecord);
    Attrlist attrs(record);
    FileRecord* holder = nullptr;
    uint8_t* info = attrs.FindAttr(holder, kAttrVolumeInformation, 0, nullptr, 0);
    if (!info || IsNonResident(info) || ValueLength(info) < kVolumeInfoMinimum) return;
    // Sets the lowest flag bit, the volume's dirty bit, and keeps the others.
    info[ValueOffset(info) + kVolumeFlagsOffset] |= 1;
    SaveSystemRecord(*holder);
}

void NTFSProcessor::SetVolumeLabel(const OperationParameters* params) {
    ReadSystemFiles();
    ResetCancelFlag();
    if (params->setVolumeLabel) {
        if (!SetLabel(params->volumeLabel))
            RESIZER_THROW(10, kErrUnableToSetLabel, "Unable to set volume label");
        // The in-memory label changes only once the one on disk has been written.
        std::copy(params->volumeLabel, params->volumeLabel + kLabelUnits, volumeLabel);
    }
    if (params->markDirty) MarkVolumeDirty();
}

void NTFSProcessor::Finalize(const OperationParameters* params) {
    SectorBuffer boot(sectorSize, sectorSize, false);
    ReadSectors(0, 1, boot.Data());
    if (!params->doNotFixGeometry) {
        StoreAt(boot.Data() + offsetof(BootSector, geometry), Le32::From(GetDiskGeometry()));
        StoreAt(boot.Data() + offsetof(BootSector, hiddenSectors),
              Le32::From(uint32_t(startSector - params->extPartitionStart)));
        WriteSectors(0, 1, boot.Data());
    }
    // With midBackupBoot, 1000 clusters of 8 sectors put the backup at sector 4000; otherwise it
    // is the partition's last sector. It is written even when the geometry is left alone, as a
    // copy of sector 0.
    const uint64_t backup = midBackupBoot ? uint64_t(blockCount / 2) * sectorsPerBlock : sectorCount - 1;
    WriteSectors(backup, 1, boot.Data());
    if (filterActive || params->markDirty) {
        ReadSystemFiles();
        if (filterActive) ApplyFileFilter();
        if (params->markDirty) MarkVolumeDirty();
    }
}

}  // namespace resizer
