// Fuzz target: NTFS volumes as patches to a base image made by mkntfs (its
// path in WZT_NTFS_FUZZ_BASE), mounted from a memory disk, listed with every
// query and every file read; a first byte of 0 feeds the rest to the LZNT1
// decoder instead, and a first byte of 2 restores the rest as backup
// records into a new entry of the unchanged base volume, which is then
// backed up again.
//
// Patch input: records of a 32-bit little-endian offset (taken modulo the
// image size), a length byte and that many bytes.  Restore input: records
// of a kind byte, a 16-bit little-endian length and that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "fdisk/simple_disk.h"
#include "file/file_object.h"
#include "fsdriver/ntfs/attribute.h"
#include "fsdriver/objects.h"
#include "fsdriver/probe.h"
#include "fsdriver/pumps.h"
#include "folder_walk.h"
#include "mount_expected.h"

using namespace FsDriver;

namespace {

// Picks one of three routes by the input's first byte: the decompressor, Restore, or a patched
// copy of the base image that is mounted and walked. Base loads the image once per process, and
// both volume routes work on copies, so no run changes what the next one starts from. Restore
// feeds Source and its Readers to RestoreEntry, then has BackupEntry write the same entry into a
// Sink that keeps nothing. An empty input takes the patch route without patches and so mounts the
// base as it is.
uint32_t key = 1;

// The static local reads the image on the first call and later calls return the same bytes.
// Without an image no volume input could be tried, so an unset variable, a file that does not open
// and an empty file all stop the run.
const std::vector<uint8_t>& Base() {
    static const std::vector<uint8_t> base = [] {
        std::vector<uint8_t> bytes;
        const char* path = std::getenv("WZT_NTFS_FUZZ_BASE");
        if (std::FILE* f = path ? std::fopen(path, "rb") : nullptr) {
            uint8_t buffer[65536];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
            std::fclose(f);
        }
        if (bytes.empty()) std::abort();
        return bytes;
    }();
    return base;
}

// `walked.path`: the ids of the folders from the root down to `directory`.
void Walk(FileSystemDriver& driver, DirectoryObject& directory, WalkedFolders& walked) {
    // The root counts as one, so folders down to eight levels below it are walked.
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
        // These two queries have their own catch, so an error in them costs neither the entry nor
        // the rest of the folder. An error from the queries above leaves this folder, and its
        // subfolders are not entered.
        try {
            (void)iterator->GetLinkCount();
            (void)iterator->GetLinkTarget();
        } catch (const Common::Error&) {
        }
        delete iterator->GetIdentifier();
        if (iterator->GetKind() == kEntryKindDirectory) {
            if (name) subdirectories.emplace_back(name);
        } else {
            try {
                std::unique_ptr<FileObject> file(directory.OpenFileAtIterator(*iterator));
                std::vector<uint8_t> buffer(65536);
                // At most 4 MiB per file in steps of 64 KiB, which makes 64 reads; the step does
                // not depend on `done`, so a short read cannot stall the loop.
                for (uint64_t offset = 0; offset < file->GetSize() && offset < (4u << 20); offset += buffer.size()) {
                    uint32_t done = 0;
                    file->Read(buffer.data(), int64_t(offset), uint32_t(buffer.size()), done);
                }
                try {
                    if (file->GetSize() > 0) (void)file->GetSectorOfOffset(0);
                } catch (const Common::Error&) {
                }
            } catch (const Common::Error&) {
                // Damaged files are refused; the walk goes on.
            }
        }
        try {
            // When the next entry cannot be reached the listing ends, but the subfolders already
            // gathered are still walked.
            if (!iterator->Next()) break;
        } catch (const Common::Error&) {
            break;
        }
    }
    iterator.reset();
    WalkSubfolders(driver, directory, subdirectories, walked, [&](DirectoryObject& sub) { Walk(driver, sub, walked); });
}

// Hands out one record's bytes, up to 64 in the first read and up to 7 in each later one, then 0
// at the end. A record of 80 bytes read with a large count comes as 64, 7, 7 and 2.
class Reader : public RestoreReader {
public:
    explicit Reader(std::vector<uint8_t> data) : data_(std::move(data)) {}
    uint32_t Read(void* buffer, uint32_t count) override {
        // Small reads, so that records end anywhere in a chunk.
        const size_t n = std::min<size_t>({size_t(count), data_.size() - at_, at_ ? size_t(7) : size_t(64)});
        if (n) std::memcpy(buffer, data_.data() + at_, n);
        at_ += n;
        return uint32_t(n);
    }

private:
    std::vector<uint8_t> data_;
    size_t at_ = 0;
};

// Gives out the records in order, once each, and null after the last. `records` is filled by
// Restore before the source is used.
class Source : public RestoreSource {
public:
    RestoreReader* NextRecord(uint8_t* type) override {
        if (next_ >= records.size()) return nullptr;
        *type = records[next_].first;
        // The reader gets its own copy of the bytes, and the source keeps no pointer to it.
        return new Reader(records[next_++].second);
    }
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> records;

private:
    size_t next_ = 0;
};

// Takes records of every kind and drops their bytes; it is there so that the backup side has
// somewhere to write.
class Sink : public BackupSink {
    class Writer : public BackupRecordWriter {
    public:
        void* GetChunk(uint32_t size, uint32_t) override {
            // One buffer serves all chunks of a writer, so a chunk is good until the next GetChunk
            // call; the second argument is not used.
            buffer_.assign(size, 0);
            return buffer_.data();
        }
        void PutChunk(uint32_t) override {}
        void EndRecord() override {}

    private:
        std::vector<uint8_t> buffer_;
    };

public:
    BackupRecordWriter* NewWriter(uint8_t) override { return new Writer; }
};

// Splits the input into records, restores them as one new entry and backs that entry up again.
void Restore(const uint8_t* data, size_t size) {
    Source source;
    for (size_t at = 0; at + 3 <= size;) {
        // A length that runs past the input is cut to what is left: in 8 bytes, a header that asks
        // for 16 gets the 5 behind it. One or two bytes left at the end make no header and are
        // ignored.
        const size_t length = std::min<size_t>(size_t(data[at + 1]) | size_t(data[at + 2]) << 8, size - at - 3);
        source.records.emplace_back(data[at], std::vector<uint8_t>(data + at + 3, data + at + 3 + length));
        at += 3 + length;
    }
    std::vector<uint8_t> image = Base();
    Fdisk::MemoryDisk disk(image.size() / 512);
    // Copies whole sectors, as the disk has no room for a partial one at the image's end.
    std::memcpy(disk.Bytes().data(), image.data(), image.size() / 512 * 512);
    FileSystemDriver* driver = OpenNtfsVolume(&disk, 0, image.size() / 512, key++, nullptr, nullptr, 0);
    // The base is unpatched here, so a refused mount means an unusable image and stops the run
    // whatever the environment says.
    if (!driver) std::abort();
    ReferencePtr<FileSystemDriver> held(driver);
    DriverLock lock(*driver);
    ReferencePtr<DirectoryObject> root(driver->GetDirectory(0));
    try {
        restore_request request{kControlRestore, u"fuzzed", &source, nullptr, 0};
        RestoreEntry(*driver, *root, u"fuzzed", request);
    } catch (const Common::Error&) {
    }
    // Runs after a failed restore too, so that an entry left half made also goes through the
    // backup.
    try {
        Sink sink;
        std::unique_ptr<IteratorObject> iterator = root->OpenIteratorAtName(u"fuzzed");
        backup_request request{kControlBackup, nullptr, &sink, nullptr, 0};
        BackupEntry(*driver, *root, iterator.get(), request);
    } catch (const Common::Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0 && data[0] == 0) {
        // The output is one 64 KiB buffer, and its size goes along as the limit.
        std::vector<uint8_t> unit(65536);
        Ntfs::DecompressUnit(data + 1, size - 1, unit.data(), unit.size());
        return 0;
    }
    if (size > 0 && data[0] == 2) {
        Restore(data + 1, size - 1);
        return 0;
    }
    std::vector<uint8_t> image = Base();
    // Patches start behind the first byte and are applied in order, so a later one overwrites an
    // earlier one where they overlap.
    for (size_t at = 1; at + 5 <= size;) {
        const uint32_t offset = uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
                                uint32_t(data[at + 3]) << 24;
        const size_t length = std::min<size_t>(data[at + 4], size - at - 5);
        // The modulo is taken per byte, so a patch wraps at the image's end: in an image of 1000
        // bytes, offset 998 with length 4 changes bytes 998, 999, 0 and 1. Base never returns an
        // empty image, so the divisor is not zero.
        for (size_t k = 0; k < length; ++k) image[(offset + k) % image.size()] = data[at + 5 + k];
        at += 5 + length;
    }
    Fdisk::MemoryDisk disk(image.size() / 512);
    std::memcpy(disk.Bytes().data(), image.data(), image.size() / 512 * 512);
    FileSystemDriver* driver = OpenNtfsVolume(&disk, 0, image.size() / 512, key++, nullptr, nullptr, 0);
    // Unlike in Restore, a refused mount is an ordinary outcome here, because the patches may have
    // damaged anything.
    if (!driver) {
        MountRefused();
        return 0;
    }
    ReferencePtr<FileSystemDriver> held(driver);
    try {
        DriverLock lock(*driver);
        uint64_t total = 0, free = 0, available = 0;
        driver->GetSpace(total, free, available);
        (void)driver->GetLabel();
        // Declared after the lock, so the root is released while the driver is still locked.
        ReferencePtr<DirectoryObject> root(driver->GetDirectory(0));
        WalkedFolders walked(0);   // the root's id
        Walk(*driver, *root, walked);
    } catch (const Common::Error&) {
    }
    return 0;
}
