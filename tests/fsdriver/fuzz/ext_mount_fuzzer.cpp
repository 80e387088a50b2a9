// Fuzz target: mounts an ext volume from the input bytes (a memory disk),
// walks the whole tree with every query, reads every file and backs up
// every entry.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "fdisk/simple_disk.h"
#include "file/file_object.h"
#include "fsdriver/extfs/ext_directory.h"
#include "fsdriver/objects.h"
#include "fsdriver/pumps.h"
#include "folder_walk.h"
#include "mount_expected.h"

using namespace FsDriver;

namespace {

// Turns the input into a memory disk, opens it with OpenExtfsVolume and, holding the driver's
// lock, walks the folders from the root. Walk queries each entry, reads files, and hands entries
// to BackUp. It then goes down through WalkSubfolders, which calls it again for each folder not
// entered before. Common::Error is caught at several depths, so that one damaged entry costs as
// little of the walk as possible. The mount key carries over from run to run, and each mount takes
// the next number.
uint32_t key = 1;

// Backs up through `file` when there is one and otherwise through `iterator`, so callers pass null
// for the one they do not use.
void BackUp(DirectoryObject& directory, IteratorObject* iterator, FileObject* file) {
    try {
        std::unique_ptr<BackupObject> backup =
            file ? file->CreateBackupObject(0) : directory.CreateBackupObject(iterator, 0);
        std::vector<uint8_t> buffer;
        // A record type of 0 ends the backup; the limit of 64 pieces stops an object whose damaged
        // data would go on for very long.
        for (int pieces = 0; backup && backup->recordType != 0 && pieces < 64; ++pieces) {
            // The chunk size is read again for every piece, as Read may move the object on to
            // another record.
            buffer.assign(backup->chunkSize + 4096, 0);
            (void)backup->Read(buffer.data());
        }
    } catch (const Common::Error&) {
    }
}

// `walked.path`: the ids of the folders from the root down to `directory`.
void Walk(FileSystemDriver& driver, DirectoryObject& directory, WalkedFolders& walked) {
    // The path holds the root's id from the start, so its size is 1 at the root and folders down
    // to eight levels below it are walked.
    if (walked.path.size() > 9) return;
    std::unique_ptr<IteratorObject> iterator = directory.OpenIterator();
    std::vector<std::u16string> subdirectories;
    for (int count = 0; iterator && count < 2000; ++count) {
        const char16_t* name = iterator->GetName();
        (void)iterator->GetSize();
        (void)iterator->GetAllocatedSize();
        (void)iterator->GetWriteTime();
        (void)iterator->GetChangeTime();
        (void)iterator->GetCreationTime();
        (void)iterator->GetAccessTime();
        (void)iterator->IsHidden();
        (void)iterator->GetFileId();
        (void)iterator->GetMode();
        (void)iterator->GetLinkCount();
        (void)iterator->GetUid();
        (void)iterator->GetGid();
        (void)iterator->GetDeviceMajor();
        (void)iterator->GetDeviceMinor();
        (void)iterator->GetLinkTarget();
        delete iterator->GetIdentifier();
        // This value stays when GetKind raises, so the entry still goes through the branches below
        // and the walk moves on.
        uint32_t kind = 137;
        try {
            kind = iterator->GetKind();
        } catch (const Common::Error&) {
        }
        if (kind == kEntryKindDirectory) {
            // The name is copied because the list is used after the iterator has moved on and been
            // released.
            if (name) subdirectories.emplace_back(name);
            BackUp(directory, iterator.get(), nullptr);
        } else if (kind == kEntryKindFile) {
            try {
                std::unique_ptr<FileObject> file(directory.OpenFileAtIterator(*iterator));
                std::vector<uint8_t> buffer(4096);
                // The offset grows by the buffer's size and not by `done`, so short reads cannot
                // stall the loop: 1 MiB takes at most 256 reads.
                for (uint64_t offset = 0; offset < file->GetSize() && offset < (1u << 20); offset += buffer.size()) {
                    uint32_t done = 0;
                    file->Read(buffer.data(), int64_t(offset), uint32_t(buffer.size()), done);
                }
                // Caught on its own, so that a file whose map fails is still backed up; a failed
                // read above skips the backup too.
                try {
                    std::free(file->GetAllocationMap(0, file->GetSize()));
                    (void)file->GetSectorOfOffset(0);
                } catch (const Common::Error&) {
                }
                BackUp(directory, nullptr, file.get());
            } catch (const Common::Error&) {
                // Damaged files are refused; the walk goes on.
            }
        } else {
            BackUp(directory, iterator.get(), nullptr);
        }
        try {
            // An error here ends the listing, but the subfolders found so far are still entered.
            if (!iterator->Next()) break;
        } catch (const Common::Error&) {
            break;
        }
    }
    // Released before the descent, so that the recursion does not keep one iterator open per
    // level.
    iterator.reset();
    WalkSubfolders(driver, directory, subdirectories, walked, [&](DirectoryObject& sub) { Walk(driver, sub, walked); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The disk is as large as the superblock says (up to 16 MiB), zero
    // beyond the input: seeds can stop after their last used byte.
    uint64_t sectors = size / 512 + 1;
    if (size >= 1024 + 28) {
        // The low three bytes of the block count and three bits of the block size's shift: 8192
        // blocks with shift 0 give 8192 * 1024 / 512 = 16384 sectors.
        const uint64_t blocks = uint64_t(data[1028]) | uint64_t(data[1029]) << 8 | uint64_t(data[1030]) << 16;
        const uint32_t log = data[1048] & 7;
        sectors = std::max<uint64_t>(sectors, std::min<uint64_t>(blocks * (1024u << log) / 512, 32768));
    }
    Fdisk::MemoryDisk disk(sectors);
    // Fits in every case, since the disk has at least size / 512 + 1 sectors.
    std::memcpy(disk.Bytes().data(), data, size);
    FileSystemDriver* driver = extfs::OpenExtfsVolume(&disk, 0, sectors, key++, nullptr, nullptr, 0);
    if (!driver) {
        MountRefused();
        return 0;
    }
    // Declared after the disk and outside the try block: the lock goes first, then this reference,
    // and the disk last.
    ReferencePtr<FileSystemDriver> held(driver);
    try {
        DriverLock lock(*driver);
        (void)driver->GetLabel();
        (void)driver->GetName();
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
