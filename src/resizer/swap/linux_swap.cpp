// Keeps a swap area's page count, bad-page list, id and label in the processor's fields and
// converts them to and from the one header page on disk. ReadSuperblock fills the fields from
// either of two header layouts, while CalculateParameters fills them for a target from the space
// available and an optional source. Format then builds the header from the fields, and Resize and
// SetVolumeLabel both end in it, so one of the two filling methods has to run first. The page
// written has the newer layout, whichever layout was read.
#define WZT_SOURCE_ID 0x00F7010E
#include "resizer/swap/linux_swap.h"

#include <algorithm>
#include <cstring>

#include "resizer/request.h"

namespace resizer {

namespace {

// Byte offsets in the layout that ends in kNewMagic. The older layout shares only the place of the
// magic and uses the bytes before it as a page bitmap.
constexpr uint32_t kVersionOffset = 1024;
constexpr uint32_t kLastPageOffset = 1028;
constexpr uint32_t kBadCountOffset = 1032;
constexpr uint32_t kIdOffset = 1036;
constexpr uint32_t kLabelOffset = 1052;
constexpr uint32_t kLabelBytes = 16;
constexpr uint32_t kBadListOffset = 1536;
constexpr uint32_t kMagicOffset = 4086;
constexpr char kOldMagic[] = "SWAP-SPACE";
constexpr char kNewMagic[] = "SWAPSPACE2";
// Limits only the areas that CalculateParameters lays out; ReadSuperblock does not apply it to an
// existing header.
constexpr uint32_t kMaxPages = 16777215;

FSProcessor* CreateLinuxSwapProcessor() { return new LinuxSwapProcessor; }

}  // namespace

void RegisterLinuxSwapProcessor() { RegisterProcessorFactory(15, CreateLinuxSwapProcessor); }

LinuxSwapProcessor::LinuxSwapProcessor() { directoriesCount = 0; }

// Needs sectorSize, fsSectors and sectorCount set beforehand. The incoming fsSectors only has to
// hold one page; it is then replaced by the size the header gives.
void LinuxSwapProcessor::ReadSuperblock() {
    if (sectorSize == 0 || kPageBytes % sectorSize)
        RESIZER_THROW_KIND(InvalidFileSystem, 1, kErrInvalidFormat, "Invalid format");
    sectorsPerBlock = kPageBytes / sectorSize;
    if (fsSectors < sectorsPerBlock) RESIZER_THROW_KIND(InvalidFileSystem, 2, kErrInvalidFormat, "Invalid format");
    SectorBuffer buffer(kPageBytes, sectorSize);
    ReadSectors(0, sectorsPerBlock, buffer.Data());
    const uint8_t* page = buffer.Data();
    uint32_t pages = 0;
    badPages.clear();
    if (std::memcmp(page + kMagicOffset, kOldMagic, 10) == 0) {
        // A set bit marks a usable page; the clear bits below the last
        // usable page are the unusable ones.
        uint32_t last = 0;
        for (uint32_t i = 1; i < kOldBitmapBits; ++i)
            if ((page[i >> 3] >> (i & 7)) & 1) last = i;
        // With bits 1, 2 and 4 set, last is 4, so there are 5 pages, page 3 is bad and 3 pages end
        // up free.
        pages = last + 1;
        for (uint32_t i = 1; i < last; ++i)
            if (!((page[i >> 3] >> (i & 7)) & 1)) badPages.push_back(i);
        badBlocks = uint32_t(badPages.size());
        std::memset(volumeId, 0, sizeof volumeId);
    } else if (std::memcmp(page + kMagicOffset, kNewMagic, 10) == 0) {
        uint32_t version = GetLe32(page + kVersionOffset);
        if (version > 1) RESIZER_THROW(3, kErrUnsupportedVersion, "Unsupported filesystem version");
        // A stored last page of 0xFFFFFFFF wraps to 0 here and is rejected by the pages < 2 test.
        pages = GetLe32(page + kLastPageOffset) + 1;
        uint32_t bad = GetLe32(page + kBadCountOffset);
        // Bounding the count before the loop keeps the list reads below the magic: the last entry
        // allowed, number 636, ends at byte 4084.
        if (version == 0 || pages < 2 || bad > kMaxBadPages)
            RESIZER_THROW_KIND(InvalidFileSystem, 4, kErrInvalidFormat, "Invalid format");
        badBlocks = bad;
        for (uint32_t i = 0; i < bad; ++i) {
            uint32_t entry = GetLe32(page + kBadListOffset + 4 * i);
            // Page 0 is the header itself and cannot be listed. As entries are also distinct and
            // below pages, at most pages - 1 can be bad, so the subtraction for freeBlocks cannot
            // wrap.
            if (entry == 0 || entry >= pages ||
                std::find(badPages.begin(), badPages.end(), entry) != badPages.end())
                RESIZER_THROW_KIND(InvalidFileSystem, 5, kErrInvalidFormat, "Invalid format");
            badPages.push_back(entry);
        }
        std::memcpy(volumeId, page + kIdOffset, sizeof volumeId);
        const uint8_t* label = page + kLabelOffset;
        // A label that fills all 16 bytes has no terminator, so its length is the distance to the
        // first zero byte or to the end of the field.
        StoreVolumeLabel(volumeLabel, label, size_t(std::find(label, label + kLabelBytes, 0) - label));
    } else {
        RESIZER_THROW_KIND(InvalidFileSystem, 6, kErrInvalidFormat, "Invalid format");
    }
    blockCount = pages;
    freeBlocks = pages - badBlocks - 1;
    // Reached when the header is the only page or when every other page is bad.
    if (freeBlocks == 0) RESIZER_THROW_KIND(InvalidFileSystem, 7, kErrInvalidFormat, "Invalid format");
    fsSectors = uint64_t(pages) * sectorsPerBlock;
    if (fsSectors > sectorCount)
        RESIZER_THROW_KIND(ErrorInSuperblock, 8, kErrInvalidPartitionSize, "Invalid partition size");
    minimumSectors = sectorsPerBlock;
}

void LinuxSwapProcessor::CalculateParameters(const OperationParameters* params, FSProcessor* source) {
    if (source && source->GetKind() != 15) RESIZER_THROW(9, kErrResizeImpossible, "Resize impossible");
    if (sectorSize == 0 || kPageBytes % sectorSize) RESIZER_THROW(10, kErrFormatImpossible, "Format impossible");
    sectorsPerBlock = kPageBytes / sectorSize;
    // The block size is counted in sectors here: with 512-byte sectors only 8 is accepted, and 0
    // leaves the choice to this method.
    if (params && params->blockSize && params->blockSize != sectorsPerBlock)
        RESIZER_THROW(11, kErrFormatImpossible, "Format impossible");
    uint64_t limit = params && params->minimizeSize ? 2 : kMaxPages;
    // Sectors that do not fill a page are left out: 1003 sectors of 512 bytes give 125 pages, and
    // fsSectors becomes 1000. Two pages are the least, one for the header and one to use.
    uint64_t pages = std::min(limit, fsSectors / sectorsPerBlock);
    if (pages < 2) RESIZER_THROW(12, kErrFormatImpossible, "Format impossible");
    blockCount = uint32_t(pages);
    fsSectors = pages * sectorsPerBlock;
    freeBlocks = blockCount - 1;
    if (source) {
        if (!params || !params->newSerialNumber) std::memcpy(volumeId, source->volumeId, sizeof volumeId);
        std::memcpy(volumeLabel, source->volumeLabel, sizeof volumeLabel);
        // The bad pages are places on the medium: they stay bad when the
        // area keeps its start, and mean nothing anywhere else.
        auto* swap = dynamic_cast<LinuxSwapProcessor*>(source);
        // Pages beyond the new end drop out: shrinking to 500 pages keeps bad page 400 but loses
        // 700.
        badPages.clear();
        if (swap && source->disk == disk && source->startSector == startSector && source->sectorSize == sectorSize)
            for (uint32_t page : swap->badPages)
                if (page < blockCount && badPages.size() < kMaxBadPages) badPages.push_back(page);
        badBlocks = uint32_t(badPages.size());
        if (badBlocks < freeBlocks) freeBlocks -= badBlocks;
    }
    // Comes after the copy from the source so that a requested label wins over the inherited one.
    if (params && params->setVolumeLabel) std::memcpy(volumeLabel, params->volumeLabel, sizeof volumeLabel);
}

void LinuxSwapProcessor::Resize(FSProcessor*) { Format(); }

void LinuxSwapProcessor::Format() {
    expectedSectors = sectorsPerBlock;
    progress.Start(expectedSectors, sectorSize);
    SectorBuffer buffer(kPageBytes, sectorSize);
    uint8_t* page = buffer.Data();
    std::memset(page, 0, kPageBytes);
    PutLe32(page + kVersionOffset, 1);
    PutLe32(page + kLastPageOffset, blockCount - 1);
    uint32_t bad = 0;
    // One entry more than kMaxBadPages would overlap the magic. The count is stored after the loop
    // so that it matches the entries really written, not the size of badPages.
    for (uint32_t entry : badPages)
        if (entry != 0 && entry < blockCount && bad < kMaxBadPages) PutLe32(page + kBadListOffset + 4 * bad++, entry);
    PutLe32(page + kBadCountOffset, bad);
    std::memcpy(page + kIdOffset, volumeId, sizeof volumeId);
    EncodeVolumeLabel(page + kLabelOffset, volumeLabel, kLabelBytes);
    std::memcpy(page + kMagicOffset, kNewMagic, 10);
    WriteSectors(0, sectorsPerBlock, page);
    progress.Advance(writtenSectors);
    minimumSectors = sectorsPerBlock;
}

// Rewrites the whole header page from the fields, so they must already describe this area;
// otherwise its size, id and bad pages would be lost.
void LinuxSwapProcessor::SetVolumeLabel(const OperationParameters* params) {
    if (!params || !params->setVolumeLabel) return;
    std::memcpy(volumeLabel, params->volumeLabel, sizeof volumeLabel);
    ResetCancelFlag();
    Format();
}

// Reports only the header page as used, since the contents of the other pages need not be kept.
void LinuxSwapProcessor::GetBitmap(Bitmap* out) {
    out->Resize(1);
    out->Set(0, true);
}

}  // namespace resizer
