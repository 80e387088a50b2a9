#define WZT_SOURCE_ID 0x00F70409
// The walk over every entry of one index (root, then the in-use blocks in
// VCN order), and the list of files a copy leaves out: the page and
// hibernation files of the root directory and one file the caller names.
#include <algorithm>

#include "resizer/helpers.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace {

// Calls the visitor for every entry of a checked header, the end entry included.
void VisitEntries(const uint8_t* header, uint32_t node, NTFSProcessor::IndexTraverser& traverser) {
    for (const uint8_t* entry = header + HeaderAt<Le32>(header);; entry += HeaderAt<Le16>(entry + 8)) {
        traverser.OnEntry(node, entry);
        if (HeaderAt<Le32>(entry + 12) & 2) return;
    }
}

// Collects the file references of the special files named in the root directory.
class ExcludePagefilesTraverser : public NTFSProcessor::IndexTraverser {
public:
    ExcludePagefilesTraverser(NTFSProcessor& processor, FileRecord& root, std::vector<uint64_t>& list)
        : processor_(processor), root_(root), list_(list) {}
    void OnEntry(uint32_t, const uint8_t* entry) override {
        if (HeaderAt<Le32>(entry + 12) & 2) return;   // the end entry
        const uint32_t keyLength = HeaderAt<Le16>(entry + 10);
        const uint64_t reference = HeaderAt<Le64>(entry);
        if (keyLength <= 65 || uint32_t(reference) >= processor_.recordCount) ThrowIndexCorrupted();
        const FileNameValue key = HeaderAt<FileNameValue>(entry + 0x10);
        if (keyLength < sizeof(FileNameValue) + 2u * key.nameLength) ThrowIndexCorrupted();
        root_.CheckReference(key.parent);
        char16_t name[256] = {};
        for (uint32_t i = 0; i < key.nameLength; ++i)
            name[i] = char16_t(HeaderAt<Le16>(entry + 0x10 + sizeof(FileNameValue) + 2 * i));
        if (IsSpecialSystemFile(name, true)) list_.push_back(reference);
    }

private:
    NTFSProcessor& processor_;
    FileRecord& root_;
    std::vector<uint64_t>& list_;
};

}  // namespace

void NTFSProcessor::TraverseIndex(Attrlist& attrs, const char16_t* name, uint32_t nameLength,
                                  IndexTraverser& traverser) {
    FileRecord* holder = nullptr;
    const uint8_t* root = attrs.FindAttr(holder, kAttrIndexRoot, 0, name, nameLength);
    if (!root) ThrowIndexCorrupted();
    IndexShape shape;
    const uint32_t children = CheckIndexRoot(root, &shape);
    traverser.OnAttribute(root);
    VisitEntries(root + ValueOffset(root) + 0x10, kNone32, traverser);
    // The root's entries lie in a record buffer the next lookups may reuse.
    traverser.OnBatchEnd();
    if (children == 0) return;

    const uint8_t* allocation = attrs.FindAttr(holder, kAttrIndexAllocation, 0, name, nameLength);
    if (!allocation || !IsNonResident(allocation) || AttrFlags(allocation) != 0) ThrowIndexCorrupted();
    traverser.OnAttribute(allocation);
    StoredRunlist blocks;
    const uint64_t dataSize = LoadAttrRunlist(blocks, attrs, kAttrIndexAllocation, name, nameLength);
    if (dataSize == 0 || dataSize % shape.blockBytes || (dataSize - 1) / BlockBytes() >= blocks.Clusters() ||
        dataSize / shape.blockBytes > 0xFFFFFFFFu)
        ThrowIndexCorrupted();
    const uint32_t count = uint32_t(dataSize / shape.blockBytes);
    const uint8_t* bitmapAttribute = attrs.FindAttr(holder, kAttrBitmap, 0, name, nameLength);
    if (!bitmapAttribute) ThrowIndexCorrupted();
    traverser.OnAttribute(bitmapAttribute);
    Bitmap inUse;
    ReadAttrBitmap(inUse, count, true, attrs, kAttrBitmap, name, nameLength,
                   RESIZER_RECORD(2, kErrIndexCorrupted, "Index corrupted"));
    if (CountBits(inUse.Data(), 0, count) == 0) ThrowIndexCorrupted();
    const uint32_t blockSectors = shape.blockBytes / sectorSize;
    SectorBuffer buffer(shape.blockBytes, sectorSize, false);
    for (uint32_t b = 0; b < count; ++b) {
        if (!inUse.Test(b)) continue;
        TransferRunlistItem(false, buffer.Data(), blocks, b, blockSectors);
        const uint64_t vcn = uint64_t(b) * shape.units;
        CheckIndexBlock(buffer.Data(), vcn, shape.blockBytes, shape.units, false, nullptr);
        VisitEntries(buffer.Data() + 0x18, uint32_t(vcn), traverser);
        traverser.OnBatchEnd();
    }
}

std::vector<uint64_t> NTFSProcessor::BuildExcludedFileList() {
    std::vector<uint64_t> list;
    if (excludePagefiles) {
        FileRecord root(this, false);
        root.Load(kRootRecord);
        Attrlist attrs(root);
        ExcludePagefilesTraverser traverser(*this, root, list);
        TraverseIndex(attrs, kDirectoryIndexName, 4, traverser);
    }
    if (excludedFile) list.push_back(excludedFile);
    std::sort(list.begin(), list.end(), [](uint64_t a, uint64_t b) { return uint32_t(a) < uint32_t(b); });
    return list;
}

}  // namespace resizer
