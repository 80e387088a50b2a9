// Restore of one NTFS file or directory from backup records.
#define WZT_SOURCE_ID 0x00F5130C

#include "fsdriver/ntfs/ntfs_restore.h"

#include <algorithm>
#include <cstring>

#include "fsdriver/ntfs/attribute.h"
#include "fsdriver/ntfs/extend_index.h"
#include "fsdriver/ntfs/mft.h"
#include "fsdriver/ntfs/ntfs_backup.h"
#include "fsdriver/ntfs/ntfs_driver.h"
#include "fsdriver/ntfs/ntfs_format.h"

namespace FsDriver::Ntfs {

namespace {

constexpr uint32_t kErrorDecipherFailed = 0x4001B;
// Limits checked before anything is kept for a stream.
constexpr uint32_t kStreamNameLimit = 1024;
constexpr uint64_t kDescriptorLimit = 0x10000;
constexpr uint64_t kReparseLimit = 0x4000;
// Streams up to this size may stay in their record.
constexpr uint64_t kResidentLimit = 256;

// Appends up to `count` bytes to `buffer` until it holds `capacity`;
// answers the bytes taken.
uint32_t Accumulate(std::vector<uint8_t>& buffer, size_t capacity, const uint8_t* data, uint32_t count) {
    // The inner min keeps the subtraction from wrapping when the buffer is already full, so the
    // answer is then 0. With 3 of 4 bytes held and 10 offered, 1 is taken and the other 9 stay
    // with the caller.
    const uint32_t take = uint32_t(std::min<size_t>(count, capacity - std::min(capacity, buffer.size())));
    buffer.insert(buffer.end(), data, data + take);
    return take;
}

// The $DATA attribute's name in a Win32 stream name: empty for the unnamed
// stream, else ":NAME:$DATA".
std::u16string AttributeNameOf(const std::u16string& streamName) {
    if (streamName.empty()) return streamName;
    const std::u16string suffix = u":$DATA";
    // The size test also guards the subtraction in compare. The suffix has 6 characters, so the
    // shortest name accepted has 8, such as ":A:$DATA"; "::$DATA" with its 7 is refused. The
    // suffix must match in case.
    if (streamName.size() <= suffix.size() + 1 || streamName[0] != u':' ||
        streamName.compare(streamName.size() - suffix.size(), suffix.size(), suffix) != 0)
        RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
    // ":notes:$DATA" has 12 characters, so 12 - 1 - 6 = 5 are kept from index 1: "notes".
    const std::u16string name = streamName.substr(1, streamName.size() - 1 - suffix.size());
    // The attribute header holds the name's length in one byte (offset 9 in OpenStream), hence 255
    // at most.
    if (name.find(u':') != std::u16string::npos || name.size() > 255) RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
    return name;
}

}  // namespace

NTFSRestoreObject::NTFSRestoreObject(NTFSDriver& driver, uint64_t number, uint32_t flags, bool directory)
    : driver_(driver), file_(driver, number), flags_(flags), directory_(directory) {}

// Answers how many bytes were used, which can be fewer than `count`: a fixed-size record takes
// nothing more once it is full, and kinds not handled here take nothing at all.
uint32_t NTFSRestoreObject::Write(uint8_t kind, const void* buffer, uint32_t count) {
    const auto* data = static_cast<const uint8_t*>(buffer);
    switch (kind) {
    case kRecordAttributes: {
        const uint32_t taken = Accumulate(attributes_, 4, data, count);
        // The buffer is never cleared, so `taken` is what keeps a completed record from being
        // applied again by a later call. The modification time set here is replaced if a times
        // record follows, unless the flag asks for current times.
        if (taken && attributes_.size() == 4) {
            FileMetadataUpdate update;
            update.hasAttributes = update.hasModification = update.hasAccess = true;
            update.attributes = Get32(attributes_.data());
            update.modification = update.access = MillisToNtfsTime(NowMillis());
            file_.UpdateStandardInformation(update, true);
            file_.UpdateFileNames(update, true);
        }
        return taken;
    }
    case kRecordFileTimes: {
        const uint32_t taken = Accumulate(times_, 16, data, count);
        // Modification time comes first, creation time second, 8 bytes each in milliseconds. Times
        // 10000 makes 100 ns units (1000 ms becomes 10,000,000), and the offset then moves them to
        // the NTFS epoch. With the stamp flag the bytes are still taken but not applied.
        if (taken && times_.size() == 16 && !(flags_ & kRestoreStampCurrentTime)) {
            FileMetadataUpdate update;
            update.hasModification = update.hasCreation = true;
            update.modification = Get64(times_.data()) * 10000 + kNtfsEpochOffset;
            update.creation = Get64(times_.data() + 8) * 10000 + kNtfsEpochOffset;
            file_.UpdateStandardInformation(update, true);
            file_.UpdateFileNames(update, true);
        }
        return taken;
    }
    case kRecordWinStreams:
        return WriteStreams(data, count);
    case kRecordEfsStreams:
        RaiseFileError(WZT_SITE(3), kErrorDecipherFailed);
    case kRecordPlainStreams:
        if (directory_) return 0;
        if (count) {
            // Plain content has no header or offsets of its own, so the running offset places each
            // chunk right after the one before. It moves on only after the write succeeded.
            WriteData(std::u16string(), plainOffset_, data, count);
            plainOffset_ += count;
        }
        return count;
    default:
        return 0;
    }
}

// Valid only once header_ is complete: id at 0, stream attributes at 4, size at 8, name length in
// bytes at 16.
uint32_t NTFSRestoreObject::StreamId() const { return Get32(header_.data()); }
uint64_t NTFSRestoreObject::StreamSize() const { return Get64(header_.data() + 8); }

// Steps through header, name and payload of one stream after another. The progress lives in
// header_, name_ and position_, so a chunk may end inside any part and the next call resumes
// there; one chunk may also hold several streams.
uint32_t NTFSRestoreObject::WriteStreams(const uint8_t* data, uint32_t count) {
    uint32_t used = 0;
    while (used < count) {
        if (header_.size() < WinStream::kHeader) {
            used += Accumulate(header_, WinStream::kHeader, data + used, count - used);
            if (header_.size() < WinStream::kHeader) break;
            // Refused before anything is kept for the stream.
            const uint64_t size = StreamSize();
            // Runs once per stream, in the pass that completes its header. The name length is in
            // bytes of 16-bit characters and so must be even; a sparse block starts with an 8-byte
            // offset and cannot be shorter than that.
            if (Get32(header_.data() + 16) > kStreamNameLimit || Get32(header_.data() + 16) % 2 ||
                (StreamId() == WinStream::kSecurity && size > kDescriptorLimit) || (StreamId() == WinStream::kReparse && size > kReparseLimit) ||
                (StreamId() == WinStream::kSparseBlock && size < 8))
                RaiseFileError(WZT_SITE(4), Common::kErrorCorrupted);
        }
        const uint32_t nameLength = Get32(header_.data() + 16);
        if (name_.size() < nameLength) {
            used += Accumulate(name_, nameLength, data + used, count - used);
            if (name_.size() < nameLength) break;
        }
        const uint64_t size = StreamSize();
        // The minimum is taken in 64 bits before narrowing, so streams over 4 GiB work, and bytes
        // past this stream's end are left for the next header. An empty stream takes 0 and ends in
        // this same pass, even when the chunk is used up.
        const uint32_t take = uint32_t(std::min<uint64_t>(count - used, size - position_));
        if (take) StreamBytes(data + used, take);
        used += take;
        position_ += take;
        if (position_ == size) EndStream();
    }
    return used;
}

void NTFSRestoreObject::StreamBytes(const uint8_t* data, uint32_t count) {
    std::u16string name(name_.size() / 2, u'\0');
    for (size_t i = 0; i < name.size(); ++i) name[i] = char16_t(Get16(name_.data() + 2 * i));
    switch (StreamId()) {
    case WinStream::kData:
    case WinStream::kNamedData:
        // WriteStreams advances position_ only after this call, so here it is still the offset of
        // the chunk's first byte.
        WriteData(name, position_, data, count);
        return;
    case WinStream::kSparseBlock: {
        // The block's offset first, then its bytes there.
        const uint32_t taken = Accumulate(payload_, 8, data, count);
        // Bytes are left over only once all 8 offset bytes are held. For a block at 65536, a first
        // chunk of 100 bytes writes 92 at 65536 + 0 + 8 - 8 = 65536; the next, at position 100
        // with nothing taken, goes to 65536 + 100 - 8 = 65628.
        if (count > taken) WriteData(name, Get64(payload_.data()) + position_ + taken - 8, data + taken, count - taken);
        return;
    }
    case WinStream::kSecurity:
        // Skipped descriptor bytes still count in position_, so the following stream is found at
        // the right place.
        if (!(flags_ & kRestoreSkipSecurity)) Accumulate(payload_, size_t(StreamSize()), data, count);
        return;
    case WinStream::kReparse:
        Accumulate(payload_, size_t(StreamSize()), data, count);
        return;
    default:
        // Object ids and streams of other kinds are read over.
        return;
    }
}

void NTFSRestoreObject::EndStream() {
    std::u16string name(name_.size() / 2, u'\0');
    for (size_t i = 0; i < name.size(); ++i) name[i] = char16_t(Get16(name_.data() + 2 * i));
    const uint32_t id = StreamId();
    const uint64_t size = StreamSize();
    if (id == WinStream::kSparseBlock && payload_.size() == 8) {
        // Every block reaches its end, an empty last one the stream's size.
        ExtendStream(name, Get64(payload_.data()) + size - 8);
    } else if (id == WinStream::kSecurity && !(flags_ & kRestoreSkipSecurity)) {
        // One descriptor per entry.
        if (securitySet_) RaiseFileError(WZT_SITE(5), Common::kErrorDiskFull);
        file_.SetSecurity(payload_.data(), uint32_t(payload_.size()));
        securitySet_ = true;
    } else if (id == WinStream::kReparse) {
        // SetReparsePoint raises on a volume without a reparse index, so the index is looked for
        // first.
        ExtendIndex* reparsePoints = driver_.GetReparseIndex();
        // A volume without a reparse index keeps the entry without one.
        if (reparsePoints && reparsePoints->HasIndex()) file_.SetReparsePoint(payload_);
    } else if ((id == WinStream::kData || id == WinStream::kNamedData) && size == 0 && !(directory_ && name.empty())) {
        // An empty stream still exists; a sparse one takes its blocks next.
        Attribute& stream = OpenStream(name);
        // Only a stream header of size 0 leads here, so the sparse flag is acted on before any
        // block is written. A stream already in clusters is left as it is.
        if ((Get32(header_.data() + 4) & WinStream::kSparse) && stream.IsResident()) MakeSparse(name, stream);
    }
    // Back to the state WriteStreams expects before a header; the next stream brings its own name
    // and offset.
    header_.clear();
    name_.clear();
    payload_.clear();
    position_ = 0;
}

Attribute& NTFSRestoreObject::OpenStream(const std::u16string& streamName) {
    const std::u16string attributeName = AttributeNameOf(streamName);
    BaseFileRecord& record = file_.Record();
    if (Attribute* data = record.FindAttribute(kAttrData, 0, attributeName)) return *data;
    // A directory has no unnamed stream.
    if (attributeName.empty() && record.IsDirectory()) RaiseFileError(WZT_SITE(6), Common::kErrorCorrupted);
    // Builds an empty resident attribute: a 0x18-byte header, the name, then padding to 8 bytes.
    // For "notes" that is 24 + 10 = 34, rounded up to 40, which is both the attribute's length and
    // its value offset. The zero fill supplies the resident form and a value length of 0.
    std::vector<uint8_t> attribute(Align8(0x18 + 2 * attributeName.size()), 0);
    Put32(attribute.data(), kAttrData);
    Put32(attribute.data() + 4, uint32_t(attribute.size()));
    attribute[9] = uint8_t(attributeName.size());
    Put16(attribute.data() + 0x0A, 0x18);
    Put16(attribute.data() + 0x14, uint16_t(attribute.size()));
    for (size_t i = 0; i < attributeName.size(); ++i) Put16(attribute.data() + 0x18 + 2 * i, uint16_t(attributeName[i]));
    if (!record.InsertAttribute(attribute)) RaiseFileError(WZT_SITE(7), Common::kErrorDiskFull);
    Attribute* data = record.FindAttribute(kAttrData, 0, attributeName);
    if (!data) RaiseFileError(WZT_SITE(8), Common::kErrorCorrupted);
    return *data;
}

Attribute& NTFSRestoreObject::RoomFor(const std::u16string& streamName, uint64_t size) {
    Attribute& data = OpenStream(streamName);
    // The 32-bit test comes before the cast; otherwise a size of 0x100000010 would be checked as
    // 16.
    if (!data.IsResident() || (size <= 0xFFFFFFFFull && file_.Record().CanResizeResident(data.GetHeader(), uint32_t(size))))
        return data;
    // Small values stay resident, their record making room as they grow.
    if (size <= kResidentLimit) return data;
    // The stream is looked up again after the move, and the earlier reference is not used any
    // further.
    file_.Record().ConvertToNonResident(data.GetHeader());
    return OpenStream(streamName);
}

void NTFSRestoreObject::WriteData(const std::u16string& streamName, uint64_t offset, const uint8_t* data, uint32_t count) {
    if (directory_ && streamName.empty()) return;
    Attribute& stream = RoomFor(streamName, offset + count);
    // `offset + count` above is where the write ends, so room is made before the bytes go in. A
    // short write counts as a failure.
    if (stream.Write(offset, count, data) != count) RaiseFileError(WZT_SITE(9), Common::kErrorWriteFailed);
    if (streamName.empty()) RecordSizes(stream);
}

void NTFSRestoreObject::ExtendStream(const std::u16string& streamName, uint64_t size) {
    if (directory_ && streamName.empty()) return;
    Attribute& stream = RoomFor(streamName, size);
    // Never shortens: a block that ends before the present end of the stream changes nothing.
    if (stream.GetSize() >= size) return;
    if (stream.SetSize(size) != size) RaiseFileError(WZT_SITE(10), Common::kErrorDiskFull);
    if (streamName.empty()) RecordSizes(stream);
}

void NTFSRestoreObject::MakeSparse(const std::u16string& streamName, Attribute& stream) {
    file_.Record().MakeSparse(stream.GetHeader());
    if (!streamName.empty()) return;
    // The file says so in its attribute word, as the system keeps it.
    FileMetadataUpdate update;
    update.hasAttributes = true;
    // The sparse bit (0x200) is not among the settable bits 0x3127, so both updates pass `merge`
    // as false. The whole word is then taken as given, which is why the present attributes are
    // kept by the OR.
    update.attributes = file_.GetAttributes() | kFileAttributeSparse;
    file_.UpdateStandardInformation(update, false);
    file_.UpdateFileNames(update, false);
}

void NTFSRestoreObject::RecordSizes(Attribute& data) {
    FileMetadataUpdate update;
    // Sizes are kept in the file's names only, so they take effect through UpdateFileNames. The
    // callers come here for the unnamed stream alone, after each write or extension.
    update.hasSizes = true;
    update.dataSize = data.GetSize();
    update.allocatedSize = data.GetAllocatedSize();
    if (flags_ & kRestoreStampCurrentTime) {
        update.hasModification = update.hasAccess = true;
        update.modification = update.access = MillisToNtfsTime(NowMillis());
    }
    file_.UpdateStandardInformation(update, true);
    file_.UpdateFileNames(update, true);
}

}  // namespace FsDriver::Ntfs
