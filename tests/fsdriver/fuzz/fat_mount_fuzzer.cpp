// Fuzz target: mounts a volume from the input bytes (a memory disk), lists
// the whole tree with every query and reads every file.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "fdisk/simple_disk.h"
#include "file/file_object.h"
#include "fsdriver/objects.h"
#include "fsdriver/probe.h"
#include "folder_walk.h"
#include "mount_expected.h"
#include "sparse_disk.h"

using namespace FsDriver;

namespace {

uint32_t key = 1;

// `walked.path`: the ids of the folders from the root down to `directory`.
void Walk(FileSystemDriver& driver, DirectoryObject& directory, WalkedFolders& walked) {
    if (walked.path.size() > 9) return;
    std::unique_ptr<IteratorObject> iterator = directory.OpenIterator();
    std::vector<std::u16string> subdirectories;
    for (int count = 0; iterator && count < 2000; ++count) {
        const char16_t* name = iterator->GetName();
        (void)iterator->GetShortName();
        (void)iterator->GetSize();
        (void)iterator->GetAllocatedSize();
        (void)iterator->GetWriteTime();
        (void)iterator->GetCreationTime();
        (void)iterator->GetAccessTime();
        (void)iterator->GetAttributes();
        (void)iterator->IsHidden();
        (void)iterator->GetFileId();
        delete iterator->GetIdentifier();
        if (iterator->GetKind() == kEntryKindDirectory) {
            if (name) subdirectories.emplace_back(name);
        } else {
            try {
                // Owned here so a read that fails on a damaged chain does not
                // leak it; the directory's open-file map forgets it on destruction.
                std::unique_ptr<FileObject> file(directory.OpenFileAtIterator(*iterator));
                std::vector<uint8_t> buffer(4096);
                for (uint64_t offset = 0; offset < file->GetSize() && offset < (1u << 20); offset += buffer.size()) {
                    uint32_t done = 0;
                    file->Read(buffer.data(), int64_t(offset), uint32_t(buffer.size()), done);
                }
                try {
                    if (file->GetSize() >= 512) (void)file->GetSectorOfOffset(0);
                } catch (const Common::Error&) {
                }
            } catch (const Common::Error&) {
                // Damaged files are refused; the walk goes on.
            }
        }
        if (!iterator->Next()) break;
    }
    iterator.reset();
    WalkSubfolders(driver, directory, subdirectories, walked, [&](DirectoryObject& sub) { Walk(driver, sub, walked); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The disk is as large as the boot sector says (up to 64 MiB: a FAT32
    // volume of 512-byte clusters holds 32 MiB at least), zero beyond the
    // input: seeds can stop after their last used byte.
    uint64_t sectors = size / 512 + 1;
    if (size >= 0x24) {
        uint64_t total = uint64_t(data[0x13]) | uint64_t(data[0x14]) << 8;
        if (total == 0) total = uint64_t(data[0x20]) | uint64_t(data[0x21]) << 8 | uint64_t(data[0x22]) << 16;
        if (total > sectors) sectors = std::min<uint64_t>(total, 131072);
    }
    SparseDisk disk(data, size, sectors);
    FileSystemDriver* driver = OpenFileSystem(&disk, 0, sectors, key++, nullptr, nullptr, 0);
    if (!driver) {
        MountRefused();
        return 0;
    }
    ReferencePtr<FileSystemDriver> held(driver);
    try {
        DriverLock lock(*driver);
        (void)driver->GetLabel();
        uint64_t total, free, available;
        driver->GetSpace(total, free, available);
        ReferencePtr<DirectoryObject> root(driver->GetDirectory(0));
        WalkedFolders walked(0);   // the root's id
        Walk(*driver, *root, walked);
    } catch (const Common::Error&) {
        // Damaged volumes raise; crashes and hangs are what the fuzzer looks for.
    }
    return 0;
}
