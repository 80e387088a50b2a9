// Fuzz target: mounts an HFS+ volume from the input bytes (a memory disk),
// walks the whole catalog with a lookup of every item by id, walks the tree
// through the folders with every iterator query, reads every file, backs up
// every entry, checks the three trees, and makes and removes one file and
// one folder.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

#include "fdisk/simple_disk.h"
#include "fsdriver/hfsplus/hfs_backup.h"
#include "fsdriver/hfsplus/hfs_directory.h"
#include "fsdriver/hfsplus/hfs_driver.h"
#include "fsdriver/hfsplus/hfs_objects.h"
#include "fsdriver/hfsplus/hfs_trees.h"
#include "mount_expected.h"
#include "sparse_disk.h"

using namespace FsDriver;
using namespace FsDriver::hfsplus;

namespace {

uint32_t key = 1;

template <typename Action>
void Try(Action action) {
    try {
        action();
    } catch (const Common::Error&) {
        // Damaged volumes raise; crashes, leaks and hangs are what the fuzzer looks for.
    }
}

// Every answer of every entry, every file's bytes (bounded) and every
// entry's backup records; subfolders to a bounded depth and count, except
// those on `path` (the ids of the folders from the root down to this one): a
// damaged catalog may name an ancestor as a subfolder, and entering it again
// and again, once for each such name at every level, takes exponential time.
void WalkFolder(HFSPlusDriver& driver, uint32_t id, std::set<uint32_t>& path, int& budget) {
    if (path.size() > 10 || budget <= 0) return;
    std::vector<uint32_t> folders;
    Try([&] {
        auto* folder = static_cast<HFSPlusDirectoryObject*>(driver.GetDirectory(id));
        ReferencePtr<DirectoryObject> held(folder);
        std::unique_ptr<IteratorObject> it = folder->OpenIterator();
        for (; it && budget-- > 0;) {
            Try([&] { (void)it->GetName(); });
            Try([&] { (void)it->GetSize(); });
            Try([&] { (void)it->GetAllocatedSize(); });
            uint32_t kind = 0xFFFF;
            Try([&] { kind = it->GetKind(); });
            Try([&] { (void)it->GetWriteTime(), (void)it->GetChangeTime(); });
            Try([&] { (void)it->GetCreationTime(), (void)it->GetAccessTime(); });
            Try([&] { (void)it->IsHidden(); });
            Try([&] { (void)it->GetMode(), (void)it->GetUid(), (void)it->GetGid(); });
            Try([&] { (void)it->GetLinkCount(), (void)it->GetDeviceMajor(), (void)it->GetDeviceMinor(); });
            Try([&] {
                const void* block = nullptr;
                (void)it->GetSecurity(&block);
            });
            Try([&] { (void)it->GetLinkTarget(); });
            Try([&] { delete it->GetIdentifier(); });
            Try([&] {
                auto backup = folder->CreateBackupObject(it.get(), 0);
                std::vector<uint8_t> buffer;
                for (int pieces = 0; backup->recordType != 0 && pieces < 64; ++pieces) {
                    buffer.assign(size_t(backup->chunkSize) + backup->alignment, 0);
                    (void)backup->Read(buffer.data() + (backup->alignment -
                                                         reinterpret_cast<uintptr_t>(buffer.data()) % backup->alignment) %
                                                            backup->alignment);
                }
            });
            if (kind == kEntryKindDirectory) Try([&] { folders.push_back(folder->GetSubdirectoryId(it->GetName())); });
            if (kind == kEntryKindFile) {
                Try([&] {
                    auto* file = static_cast<HFSPlusFileObject*>(folder->OpenFileAtIterator(*it));
                    ++file->openCount;
                    Try([&] {
                        std::vector<uint8_t> bytes(65536);
                        uint64_t offset = 0;
                        for (int reads = 0; reads < 16; ++reads) {
                            uint32_t done = 0;
                            file->Read(bytes.data(), int64_t(offset), uint32_t(bytes.size()), done);
                            if (done == 0) break;
                            offset += done;
                        }
                    });
                    Try([&] { std::free(file->GetAllocationMap(0, 1 << 20)); });
                    if (--file->openCount == 0) delete file;
                });
            }
            bool more = false;
            Try([&] { more = it->Next(); });
            if (!more) break;
        }
    });
    for (uint32_t sub : folders) {
        if (!path.insert(sub).second) continue;
        WalkFolder(driver, sub, path, budget);
        path.erase(sub);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The disk is as large as the volume header says (up to 16 MiB), zero
    // beyond the input; a missing alternate header is the primary's copy, so
    // that inputs can stop after their last used byte.
    uint64_t sectors = size / 512 + 1;
    if (size >= 1024 + 512) {
        const uint64_t blockSize = uint64_t(data[1024 + 40]) << 24 | data[1024 + 41] << 16 | data[1024 + 42] << 8 | data[1024 + 43];
        const uint64_t blocks = uint64_t(data[1024 + 44]) << 24 | data[1024 + 45] << 16 | data[1024 + 46] << 8 | data[1024 + 47];
        const uint64_t wanted = blockSize * blocks / 512;
        if (wanted > sectors) sectors = std::min<uint64_t>(wanted, 32768);
    }
    SparseDisk disk(data, size, sectors);
    if (size >= 1536 && sectors > 4) disk.Substitute(sectors - 2, data + 1024);   // the primary header for the alternate
    FileSystemDriver* opened = OpenHfsPlusVolume(&disk, 0, sectors, key++, nullptr, nullptr, 0);
    if (!opened) {
        MountRefused();
        return 0;
    }
    ReferencePtr<FileSystemDriver> held(opened);
    auto& driver = static_cast<HFSPlusDriver&>(*opened);
    DriverLock lock(driver);
    Try([&] { (void)driver.GetLabel(); });
    HFSPlusMetadata& metadata = driver.GetMetadata();
    CatalogFile& catalog = metadata.GetCatalogFile();
    std::vector<uint32_t> ids;
    Try([&] {
        catalog.ForEachLeafRecord([&](const uint8_t*, const uint8_t* record, uint32_t length) {
            if (length >= 12 && ids.size() < 4000 && (LoadBe16(record) == kFolderRecord || LoadBe16(record) == kFileRecord))
                ids.push_back(LoadBe32(record + 8));
        });
    });
    for (uint32_t id : ids) {
        Try([&] { (void)catalog.GetRecordById(id); });
        Try([&] {
            std::vector<AttributesFile::AttributeNameAndTypePair> list;
            if (metadata.Has(5)) metadata.GetAttributesFile().ListAttributes(id, list);
        });
        Try([&] {
            ExtentsDescriptorArray extents;
            metadata.GetExtentsOverflowFile().ReadOverflowExtents(id, kDataFork, extents, UINT64_MAX);
        });
    }
    int budget = 2000;
    std::set<uint32_t> path{0, kRootFolderId};   // the root as the driver and as the catalog name it
    WalkFolder(driver, 0, path, budget);
    Try([&] { (void)catalog.CheckStructure(); });
    Try([&] { (void)metadata.GetExtentsOverflowFile().CheckStructure(); });
    Try([&] { catalog.CreateFile(HFSPlusString(u"fuzz file"), kRootFolderId); });
    Try([&] { catalog.CreateFolder(HFSPlusString(u"fuzz folder"), kRootFolderId); });
    Try([&] { catalog.DeleteFile(HFSPlusString(u"fuzz file"), kRootFolderId); });
    Try([&] { catalog.DeleteFolder(HFSPlusString(u"fuzz folder"), kRootFolderId); });
    Try([&] { driver.Dismount(); });
    return 0;
}
