// A command-line driver of the file-system drivers over an image file, for
// comparing them with the Linux FAT tools.  Not part of the product.
//
//   fsdrv [--sector-size N] [--partition N] [--fail-write FIRST:COUNT[:N[+]]] [--fail-flush]
//         [--fail-flush-number N] [--fail-write-number N] [--fail-writes-from N] [--tear-write N] [--trace-writes]
//         [--hfsplus | --hfsplus-read-only] IMAGE COMMAND [ARGS]
//   (--fail-write: every write that reaches a sector of the range fails there, the sectors before it
//   written; with FIRST:COUNT:N only the Nth write that reaches the range fails, with FIRST:COUNT:N+
//   the Nth and every later one; --fail-flush: every flush of the device fails; --fail-flush-number N:
//   the Nth flush (from 1) fails and later ones go on; --trace-writes: each write and flush that
//   reaches the device printed to stderr as "write FIRST COUNT" or "flush", with " failed" when it
//   failed, in the order they happen; --fail-write-number N: the Nth write request (from 1) fails and
//   writes nothing, wherever it goes; --fail-writes-from N: the Nth write request and every later one
//   fail, flushes included, as a disk that stops taking writes at a power cut; --tear-write N: the
//   first half of the Nth write request's sectors lands and the request fails, and so does every
//   later write and flush, as a power cut inside one transfer)
//   (--partition N: the Nth entry of the MBR or, on a disk whose first MBR entry is GPT-protective,
//   the Nth GPT partition in disk order; --hfsplus opens the volume with the HFS+ opener alone,
//   --hfsplus-read-only also hands it an allocation bitmap, which makes the mount read-only; the
//   "hfs" commands are in fsdrv_hfs.cpp)
//   commands: ls [-r] [-x] PATH   entries: path, short name, size, attributes, kind,
//                                 write/creation/access times (ms), allocated size,
//                                 entry id; with -x also the kind's number, the link
//                                 count and the link or reparse target ("-": none)
//             cat PATH [CHUNK]    file bytes to stdout (read CHUNK bytes at a time)
//             cat-aligned PATH    an NTFS file's unnamed stream to stdout, read in whole
//                                 sectors by the stream's aligned read
//             extract HOSTDIR [DIR]  every file and directory (of DIR, a folder of the
//                                 volume; the root by default) copied below HOSTDIR ("-":
//                                 every file read, nothing written; "- streams": every
//                                 file's backup, all its streams, read and dropped)
//             put PATH            stdin into a new (or truncated) file
//             fill PATH SIZE      a new file of SIZE bytes, byte i = i mod 251
//             write PATH OFFSET   stdin into an existing file at OFFSET
//             poke PATH OFFSET LENGTH  LENGTH bytes into an existing file at OFFSET,
//                                 byte i of the file = i mod 251
//             truncate PATH SIZE
//             mkdir PATH | rm PATH | rmdir PATH | mv OLD NEW
//             attrib PATH [+-]{r,h,s,a}...
//             sd PATH             the entry's security descriptor in hex ("/": the
//                                 root's, NTFS only)
//             setsd PATH HEX      gives the entry the security descriptor written in hex
//             ranges PATH         the allocated ranges of a file: "OFFSET LENGTH" lines
//             label | df | fsname
//             ssfn PATH SHORTNAME | mkff NAME1 [NAME2] | dfrg PATH [LENGTH]
//             settimes [-e] PATH WRITE_MS CREATION_MS ACCESS_MS  through the open file, or
//                                 with -e through its folder's entry, the file left closed
//             ls -l [-r] PATH     POSIX listing: path, kind, mode (octal), uid, gid, links,
//                                 size, allocated size, modification/change/creation/access
//                                 times (ms), device major and minor, link target ("-"
//                                 when none), first data sector, entry id
//             ln EXISTING NEW | ln -s TARGET NEW
//             mknod PATH c|b|p|s MAJOR MINOR [MODE]
//             chmod MODE PATH | chown UID:GID PATH
//             backup PATH [FLAGS] records of a backup: "record TYPE LENGTH HEX" per record
//             restore PATH [FLAGS [CHUNK]]  a new entry from such records on stdin
//                                 (each read of a record at most CHUNK bytes)
//             batch               commands from stdin, one a line, arguments separated
//                                 by tabs, all in one mount ("error CODE" lines for
//                                 failing ones, which do not stop the batch)
// Paths are UTF-8 with "/" separators.  Errors print "error CODE" and exit 2.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#endif

#include "common/layout.h"
#include "fdisk/error_simulation.h"
#include "fdisk/gpt/gpt_partitions.h"
#include "fdisk/simple_disk.h"
#include "fsdriver/adapters.h"
#include "fsdriver/extfs/ext_directory.h"
#include "fsdriver/ntfs/ntfs_objects.h"
#include "fsdriver/probe.h"
#include "fsdriver/pumps.h"

using namespace FsDriver;

int RunHfsCommand(FileSystemDriver& driver, const std::vector<std::string>& args);
FileSystemDriver* OpenHfsForTool(Fdisk::SimpleDisk* disk, uint64_t start, uint64_t count, bool readOnly);

namespace {

std::u16string FromUtf8(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const uint8_t b = uint8_t(text[i]);
        uint32_t c;
        size_t n;
        if (b < 0x80) c = b, n = 1;
        else if ((b & 0xE0) == 0xC0) c = b & 0x1F, n = 2;
        else if ((b & 0xF0) == 0xE0) c = b & 0x0F, n = 3;
        else c = b & 0x07, n = 4;
        for (size_t k = 1; k < n && i + k < text.size(); ++k) c = (c << 6) | (uint8_t(text[i + k]) & 0x3F);
        i += n;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c);
        }
    }
    return out;
}

std::string ToUtf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (c < 0x80) out += char(c);
        else if (c < 0x800) out += char(0xC0 | (c >> 6)), out += char(0x80 | (c & 0x3F));
        else if (c < 0x10000)
            out += char(0xE0 | (c >> 12)), out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
        else
            out += char(0xF0 | (c >> 18)), out += char(0x80 | ((c >> 12) & 0x3F)),
                out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
    }
    return out;
}

[[noreturn]] void Fail(const Common::Error& error) {
    std::printf("error 0x%05X\n", error.GetCode());
    for (Common::Error cause = error.GetCause(); !cause.IsEmpty(); cause = cause.GetCause())
        std::printf("cause 0x%X\n", cause.GetCode());
    std::fflush(stdout);
    std::exit(2);
}

// A host file that could not be created or written: exit status 4.
[[noreturn]] void HostWriteFailed(const std::string& path) {
    std::fprintf(stderr, "fsdrv: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    std::fflush(stdout);
    std::exit(4);
}

struct Split {
    std::u16string parent, leaf;
};
Split SplitPath(const std::u16string& path) {
    const size_t slash = path.rfind(u'/');
    Split split{path.substr(0, slash), path.substr(slash + 1)};
    if (split.parent.empty()) split.parent = u"/";
    return split;
}

struct MbrEntry {
    uint8_t status;
    uint8_t chsFirst[3];
    uint8_t type;
    uint8_t chsLast[3];
    Common::Layout::Le32 firstLba;
    Common::Layout::Le32 sectorCount;
};
static_assert(sizeof(MbrEntry) == 16);
constexpr uint8_t kGptProtectiveType = 0xEE;

class RecordWriter : public BackupRecordWriter {
public:
    explicit RecordWriter(std::string& out) : out_(out) {}
    void* GetChunk(uint32_t size, uint32_t alignment) override {
        buffer_ = Fdisk::AlignedBuffer(size, alignment < 1 ? 1 : alignment);
        return buffer_.Data();
    }
    void PutChunk(uint32_t length) override { out_.append(reinterpret_cast<const char*>(buffer_.Data()), length); }
    void EndRecord() override {}

private:
    std::string& out_;
    Fdisk::AlignedBuffer buffer_;
};

// Keeps nothing: every stream of a backup read and dropped (reading speed).
class DiscardWriter : public BackupRecordWriter {
public:
    void* GetChunk(uint32_t size, uint32_t alignment) override {
        alignment = alignment < 1 ? 1 : alignment;
        if (size > capacity_ || alignment > alignment_) {
            buffer_ = Fdisk::AlignedBuffer(size, alignment);
            capacity_ = size;
            alignment_ = alignment;
        }
        return buffer_.Data();
    }
    void PutChunk(uint32_t) override {}
    void EndRecord() override {}

private:
    Fdisk::AlignedBuffer buffer_;
    uint32_t capacity_ = 0;
    uint32_t alignment_ = 0;
};

class DiscardSink : public BackupSink {
public:
    BackupRecordWriter* NewWriter(uint8_t) override { return new DiscardWriter(); }
};

class RecordSink : public BackupSink {
public:
    BackupRecordWriter* NewWriter(uint8_t type) override {
        records.emplace_back(type, std::string());
        return new RecordWriter(records.back().second);
    }
    std::vector<std::pair<uint8_t, std::string>> records;
};

class RecordReader : public RestoreReader {
public:
    RecordReader(const std::string& data, size_t chunk) : data_(data), chunk_(chunk) {}
    uint32_t Read(void* buffer, uint32_t count) override {
        const size_t n = std::min<size_t>({size_t(count), data_.size() - at_, chunk_});
        std::memcpy(buffer, data_.data() + at_, n);
        at_ += n;
        return uint32_t(n);
    }

private:
    const std::string& data_;
    size_t chunk_;
    size_t at_ = 0;
};

// Records as the backup command prints them.
class RecordSource : public RestoreSource {
public:
    RecordSource(const std::string& text, size_t chunk) : chunk_(chunk) {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            unsigned type = 0;
            size_t length = 0;
            const std::string line = text.substr(start, end - start);
            start = end + 1;
            if (std::sscanf(line.c_str(), "record %u %zu", &type, &length) != 2) continue;
            std::string bytes;
            for (size_t k = line.rfind(' ') + 1; k + 1 < line.size(); k += 2)
                bytes += char(std::stoul(line.substr(k, 2), nullptr, 16));
            records_.emplace_back(uint8_t(type), bytes.substr(0, length));
        }
    }
    RestoreReader* NextRecord(uint8_t* type) override {
        if (next_ >= records_.size()) return nullptr;
        *type = records_[next_].first;
        return new RecordReader(records_[next_++].second, chunk_);
    }

private:
    size_t chunk_;
    std::vector<std::pair<uint8_t, std::string>> records_;
    size_t next_ = 0;
};

// The tool's own device layer over the image: prints the writes and
// flushes to stderr (the fault matrices take their write positions from
// it), fails every flush with `failFlush` and the flush numbered
// `failFlushNumber` (from 1) alone, fails the write request numbered
// `failNumber` (from 1), and fails chosen occurrences of
// writes into a range ("--fail-write FIRST:COUNT:N": only the Nth write
// that reaches the range fails, the sectors before the range written;
// "FIRST:COUNT:N+": the Nth and every later one, as a sector that went bad),
// and stops taking writes from the request numbered `stopFrom` on (with
// `tear`, the first half of that request's sectors still lands).
class ToolDisk : public Fdisk::SimpleDisk {
public:
    struct Occurrence {
        uint64_t first, count, number, seen;
        bool andLater;
    };
    ToolDisk(Fdisk::SimpleDisk* disk, bool trace, bool failFlush, uint64_t failFlushNumber,
             std::vector<Occurrence> occurrences, uint64_t failNumber, uint64_t stopFrom, bool tear)
        : disk_(disk), trace_(trace), failFlush_(failFlush), failFlushNumber_(failFlushNumber),
          occurrences_(std::move(occurrences)), failNumber_(failNumber), stopFrom_(stopFrom), tear_(tear) {}
    uint32_t GetSectorSize() const override { return disk_->GetSectorSize(); }
    uint64_t GetLastSector() const override { return disk_->GetLastSector(); }
    Fdisk::ChsAddress GetGeometry() const override { return disk_->GetGeometry(); }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        Common::Error error;
        const bool stopped = stopFrom_ && (writes_ + (operation == Fdisk::kIoWrite ? 1 : 0)) >= stopFrom_;
        if (operation == Fdisk::kIoWrite && stopped) {
            // A torn request answers failure whatever became of its first half.
            if (++writes_ == stopFrom_ && tear_ && count > 1) Common::DropError(disk_->Io(operation, sector, buffer, count / 2));
            error = Common::Error(1, 0x102801, Common::kErrorWriteFailed);
        } else if (operation == Fdisk::kIoFlush && (failFlush_ || stopped || ++flushes_ == failFlushNumber_))
            error = Common::Error(0, 0, Common::kErrorWriteFailed);
        else if (operation == Fdisk::kIoWrite && ++writes_ == failNumber_)
            error = Common::Error(1, 0x102801, Common::kErrorWriteFailed);
        else if (operation == Fdisk::kIoWrite) error = Write(sector, buffer, count);
        else error = disk_->Io(operation, sector, buffer, count);
        if (trace_ && operation == Fdisk::kIoWrite)
            std::fprintf(stderr, "write %llu %llu%s\n", (unsigned long long)sector, (unsigned long long)count,
                         error.IsEmpty() ? "" : " failed");
        if (trace_ && operation == Fdisk::kIoFlush) std::fprintf(stderr, "flush%s\n", error.IsEmpty() ? "" : " failed");
        return error;
    }

private:
    Common::Error Write(uint64_t sector, void* buffer, uint64_t count) {
        for (Occurrence& range : occurrences_) {
            if (sector >= range.first + range.count || sector + count <= range.first) continue;
            ++range.seen;
            if (range.seen < range.number || (range.seen > range.number && !range.andLater)) continue;
            if (sector < range.first) {
                Common::Error error = disk_->Io(Fdisk::kIoWrite, sector, buffer, range.first - sector);
                if (!error.IsEmpty()) return error;
            }
            return Common::Error(0, 0, Common::kErrorWriteFailed);
        }
        return disk_->Io(Fdisk::kIoWrite, sector, buffer, count);
    }

    Fdisk::SimpleDisk* disk_;
    bool trace_;
    bool failFlush_;
    uint64_t failFlushNumber_;
    uint64_t flushes_ = 0;
    std::vector<Occurrence> occurrences_;
    uint64_t failNumber_;
    uint64_t stopFrom_;
    bool tear_;
    uint64_t writes_ = 0;
};

class Session {
public:
    explicit Session(FileSystemDriver* driver) : driver_(driver) {}
    FileSystemDriver& Driver() { return *driver_; }

    ReferencePtr<DirectoryObject> Directory(const std::u16string& path) {
        DriverLock lock(*driver_);
        return ReferencePtr<DirectoryObject>(driver_->ResolveDirectory(path));
    }

    std::unique_ptr<FileReference> Open(const std::u16string& path, bool write, bool create) {
        const Split split = SplitPath(path);
        auto directory = Directory(split.parent);
        DriverLock lock(*driver_);
        FileObject* file = create ? directory->CreateFile(split.leaf) : directory->OpenFile(split.leaf);
        return std::unique_ptr<FileReference>(MakeFileReference(*driver_, file, write, false));
    }

    void List(const std::u16string& path, bool recursive, bool extended = false) {
        auto directory = Directory(path);
        std::unique_ptr<IteratorReference> iterator;
        {
            DriverLock lock(*driver_);
            iterator.reset(MakeIteratorReference(*driver_, directory->OpenIterator()));
        }
        std::vector<std::u16string> subdirectories;
        const std::u16string prefix = path == u"/" ? u"/" : path + u"/";
        for (; iterator->ok(); iterator->next()) {
            const std::u16string name = iterator->name();
            const char16_t* shortName = iterator->short_name();
            const uint64_t size = iterator->size();
            const uint32_t attributes = iterator->attributes();
            // Directories of the driver's own kinds (junctions and the like) are
            // directories too.
            const bool isDirectory = iterator->kind() >= ::kKindDirectory;
            std::printf("%s\t%s\t%llu\t%02X\t%c\t%lld\t%lld\t%lld\t%llu\t%llu", ToUtf8(prefix + name).c_str(),
                        shortName ? ToUtf8(shortName).c_str() : "-", (unsigned long long)size, attributes,
                        isDirectory ? 'd' : 'f', (long long)iterator->write_time(),
                        (long long)iterator->creation_time(), (long long)iterator->access_time(),
                        (unsigned long long)iterator->allocated_size(), (unsigned long long)iterator->file_index());
            if (extended) {
                const char16_t* target = iterator->link_target();
                std::printf("\t%u\t%u\t%s", iterator->kind(), iterator->link_count(),
                            target ? ToUtf8(target).c_str() : "-");
            }
            std::printf("\n");
            if (isDirectory) subdirectories.push_back(prefix + name);
        }
        if (iterator->last_error().GetCode() != Common::kErrorEndOfFile) Fail(iterator->last_error());
        iterator.reset();
        if (recursive)
            for (const auto& sub : subdirectories) List(sub, true, extended);
    }

    void ListLong(const std::u16string& path, bool recursive) {
        auto directory = Directory(path);
        std::unique_ptr<IteratorReference> iterator;
        {
            DriverLock lock(*driver_);
            iterator.reset(MakeIteratorReference(*driver_, directory->OpenIterator()));
        }
        std::vector<std::u16string> subdirectories;
        const std::u16string prefix = path == u"/" ? u"/" : path + u"/";
        for (; iterator->ok(); iterator->next()) {
            const std::u16string name = iterator->name();
            const uint32_t kind = iterator->kind();
            const char kindChar = kind == 128 ? 'd' : kind == 0 ? 'f' : kind == 1 ? 'c' : kind == 2 ? 'b'
                                 : kind == 3 ? 'p' : kind == 4 ? 's' : kind == 5 ? 'l' : '?';
            const char16_t* target = iterator->link_target();
            uint64_t firstSector = 0;
            if (auto* ext = dynamic_cast<extfs::ExtfsBaseIterator*>(iterator->Object())) firstSector = ext->GetFirstDataSector();
            std::printf("%s\t%c\t%o\t%u\t%u\t%u\t%llu\t%llu\t%lld\t%lld\t%lld\t%lld\t%u\t%u\t%s\t%llu\t%llu\n",
                        ToUtf8(prefix + name).c_str(), kindChar, iterator->mode(), iterator->user_id(),
                        iterator->group_id(), iterator->link_count(), (unsigned long long)iterator->size(),
                        (unsigned long long)iterator->allocated_size(), (long long)iterator->write_time(),
                        (long long)iterator->change_time(), (long long)iterator->creation_time(),
                        (long long)iterator->access_time(), iterator->device_major(), iterator->device_minor(),
                        target ? ToUtf8(target).c_str() : "-", (unsigned long long)firstSector,
                        (unsigned long long)iterator->file_index());
            if (kind == 128) subdirectories.push_back(prefix + name);
        }
        if (iterator->last_error().GetCode() != Common::kErrorEndOfFile) Fail(iterator->last_error());
        iterator.reset();
        if (recursive)
            for (const auto& sub : subdirectories) ListLong(sub, true);
    }

    void Backup(const std::u16string& path, uint32_t flags) {
        const Split split = SplitPath(path);
        auto directory = Directory(split.parent);
        RecordSink sink;
        DriverLock lock(*driver_);
        std::unique_ptr<IteratorObject> iterator = directory->OpenIteratorAtName(split.leaf);
        backup_request request{kControlBackup, nullptr, &sink, nullptr, flags};
        BackupEntry(*driver_, *directory, iterator.get(), request);
        for (const auto& record : sink.records) {
            std::printf("record %u %zu ", unsigned(record.first), record.second.size());
            for (unsigned char c : record.second) std::printf("%02x", c);
            std::printf("\n");
        }
    }

    void Restore(const std::u16string& path, uint32_t flags, size_t chunk, const std::string& records) {
        const Split split = SplitPath(path);
        auto directory = Directory(split.parent);
        RecordSource source(records, chunk);
        DriverLock lock(*driver_);
        restore_request request{kControlRestore, nullptr, &source, nullptr, flags};
        RestoreEntry(*driver_, *directory, split.leaf, request);
    }

    void Extract(const std::u16string& path, const std::string& host, bool streams = false) {
        auto directory = Directory(path);
        std::unique_ptr<IteratorReference> iterator;
        {
            DriverLock lock(*driver_);
            iterator.reset(MakeIteratorReference(*driver_, directory->OpenIterator()));
        }
        const std::u16string prefix = path == u"/" ? u"/" : path + u"/";
        std::vector<std::u16string> subdirectories;
        for (; iterator->ok(); iterator->next()) {
            const std::u16string name = iterator->name();
            const bool discard = host == "-";
            const std::string target = host + "/" + ToUtf8(name);
            if (iterator->kind() >= ::kKindDirectory) {
#ifdef _WIN32
                if (!discard) _mkdir(target.c_str());
#else
                if (!discard) mkdir(target.c_str(), 0755);
#endif
                subdirectories.push_back(name);
                continue;
            }
            // Links, devices, FIFOs and sockets have no bytes to copy.
            if (iterator->kind() != ::kKindFile) continue;
            if (streams) {
                DiscardSink sink;
                DriverLock lock(*driver_);
                std::unique_ptr<IteratorObject> at = directory->OpenIteratorAtName(name);
                backup_request request{kControlBackup, nullptr, &sink, nullptr, 0};
                BackupEntry(*driver_, *directory, at.get(), request);
                continue;
            }
            std::unique_ptr<FileReference> file;
            {
                DriverLock lock(*driver_);
                file.reset(MakeFileReference(*driver_, directory->OpenFileAtIterator(*iterator->Object()), false, true));
            }
            std::FILE* out = discard ? nullptr : std::fopen(target.c_str(), "wb");
            if (!out && !discard) HostWriteFailed(target);
            // Whole pieces go straight to the file: no stream buffer.
            if (out) std::setvbuf(out, nullptr, _IONBF, 0);
            // One buffer for every file, aligned to any sector size, so that
            // the drivers read whole sectors straight into it.
            if (!copyBuffer_) copyBuffer_.reset(new uint8_t[kCopyBytes + kCopyAlignment]);
            uint8_t* buffer = copyBuffer_.get() + (kCopyAlignment - reinterpret_cast<uintptr_t>(copyBuffer_.get()) % kCopyAlignment);
            for (;;) {
                uint32_t done = 0;
                file->read(buffer, uint32_t(kCopyBytes), &done);
                if (file->failed()) Fail(file->last_error());
                if (done == 0) break;
                // A copy the host did not take (a full disk) fails the extraction.
                // The host takes it in pieces of kWriteBytes: larger writes
                // cost its page cache far more per byte.
                for (uint32_t at = 0; out && at < done; at += uint32_t(kWriteBytes)) {
                    const size_t piece = std::min<size_t>(kWriteBytes, done - at);
                    if (std::fwrite(buffer + at, 1, piece, out) != piece) HostWriteFailed(target);
                }
            }
            if (out && std::fclose(out) != 0) HostWriteFailed(target);
        }
        if (iterator->last_error().GetCode() != Common::kErrorEndOfFile) Fail(iterator->last_error());
        iterator.reset();
        for (const auto& sub : subdirectories)
            Extract(prefix + sub, host == "-" ? host : host + "/" + ToUtf8(sub), streams);
    }

private:
    FileSystemDriver* driver_;
    static constexpr size_t kCopyBytes = 256 << 10, kCopyAlignment = 4096, kWriteBytes = 64 << 10;
    std::unique_ptr<uint8_t[]> copyBuffer_;
};

std::string ReadStdin() {
    std::string data;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), stdin)) > 0) data.append(buffer, n);
    return data;
}

void WriteAll(FileReference& file, const std::string& data) {
    // An aligned copy so that whole sectors take the direct path.
    Fdisk::AlignedBuffer aligned(data.size() + 1, 4096);
    std::memcpy(aligned.Data(), data.data(), data.size());
    uint32_t done = 0;
    file.write(aligned.Data(), uint32_t(data.size()), &done);
    if (file.failed()) Fail(file.last_error());
    std::printf("written %u\n", done);
}

int Run(Session& session, const std::vector<std::string>& args) {
    const std::string& command = args.at(0);
    auto arg = [&](size_t i) { return FromUtf8(args.at(i)); };
    FileSystemDriver& driver = session.Driver();
    if (command == "hfs") return RunHfsCommand(driver, args);
    if (command == "ls" && args.size() > 2 && args[1] == "-l") {
        const bool recursive = args.size() > 3 && args[2] == "-r";
        session.ListLong(arg(recursive ? 3 : 2), recursive);
    } else if (command == "ls") {
        size_t at = 1;
        bool recursive = false, extended = false;
        for (; at + 1 < args.size() && (args[at] == "-r" || args[at] == "-x"); ++at)
            (args[at] == "-r" ? recursive : extended) = true;
        session.List(arg(at), recursive, extended);
    } else if (command == "sd" && arg(1) == u"/") {
        // The root is no entry of a parent, whose iterator would carry its
        // descriptor: an NTFS directory answers for itself.
        auto directory = session.Directory(u"/");
        DriverLock lock(driver);
        auto* ntfs = dynamic_cast<Ntfs::NTFSDirectory*>(directory.Get());
        if (!ntfs) Fail(Common::Error(0, 0, Common::kErrorNotSupported));
        for (uint8_t byte : ntfs->GetSecurityDescriptor()) std::printf("%02x", byte);
        std::printf("\n");
    } else if (command == "sd") {
        const Split split = SplitPath(arg(1));
        auto directory = session.Directory(split.parent);
        std::unique_ptr<IteratorReference> iterator;
        {
            DriverLock lock(driver);
            iterator.reset(MakeIteratorReference(driver, directory->OpenIteratorAtName(split.leaf)));
        }
        struct {
            uint32_t tag;
            const void* data;
            uint32_t size;
        } answer{kControlSecurityBlocks, nullptr, 0};
        iterator->control(&answer);
        if (iterator->failed()) Fail(iterator->last_error());
        for (uint32_t k = 0; k < answer.size; ++k) std::printf("%02x", static_cast<const uint8_t*>(answer.data)[k]);
        std::printf("\n");
        delete[] static_cast<const uint8_t*>(answer.data);
    } else if (command == "setsd") {
        const Split split = SplitPath(arg(1));
        const std::string& hex = args.at(2);
        std::vector<uint8_t> descriptor;
        for (size_t k = 0; k + 1 < hex.size(); k += 2)
            descriptor.push_back(uint8_t(std::strtoul(hex.substr(k, 2).c_str(), nullptr, 16)));
        auto directory = session.Directory(split.parent);
        DriverLock lock(driver);
        directory->SetSecurity(split.leaf, descriptor.data(), uint32_t(descriptor.size()));
    } else if (command == "ranges") {
        auto file = session.Open(arg(1), false, false);
        allocated_ranges_request request{kTagAllocationMap, 0, int64_t(file->size()), nullptr};
        file->control(&request);
        if (file->failed()) Fail(file->last_error());
        const auto* block = static_cast<const uint8_t*>(request.block);
        uint32_t count = 0;
        std::memcpy(&count, block, 4);
        for (uint32_t k = 0; k < count; ++k) {
            int64_t offset = 0, length = 0;
            std::memcpy(&offset, block + 8 + 16 * k, 8);
            std::memcpy(&length, block + 16 + 16 * k, 8);
            std::printf("%lld %lld\n", (long long)offset, (long long)length);
        }
        std::free(request.block);
    } else if (command == "ln") {
        const bool symbolic = args.at(1) == "-s";
        if (symbolic) driver.SymlinkPath(arg(3), arg(2));
        else driver.LinkPath(arg(2), arg(1));
    } else if (command == "mknod" || command == "chmod" || command == "chown") {
        const Split split = SplitPath(arg(command == "mknod" ? 1 : 2));
        auto directory = session.Directory(split.parent);
        DriverLock lock(driver);
        if (command == "mknod") {
            const char type = args.at(2).at(0);
            const uint32_t kind = type == 'c' ? 1 : type == 'b' ? 2 : type == 'p' ? 3 : 4;
            const uint32_t mode = args.size() > 5 ? uint32_t(std::strtoul(args[5].c_str(), nullptr, 8)) : 0644;
            directory->CreateDeviceNode(split.leaf, kind, mode, uint32_t(std::strtoul(args.at(3).c_str(), nullptr, 0)),
                                        uint32_t(std::strtoul(args.at(4).c_str(), nullptr, 0)));
        } else if (command == "chmod") {
            directory->SetMode(split.leaf, uint32_t(std::strtoul(args.at(1).c_str(), nullptr, 8)));
        } else {
            unsigned long uid = 0, gid = 0;
            std::sscanf(args.at(1).c_str(), "%lu:%lu", &uid, &gid);
            directory->SetOwner(split.leaf, uint32_t(uid), uint32_t(gid));
        }
    } else if (command == "backup") {
        session.Backup(arg(1), args.size() > 2 ? uint32_t(std::strtoul(args[2].c_str(), nullptr, 0)) : 0);
    } else if (command == "restore") {
        session.Restore(arg(1), args.size() > 2 ? uint32_t(std::strtoul(args[2].c_str(), nullptr, 0)) : 0,
                        args.size() > 3 ? std::max<size_t>(1, std::strtoull(args[3].c_str(), nullptr, 0)) : SIZE_MAX,
                        ReadStdin());
    } else if (command == "cat") {
        auto file = session.Open(arg(1), false, false);
        std::vector<char> buffer(args.size() > 2 ? std::max(1, std::atoi(args[2].c_str())) : 1 << 20);
        for (;;) {
            uint32_t done = 0;
            file->read(buffer.data(), uint32_t(buffer.size()), &done);
            if (file->failed()) Fail(file->last_error());
            if (done == 0) break;
            std::fwrite(buffer.data(), 1, done, stdout);
        }
    } else if (command == "cat-aligned") {
        const Split split = SplitPath(arg(1));
        auto directory = session.Directory(split.parent);
        DriverLock lock(session.Driver());
        std::unique_ptr<FileObject> file(directory->OpenFile(split.leaf));
        auto* ntfs = dynamic_cast<Ntfs::NTFSFile*>(file.get());
        if (!ntfs) {
            std::fprintf(stderr, "not an NTFS file\n");
            return 1;
        }
        Ntfs::Attribute* data = ntfs->Record().FindAttribute(Ntfs::kAttrData, 0, u"");
        if (!data) Fail(Common::Error(1, 1, Common::kErrorNotFound));
        const uint32_t sector = session.Driver().SectorSize();
        Fdisk::AlignedBuffer buffer(64 << 10, sector);
        for (uint64_t at = 0; at < data->GetSize();) {
            const uint32_t done = data->ReadAligned(at, 64 << 10, buffer.Data());
            if (done == 0) break;
            std::fwrite(buffer.Data(), 1, done, stdout);
            at += done;
        }
    } else if (command == "batch") {
        const std::string script = ReadStdin();
        size_t start = 0;
        while (start < script.size()) {
            size_t end = script.find('\n', start);
            if (end == std::string::npos) end = script.size();
            std::vector<std::string> words;
            std::string line = script.substr(start, end - start);
            start = end + 1;
            if (line.empty()) continue;
            for (size_t p = 0;;) {
                const size_t tab = line.find('\t', p);
                words.push_back(line.substr(p, tab == std::string::npos ? std::string::npos : tab - p));
                if (tab == std::string::npos) break;
                p = tab + 1;
            }
            try {
                Run(session, words);
            } catch (const Common::Error& error) {
                std::printf("error 0x%05X\n", error.GetCode());
            }
        }
    } else if (command == "extract") {
        const bool streams = args.at(1) == "-" && args.size() > 2 && args[2] == "streams";
        session.Extract(args.size() > 2 && !streams ? arg(2) : u"/", args.at(1), streams);
    } else if (command == "put") {
        const std::string data = ReadStdin();
        auto file = session.Open(arg(1), true, true);
        WriteAll(*file, data);
    } else if (command == "fill") {
        std::string data(size_t(std::strtoull(args.at(2).c_str(), nullptr, 0)), '\0');
        for (size_t k = 0; k < data.size(); ++k) data[k] = char(k % 251);
        auto file = session.Open(arg(1), true, true);
        WriteAll(*file, data);
    } else if (command == "write") {
        const std::string data = ReadStdin();
        auto file = session.Open(arg(1), true, false);
        file->seek_begin(std::strtoull(args.at(2).c_str(), nullptr, 0));
        WriteAll(*file, data);
    } else if (command == "poke") {
        const uint64_t offset = std::strtoull(args.at(2).c_str(), nullptr, 0);
        std::string data(size_t(std::strtoull(args.at(3).c_str(), nullptr, 0)), '\0');
        for (size_t k = 0; k < data.size(); ++k) data[k] = char((offset + k) % 251);
        auto file = session.Open(arg(1), true, false);
        file->seek_begin(offset);
        WriteAll(*file, data);
    } else if (command == "truncate") {
        auto file = session.Open(arg(1), true, false);
        file->set_end(std::strtoull(args.at(2).c_str(), nullptr, 0));
        if (file->failed()) Fail(file->last_error());
    } else if (command == "dfrg") {
        auto file = session.Open(arg(1), true, false);
        defragment_request request{kControlDefragment, 0,
                                   args.size() > 2 ? int64_t(std::strtoll(args[2].c_str(), nullptr, 0))
                                                   : int64_t(file->size())};
        file->control(&request);
        if (file->failed()) Fail(file->last_error());
    } else if (command == "settimes" && args.at(1) == "-e") {
        const Split split = SplitPath(arg(2));
        auto directory = session.Directory(split.parent);
        DriverLock lock(driver);
        directory->SetTimes(split.leaf, std::strtoll(args.at(3).c_str(), nullptr, 0),
                            std::strtoll(args.at(4).c_str(), nullptr, 0), std::strtoll(args.at(5).c_str(), nullptr, 0));
    } else if (command == "settimes") {
        auto file = session.Open(arg(1), true, false);
        set_file_times_request request{kControlSetFileTimes, std::strtoll(args.at(2).c_str(), nullptr, 0),
                                       std::strtoll(args.at(3).c_str(), nullptr, 0),
                                       std::strtoll(args.at(4).c_str(), nullptr, 0)};
        file->control(&request);
        if (file->failed()) Fail(file->last_error());
    } else if (command == "mkdir" || command == "rm" || command == "attrib" || command == "ssfn") {
        const Split split = SplitPath(arg(1));
        auto directory = session.Directory(split.parent);
        DriverLock lock(driver);
        if (command == "mkdir") directory->CreateDirectory(split.leaf);
        if (command == "rm") directory->DeleteFile(split.leaf);
        if (command == "ssfn") {
            directory->SetShortName(split.leaf, arg(2));
            driver.ClearPathCache();
        }
        if (command == "attrib") {
            auto iterator = directory->OpenIteratorAtName(split.leaf);
            uint32_t attributes = iterator->GetAttributes();
            for (size_t i = 2; i < args.size(); ++i) {
                const std::string& change = args[i];
                uint32_t bit = 0;
                for (char c : change.substr(1))
                    bit |= c == 'r' ? 1 : c == 'h' ? 2 : c == 's' ? 4 : c == 'a' ? 0x20 : 0;
                attributes = change[0] == '+' ? attributes | bit : attributes & ~bit;
            }
            directory->SetAttributes(split.leaf, attributes);
        }
    } else if (command == "rmdir") {
        driver.RemoveDirectoryPath(arg(1));
    } else if (command == "mv") {
        driver.MovePath(arg(1), arg(2));
    } else if (command == "mkff") {
        const std::u16string first = arg(1);
        const std::u16string second = args.size() > 2 ? arg(2) : std::u16string();
        make_files_first_request request{kControlMakeSpecial, first.c_str(), args.size() > 2 ? second.c_str() : nullptr};
        DriverLock lock(driver);
        driver.Control(&request);
    } else if (command == "label") {
        DriverLock lock(driver);
        std::printf("%s\n", ToUtf8(driver.GetLabel()).c_str());
    } else if (command == "df") {
        uint64_t total, free, available;
        DriverLock lock(driver);
        driver.GetSpace(total, free, available);
        std::printf("%llu %llu %llu\n", (unsigned long long)total, (unsigned long long)free,
                    (unsigned long long)available);
    } else if (command == "fsname") {
        file_system_name_request request{kControlFileSystemName, {}};
        DriverLock lock(driver);
        driver.Control(&request);
        std::printf("%s\n", ToUtf8(request.name).c_str());
    } else {
        std::fprintf(stderr, "unknown command %s\n", command.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // File bytes pass through stdin and stdout unchanged.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    uint32_t sectorSize = 512;
    int partition = 0;
    std::vector<std::pair<uint64_t, uint64_t>> failWrites;
    std::vector<ToolDisk::Occurrence> occurrences;
    bool hfsplus = false;
    bool hfsReadOnly = false;
    bool traceWrites = false;
    bool failFlush = false;
    uint64_t failNumber = 0;
    uint64_t failFlushNumber = 0;
    uint64_t stopFrom = 0;
    bool tear = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
        const std::string option = argv[i];
        if (option == "--trace-writes" || option == "--fail-flush") {
            (option == "--trace-writes" ? traceWrites : failFlush) = true;
            --i;
            continue;
        }
        if (option == "--hfsplus" || option == "--hfsplus-read-only") {
            hfsplus = true;
            hfsReadOnly = option == "--hfsplus-read-only";
            --i;
            continue;
        }
        if (i + 1 >= argc) return 1;
        if (option == "--sector-size") sectorSize = uint32_t(std::atoi(argv[i + 1]));
        else if (option == "--partition") partition = std::atoi(argv[i + 1]);
        else if (option == "--fail-write") {
            unsigned long long first = 0, count = 0, number = 0;
            if (std::sscanf(argv[i + 1], "%llu:%llu:%llu", &first, &count, &number) == 3)
                occurrences.push_back(ToolDisk::Occurrence{first, count, number, 0, argv[i + 1][std::strlen(argv[i + 1]) - 1] == '+'});
            else
                failWrites.emplace_back(first, count);
        } else if (option == "--fail-write-number") {
            failNumber = std::strtoull(argv[i + 1], nullptr, 0);
        } else if (option == "--fail-flush-number") {
            failFlushNumber = std::strtoull(argv[i + 1], nullptr, 0);
        } else if (option == "--fail-writes-from" || option == "--tear-write") {
            stopFrom = std::strtoull(argv[i + 1], nullptr, 0);
            tear = option == "--tear-write";
        } else return 1;
    }
    if (argc - i < 2) {
        std::fprintf(stderr, "usage: fsdrv [options] IMAGE COMMAND [ARGS]\n");
        return 1;
    }
    Fdisk::ImageDisk image;
    Common::Error error = image.Open(argv[i], false, sectorSize);
    if (!error.IsEmpty()) Fail(error);
    Fdisk::SimpleDisk* disk = &image;
    std::unique_ptr<Fdisk::ErrorSimulation::SimpleDiskErrorMapper> mapper;
    if (!failWrites.empty()) {
        mapper = std::make_unique<Fdisk::ErrorSimulation::SimpleDiskErrorMapper>(&image);
        for (auto& range : failWrites) {
            Fdisk::ErrorSimulation::ErrorEntry entry;
            entry.operation = Fdisk::kIoWrite;
            entry.first = range.first;
            entry.count = range.second;
            mapper->AddRegion(Fdisk::kIoWrite, range.first, range.second, Fdisk::ErrorSimulation::MakeDescription(entry, sectorSize));
        }
        disk = mapper.get();
    }
    std::unique_ptr<ToolDisk> tool;
    if (traceWrites || failFlush || failFlushNumber || failNumber || stopFrom || !occurrences.empty()) {
        tool = std::make_unique<ToolDisk>(disk, traceWrites, failFlush, failFlushNumber, occurrences, failNumber, stopFrom,
                                          tear);
        disk = tool.get();
    }
    uint64_t start = 0;
    uint64_t count = image.GetLastSector() + 1;
    if (partition > 0) {
        Fdisk::AlignedBuffer mbr(sectorSize, sectorSize);
        error = image.Read(0, mbr.Data(), 1);
        if (!error.IsEmpty()) Fail(error);
        const Common::Layout::ByteView view(mbr.Data(), sectorSize);
        MbrEntry first{};
        MbrEntry entry{};
        if (view.Read(0x1BE, first) && first.type == kGptProtectiveType) {
            // A GPT disk: its table is read as the partition engine reads it,
            // over the region its protective entry covers.
            Fdisk::Gpt::GptPartitions table(image, first.firstLba, first.sectorCount);
            error = table.Load();
            if (!error.IsEmpty()) Fail(error);
            if (size_t(partition) > table.Entries().size()) {
                std::fprintf(stderr, "no partition %d\n", partition);
                return 1;
            }
            const Fdisk::Gpt::Entry& gpt = table.Entries()[partition - 1];
            start = Fdisk::Gpt::EntryFirst(gpt);
            count = Fdisk::Gpt::EntryLast(gpt) - start + 1;
        } else if (partition <= 4 && view.Read(0x1BE + 16 * (partition - 1), entry)) {
            start = entry.firstLba;
            count = entry.sectorCount;
        } else {
            std::fprintf(stderr, "no partition %d\n", partition);
            return 1;
        }
    }
    FileSystemDriver* driver = hfsplus ? OpenHfsForTool(disk, start, count, hfsReadOnly)
                                       : OpenFileSystem(disk, start, count, 1, nullptr, nullptr, 0);
    if (!driver) {
        std::printf("no file system\n");
        return 3;
    }
    int result = 0;
    Common::Error failure;
    {
        ReferencePtr<FileSystemDriver> held(driver);
        Session session(driver);
        std::vector<std::string> args(argv + i + 1, argv + argc);
        try {
            result = Run(session, args);
            DriverLock lock(*driver);
            driver->Dismount();
        } catch (const Common::Error& e) {
            failure = e;
        }
    }
    // A failed command still ends with the driver released, as the
    // program releases a volume after a failed change.
    if (!failure.IsEmpty()) Fail(failure);
    return result;
}
