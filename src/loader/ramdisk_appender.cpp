/*
 * Builds a cpio archive in two phases. The Add methods turn their arguments into RamdiskEntry
 * records, which AddEntry stores under their normalised path; regular files keep only a pointer to
 * their data. Finish then walks the records and writes header, data and padding for each, so a
 * data source must stay readable until then. All output goes through Write, which advances the
 * stream position that header alignment is computed from.
 */
#include "loader/ramdisk_appender.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "config/archive/memory_file.h"
#include "loader/file_errors.h"

#define WZT_SOURCE_ID 0x00B16101

namespace LinuxEx {

namespace {

constexpr uint32_t kPermissionsExecutable = 0755;
constexpr uint32_t kPermissionsLink = 0777;
constexpr uint32_t kPermissionsDevice = 0644;
constexpr uint32_t kFolderLinkCount = 2;
constexpr uint32_t kCopyChunk = 64 * 1024;
// The header stores the size as eight hex digits, so 4 GiB - 1 is the largest size it can express.
constexpr uint64_t kLargestFile = 0xFFFFFFFFull;
const char kTrailerName[] = "TRAILER!!!";

// The file type bits of a Unix mode, to be combined with the permissions: a regular file with 0755
// (0x1ED) gets 0x81ED.
uint32_t KindModeBits(RamdiskEntryKind kind) {
    switch (kind) {
    case RamdiskEntryKind::kRegularFile: return 0x8000;
    case RamdiskEntryKind::kFolder: return 0x4000;
    case RamdiskEntryKind::kSymbolicLink: return 0xA000;
    case RamdiskEntryKind::kSocket: return 0xC000;
    case RamdiskEntryKind::kFifo: return 0x1000;
    case RamdiskEntryKind::kCharacterDevice: return 0x2000;
    case RamdiskEntryKind::kBlockDevice: return 0x6000;
    case RamdiskEntryKind::kNone: return 0;
    }
    return 0;
}

uint32_t NowSeconds() {
    return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

// The outer remainder turns a full 4 into 0: length 5 gives 3, length 8 gives 0.
size_t PaddingTo4(uint64_t length) { return size_t((4 - length % 4) % 4); }

RamdiskEntry FolderEntry(const std::string& name, uint32_t mtime) {
    RamdiskEntry entry;
    entry.name = name;
    entry.kind = RamdiskEntryKind::kFolder;
    entry.permissions = kPermissionsExecutable;
    entry.link_count = kFolderLinkCount;
    entry.mtime = mtime;
    return entry;
}

class RamdiskAppenderImpl final : public RamdiskAppender {
public:
    RamdiskAppenderImpl(closable_o_file* output, uint64_t stream_offset)
        : output_(output), stream_position_(stream_offset) {}

    // Copies the bytes into a memory file and hands that to AddFile, so the caller may release its
    // buffer on return. With a length of 0 nothing is written and the bytes pointer is not used.
    void AddFileData(const char* name, const void* bytes, uint32_t length) override {
        std::unique_ptr<Common::MemoryFile> file(Common::MemoryFile::Create());
        if (!file) throw FileError(WZT_SITE(1), Common::kErrorNoMemory);
        uint32_t done = 0;
        if (length) file->write(bytes, length, &done);
        if (file->failed()) throw file->take_error();
        if (done != length) throw FileError(WZT_SITE(2), Common::kErrorNoMemory);
        si_file* source = file.get();
        // Moving the owner into the list leaves the file object where it is, so the raw pointer
        // taken above stays valid, also when the vector grows.
        memory_files_.push_back(std::move(file));
        AddFile(name, source);
    }

    // Records the size now but reads the data only in Finish, which raises an error if the two no
    // longer agree.
    void AddFile(const char* name, si_file* file) override {
        const uint64_t size = file->size();
        if (file->failed()) throw file->take_error();
        if (size > kLargestFile) throw FileError(WZT_SITE(3), Common::kErrorNoMemory);
        RamdiskEntry entry;
        entry.name = name ? name : "";
        entry.kind = RamdiskEntryKind::kRegularFile;
        entry.permissions = kPermissionsExecutable;
        entry.file_size = uint32_t(size);
        entry.data_source = file;
        AddEntry(std::move(entry));
    }

    // Drains the stream at once, until a read yields 0 bytes, because AddFile needs a source with
    // a size that can be rewound later. The caller's stream is not used after the return.
    void AddStreamFile(const char* name, i_file* file) override {
        std::unique_ptr<Common::MemoryFile> copy(Common::MemoryFile::Create());
        if (!copy) throw FileError(WZT_SITE(4), Common::kErrorNoMemory);
        std::vector<uint8_t> chunk(kCopyChunk);
        for (;;) {
            uint32_t got = 0;
            file->read(chunk.data(), kCopyChunk, &got);
            if (file->failed()) throw file->take_error();
            if (got == 0) break;
            uint32_t put = 0;
            copy->write(chunk.data(), got, &put);
            if (copy->failed()) throw copy->take_error();
            if (put != got) throw FileError(WZT_SITE(5), Common::kErrorNoMemory);
        }
        si_file* source = copy.get();
        memory_files_.push_back(std::move(copy));
        AddFile(name, source);
    }

    void AddDirectory(const char* name) override {
        AddEntry(FolderEntry(name ? name : "", 0));
    }

    void AddSymlink(const char* target, const char* name) override {
        if (!target || !*target) throw FileError(WZT_SITE(6), Common::kErrorCreateFailed);
        RamdiskEntry entry;
        entry.name = name ? name : "";
        entry.kind = RamdiskEntryKind::kSymbolicLink;
        entry.permissions = kPermissionsLink;
        entry.link_target = target;
        // In this format the target is the entry's data, so its length, without a NUL, is the file
        // size.
        entry.file_size = uint32_t(entry.link_target.size());
        AddEntry(std::move(entry));
    }

    // The file size stays 0, so Finish writes only a header for a device node.
    void AddDeviceNode(const char* name, uint32_t major, uint32_t minor, bool block) override {
        RamdiskEntry entry;
        entry.name = name ? name : "";
        entry.kind = block ? RamdiskEntryKind::kBlockDevice : RamdiskEntryKind::kCharacterDevice;
        entry.permissions = kPermissionsDevice;
        entry.rdev_major = major;
        entry.rdev_minor = minor;
        AddEntry(std::move(entry));
    }

    void Finish(bool add_parents, bool trailer) override {
        writing_ = true;
        if (add_parents) AddParents();
        // The map's order puts a folder before its contents, since "a" sorts before "a/b".
        // Extraction needs this, as a file can only be created in a folder that exists.
        for (auto& item : entries_) {
            RamdiskEntry& entry = item.second;
            WriteHeader(entry);
            if (entry.kind == RamdiskEntryKind::kRegularFile) {
                // The header with the announced size is already written, so a different amount of
                // data would put every later header in the wrong place.
                if (CopyData(entry) != entry.file_size) throw FileError(WZT_SITE(7), Common::kErrorCorrupted);
                entry.data_source = nullptr;
            } else if (entry.kind == RamdiskEntryKind::kSymbolicLink) {
                Write(entry.link_target.data(), entry.link_target.size());
            }
            static const char zeros[4] = {};
            // Uses the announced size, which is 0 for folders and devices. A link target of 5
            // bytes is followed by 3 zeros.
            Write(zeros, PaddingTo4(entry.file_size));
        }
        if (trailer) {
            RamdiskEntry end;
            end.name = kTrailerName;
            end.kind = RamdiskEntryKind::kRegularFile;
            WriteHeader(end);
        }
        output_->close();
        if (output_->failed()) throw output_->take_error();
        // Reached only on success; when something above throws, the entries stay in the map.
        entries_.clear();
        writing_ = false;
    }

private:
    // The common path of the Add methods. A name such as "/" or ".." normalises to nothing and is
    // refused. The time is set here, replacing the 0 that AddDirectory passes.
    void AddEntry(RamdiskEntry entry) {
        entry.name = NormalizeRamdiskPath(entry.name);
        if (entry.name.empty()) throw FileError(WZT_SITE(8), Common::kErrorCreateFailed);
        entry.mtime = NowSeconds();
        std::string key = entry.name;
        // Emplace keeps an existing element, so the old one is erased first to let the latest
        // addition of a path win.
        entries_.erase(key);
        entries_.emplace(std::move(key), std::move(entry));
    }

    // Derives the folders from the names: "a/b/c" yields "a" and "a/b". They collect in a separate
    // map, so the loop sees only what callers added, and each takes its time from the first entry
    // below it in name order. These folders bypass AddEntry, as prefixes of normalised names need
    // no further cleaning.
    void AddParents() {
        std::map<std::string, RamdiskEntry> parents;
        for (const auto& item : entries_) {
            const std::string& name = item.first;
            for (size_t slash = name.find('/'); slash != std::string::npos;
                 slash = name.find('/', slash + 1)) {
                std::string prefix = name.substr(0, slash);
                if (!parents.count(prefix)) parents.emplace(prefix, FolderEntry(prefix, item.second.mtime));
            }
        }
        for (auto& item : parents) {
            auto existing = entries_.find(item.first);
            if (existing == entries_.end()) {
                entries_.emplace(item.first, std::move(item.second));
            } else if (existing->second.kind != RamdiskEntryKind::kFolder) {
                throw FileError(WZT_SITE(9), Common::kErrorAlreadyExists);
            }
        }
    }

    // Writes all of the data or throws; the position moves only after a complete write, so it
    // matches what the output accepted.
    void Write(const void* data, size_t length) {
        if (length == 0) return;
        uint32_t done = 0;
        output_->write(data, uint32_t(length), &done);
        if (output_->failed()) throw output_->take_error();
        if (done != length) throw FileError(WZT_SITE(10), Common::kErrorDiskFull);
        stream_position_ += length;
    }

    // A stream position of 1001 gets 3 zeros, so the header starts at 1004. Later headers are
    // normally aligned already, because Finish pads the data.
    void WriteHeader(const RamdiskEntry& entry) {
        if (!output_) throw FileError(WZT_SITE(11), Common::kErrorWriteFailed);
        // Align the first header of this writer to the whole stream.
        static const char zeros[4] = {};
        Write(zeros, PaddingTo4(stream_position_));
        std::string header = BuildCpioHeader(entry);
        Write(header.data(), header.size());
    }

    // Returns the number of bytes read, which Finish compares with the announced size. It rewinds
    // first because the source may have been left at any position.
    uint64_t CopyData(RamdiskEntry& entry) {
        si_file* source = entry.data_source;
        if (!source) return 0;
        source->rewind();
        if (source->failed()) throw source->take_error();
        std::vector<uint8_t> chunk(kCopyChunk);
        uint64_t copied = 0;
        for (;;) {
            uint32_t got = 0;
            source->read(chunk.data(), kCopyChunk, &got);
            if (source->failed()) throw source->take_error();
            if (got == 0) break;
            copied += got;
            // More than announced is corrupt too: stop before writing it.
            if (copied > entry.file_size) return copied;
            Write(chunk.data(), got);
        }
        return copied;
    }

    // Not owned: it must outlive Finish, which closes it.
    closable_o_file* output_;
    // Counts from the start of the whole stream, including the offset given at construction.
    uint64_t stream_position_;
    std::map<std::string, RamdiskEntry> entries_;
    bool writing_ = false;
    // Owns the copies that entries point to as data sources; they are released with the appender.
    std::vector<std::unique_ptr<Common::MemoryFile>> memory_files_;
};

}  // namespace

RamdiskAppender::~RamdiskAppender() = default;

std::unique_ptr<RamdiskAppender> CreateRamdiskAppender(closable_o_file* output, uint64_t stream_offset) {
    return std::make_unique<RamdiskAppenderImpl>(output, stream_offset);
}

std::string NormalizeRamdiskPath(const std::string& name) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The bound includes the size itself, so an empty name or a trailing "/" gives one last empty
    // part, which is dropped. A ".." with nothing before it is ignored, so "../x" becomes "x" and
    // no path climbs above the root.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    std::string joined;
    for (const auto& part : parts) {
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return joined;
}

// The fixed part is 6 + 13 * 8 = 110 bytes. For "etc/TZ" the name and NUL make 117, and 3 zeros
// bring it to 120. The padding counts from the header's own start, so it is right only if the
// header itself begins at a multiple of 4.
std::string BuildCpioHeader(const RamdiskEntry& entry) {
    const uint32_t fields[13] = {
        entry.inode,
        entry.permissions | KindModeBits(entry.kind),
        entry.uid,
        entry.gid,
        entry.link_count,
        entry.mtime,
        entry.file_size,
        0,   // device major
        0,   // device minor
        entry.rdev_major,
        entry.rdev_minor,
        uint32_t(entry.name.size() + 1),
        0,   // check
    };
    // This magic marks the variant without checksums, hence the 0 in the check field.
    std::string header = "070701";
    char digits[9];
    for (uint32_t field : fields) {
        std::snprintf(digits, sizeof digits, "%08X", field);
        header.append(digits, 8);
    }
    header += entry.name;
    header += '\0';
    header.append(PaddingTo4(header.size()), '\0');
    return header;
}

}  // namespace LinuxEx
