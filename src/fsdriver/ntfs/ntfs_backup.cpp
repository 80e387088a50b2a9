// Backup records of one NTFS file or directory, in the Win32 backup stream
// format for everything but the attribute word and the times.
#define WZT_SOURCE_ID 0x00F5130B

#include "fsdriver/ntfs/ntfs_backup.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>

#include "fsdriver/ntfs/attribute.h"
#include "fsdriver/ntfs/mft.h"
#include "fsdriver/ntfs/ntfs_driver.h"
#include "fsdriver/ntfs/ntfs_format.h"

namespace FsDriver::Ntfs {

namespace {

constexpr uint32_t kAttrLoggedUtilityStream = 0x100;
// Caps one read of plain stream data at 64 KiB. A capped chunk is a whole number of sectors, so
// the next read starts sector-aligned when the range did.
constexpr uint32_t kDataPiece = 0x10000;
constexpr uint32_t kEncryptedAttribute = 0x4000;

// A Win32 stream header: id, attributes, size of what follows the name, the
// name's length in bytes and the name.
std::vector<uint8_t> StreamHeader(uint32_t id, uint32_t attributes, uint64_t size, const std::u16string& name) {
    // Zero-filled, with two bytes per name character and no terminator: the name ":a:$DATA" adds
    // 16 bytes. The size at offset 8 counts neither header nor name, so callers pass just the
    // length of what they append or queue next.
    std::vector<uint8_t> header(WinStream::kHeader + 2 * name.size(), 0);
    Put32(header.data(), id);
    Put32(header.data() + 4, attributes);
    Put64(header.data() + 8, size);
    Put32(header.data() + 16, uint32_t(2 * name.size()));
    for (size_t i = 0; i < name.size(); ++i) Put16(header.data() + WinStream::kHeader + 2 * i, uint16_t(name[i]));
    return header;
}

// Milliseconds since 1970 from NTFS time, in unsigned arithmetic.
uint64_t Millis(uint64_t ntfsTime) { return (ntfsTime - kNtfsEpochOffset) / 10000; }

}  // namespace

// Builds the whole queue of pieces up front, metadata before streams, then lets `Select` publish
// the first one. Stream contents are not read here: a data piece holds only the stream's name,
// start and length, and `Read` looks the attribute up again when its turn comes.
NTFSBackupObject::NTFSBackupObject(NTFSDriver& driver, uint64_t number, uint32_t flags, bool directory)
    : driver_(driver), file_(driver, number), flags_(flags), directory_(directory) {
    AddMetadata();
    AddStreams();
    Select();
}

void NTFSBackupObject::AddMetadata() {
    BaseFileRecord& record = file_.Record();
    Attribute* information = record.FindAttribute(kAttrStandardInformation);
    uint8_t value[48];
    // The first 48 bytes hold the times and the attribute word used below. The checks run in
    // order, so a missing or short attribute raises before any byte of `value` is used.
    if (!information || information->GetSize() < 48 || information->Read(0, 48, value) != 48)
        RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
    uint32_t attributes = Get32(value + 32);
    // The directory state comes from the record and not from the stored word: NTFS's own bit
    // 0x10000000 gives way to the Win32 bit 0x10, so 0x10000006 becomes 0x16.
    if (record.IsDirectory()) attributes = (attributes & ~0x10000000u) | 0x10;
    if (flags_ & kBackupReadDecrypted) attributes &= ~kEncryptedAttribute;
    // Drops hidden (0x2) and system (0x4), which NTFS sets on the volume's root directory; 0x16
    // becomes 0x10.
    if (record.Number() == kRecordRoot) attributes &= ~0x6u;
    Piece word;
    word.kind = kRecordAttributes;
    word.bytes.resize(4);
    Put32(word.bytes.data(), attributes);
    pieces_.push_back(std::move(word));

    Piece times;
    times.kind = kRecordFileTimes;
    times.bytes.resize(16);
    // Modification time goes first and creation time second, the reverse of their order in the
    // attribute. Millis drops the remainder: 25000 units past the 1970 offset give 2.
    Put64(times.bytes.data(), Millis(Get64(value + 8)));
    Put64(times.bytes.data() + 8, Millis(Get64(value)));
    pieces_.push_back(std::move(times));

    if (!(flags_ & kBackupSkipSecurity)) {
        const std::vector<uint8_t> descriptor = file_.GetSecurityDescriptor();
        Piece security;
        security.kind = kRecordWinStreams;
        security.bytes = StreamHeader(WinStream::kSecurity, WinStream::kHasSecurity, descriptor.size(), std::u16string());
        security.bytes.insert(security.bytes.end(), descriptor.begin(), descriptor.end());
        pieces_.push_back(std::move(security));
    }
    if (Attribute* reparse = record.FindAttribute(kAttrReparsePoint)) {
        // At most 16 KiB, the NTFS limit for reparse data; a longer value raises instead of being
        // cut.
        const std::vector<uint8_t> data = record.ReadValue(reparse->GetHeader(), 0x4000);
        Piece piece;
        piece.kind = kRecordWinStreams;
        piece.bytes = StreamHeader(WinStream::kReparse, 0, data.size(), std::u16string());
        piece.bytes.insert(piece.bytes.end(), data.begin(), data.end());
        pieces_.push_back(std::move(piece));
    }
    // Object ids exist from NTFS 3.0 on, so older volumes are not asked for one.
    if (driver_.GetVersion() >= 0x0300) {
        Attribute* id = record.FindAttribute(kAttrObjectId);
        uint8_t ids[64] = {};
        // Reads at most 64 bytes into a zeroed buffer, so parts that are not stored stay zero.
        // Fewer than 16 bytes make no complete id, and no piece is queued.
        const uint32_t got = id ? id->Read(0, uint32_t(std::min<uint64_t>(id->GetSize(), 64)), ids) : 0;
        if (got >= 16) {
            // A bare object id is completed as the system would report it:
            // born on this volume as itself, in no domain.
            const bool bare = got == 16 || std::all_of(ids + 16, ids + 64, [](uint8_t b) { return b == 0; });
            if (bare) {
                // The 64 bytes are four ids of 16 bytes each: object, birth volume, birth object
                // and domain. The stream is 64 bytes long even if the attribute holds just the
                // first.
                std::memcpy(ids + 16, driver_.GetVolumeObjectId(), 16);
                std::memcpy(ids + 32, ids, 16);
                std::memset(ids + 48, 0, 16);
            }
            Piece piece;
            piece.kind = kRecordWinStreams;
            piece.bytes = StreamHeader(WinStream::kObjectId, 0, 64, std::u16string());
            piece.bytes.insert(piece.bytes.end(), ids, ids + 64);
            pieces_.push_back(std::move(piece));
        }
    }
}

// Chooses between the raw encrypted export and ordinary Win32 streams. What decides is a "$EFS"
// attribute on the record, not the encrypted bit of the attribute word, and a caller asking for
// decrypted reads gets ordinary streams.
void NTFSBackupObject::AddStreams() {
    BaseFileRecord& record = file_.Record();
    bool encrypted = false;
    for (const uint8_t* header : record.HeadersOfType(kAttrLoggedUtilityStream))
        if (AttributeName(header) == u"$EFS") encrypted = true;
    const bool exported = encrypted && !(flags_ & kBackupReadDecrypted);
    std::vector<std::u16string> names;
    for (const uint8_t* header : record.HeadersOfType(kAttrData)) {
        // Byte 8 is the non-resident flag and must be tested first: offset 0x10 is the starting
        // VCN only in a non-resident header, while a resident one keeps its value length there.
        if (header[8] && Get64(header + 0x10) != 0) continue;   // a later extent
        const std::u16string name = AttributeName(header);
        // A raw export keeps the unnamed stream even for a directory or a named-streams-only
        // backup; the filter applies to ordinary streams alone.
        if (!exported && name.empty() && (directory_ || (flags_ & kBackupNamedStreamsOnly))) continue;
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    if (exported) return AddEncryptedExport(names);
    for (const std::u16string& name : names) AddStream(name);
}

namespace {

// Markers of the raw export are four UTF-16 characters.
void PutMarker(std::vector<uint8_t>& out, size_t at, const char* marker) {
    for (size_t i = 0; i < 4; ++i) Put16(out.data() + at + 2 * i, uint16_t(marker[i]));
}

// A stream block of the raw export: its length, "NTFS", the name.
std::vector<uint8_t> ExportStreamBlock(const std::vector<uint8_t>& name) {
    // The fixed 28 bytes are the length (4), the marker (8), 12 bytes left zero and the name
    // length (4). A two-byte name gives a block of 30.
    std::vector<uint8_t> block(28 + name.size(), 0);
    Put32(block.data(), uint32_t(block.size()));
    PutMarker(block, 4, "NTFS");
    Put32(block.data() + 24, uint32_t(name.size()));
    std::copy(name.begin(), name.end(), block.begin() + 28);
    return block;
}

// Rounds down: 4096 gives 12, and both 0 and 1 give 0.
uint8_t Log2(uint64_t value) {
    uint8_t bits = 0;
    while (value > 1) {
        value >>= 1;
        ++bits;
    }
    return bits;
}

}  // namespace

// Queues the metadata piece first, then for each stream its name block followed directly by its
// segments. Segments do not carry the stream's name, so this order is what ties them to it.
void NTFSBackupObject::AddEncryptedExport(const std::vector<std::u16string>& names) {
    BaseFileRecord& record = file_.Record();
    Attribute* efs = record.FindAttribute(kAttrLoggedUtilityStream, 0, u"$EFS");
    if (!efs) RaiseFileError(WZT_SITE(6), Common::kErrorCorrupted);
    const std::vector<uint8_t> value = record.ReadValue(efs->GetHeader(), 0x40000);
    // The export header, the "$EFS" stream block (its name the two bytes
    // 0x1910) and the metadata in one segment.
    Piece metadata;
    metadata.kind = kRecordEfsStreams;
    std::vector<uint8_t>& out = metadata.bytes;
    out.assign(20, 0);
    Put32(out.data(), 0x100);
    PutMarker(out, 4, "ROBS");
    const std::vector<uint8_t> block = ExportStreamBlock({0x10, 0x19});
    out.insert(out.end(), block.begin(), block.end());
    std::vector<uint8_t> segment(16, 0);
    // The length counts the segment's own 16-byte header. A 600-byte value gives 616 here and a
    // piece of 20 + 30 + 616 = 666 bytes.
    Put32(segment.data(), uint32_t(16 + value.size()));
    PutMarker(segment, 4, "GURE");
    out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), value.begin(), value.end());
    pieces_.push_back(std::move(metadata));
    for (const std::u16string& attributeName : names) {
        // The unnamed stream becomes "::$DATA", 7 characters or 14 bytes, so its block is 42 bytes
        // long.
        const std::u16string name = u":" + attributeName + u":$DATA";
        std::vector<uint8_t> bytes(2 * name.size());
        for (size_t i = 0; i < name.size(); ++i) Put16(bytes.data() + 2 * i, uint16_t(name[i]));
        Piece header;
        header.kind = kRecordEfsStreams;
        header.bytes = ExportStreamBlock(bytes);
        pieces_.push_back(std::move(header));
        AddSegments(attributeName);
    }
}

// Cuts the stream into segments that end at a range boundary or after 128 sectors, whichever comes
// first. Only the headers are built here; `ReadSegment` fetches the data later. A hole yields
// segments with a header and no data, and an empty stream yields none.
void NTFSBackupObject::AddSegments(const std::u16string& attributeName) {
    Attribute* data = file_.Record().FindAttribute(kAttrData, 0, attributeName);
    if (!data || data->IsResident()) RaiseFileError(WZT_SITE(7), Common::kErrorNotSupported);
    const uint64_t size = data->GetSize();
    std::map<uint64_t, uint64_t> ranges;
    if (size) data->GetDataRanges(0, size, ranges);
    const uint64_t sector = driver_.SectorSize();
    const uint64_t cluster = driver_.GetClusterSize();
    // One range over the whole stream needs no units.
    const bool whole = ranges.size() == 1 && ranges.begin()->first == 0 && ranges.begin()->second == size;
    const uint8_t exponent = data->GetHeader()[0x22];
    if (!whole && !IsCompressionUnitAllowed(exponent, cluster)) RaiseFileError(WZT_SITE(9), Common::kErrorCorrupted);
    // The exponent counts clusters: 4 with 4096-byte clusters makes a unit of 65536 bytes and
    // `unitBits` 16. Zero stands for no units, and `unitBits` then comes from the cluster size.
    const uint64_t unit = whole ? 0 : (uint64_t(1) << exponent) * cluster;
    const uint8_t unitBits = Log2(unit ? unit : cluster);
    for (uint64_t position = 0; position < size;) {
        // Finds the first range starting after `position`; only the range before it can contain
        // `position`. With ranges 0+65536 and 131072+65536, position 65536 lies past the first
        // one's end, so a hole runs up to 131072.
        auto next = ranges.upper_bound(position);
        bool inRange = false;
        uint64_t stop = next == ranges.end() ? size : next->first;
        if (next != ranges.begin()) {
            const auto containing = std::prev(next);
            if (position < containing->first + containing->second) {
                inRange = true;
                stop = containing->first + containing->second;
            }
        }
        uint64_t chunk = std::min<uint64_t>(128 * sector, stop - position);
        // Rounded up because stored data is read in whole sectors. The header still records the
        // length clipped to the stream: a last piece of 1000 bytes with 512-byte sectors reads
        // 1024 and records 1000.
        chunk = (chunk + sector - 1) / sector * sector;
        Piece piece;
        piece.kind = kRecordEfsStreams;
        piece.segment = true;
        piece.data = inRange;
        piece.stream = attributeName;
        piece.start = position;
        piece.length = chunk;
        std::vector<uint8_t>& header = piece.bytes;
        header.assign(size_t(sector), 0);
        Put32(header.data(), uint32_t(sector + (inRange ? chunk : 0)));
        PutMarker(header, 4, "GURE");
        Put64(header.data() + 16, position);
        // Counted from byte 16 of the segment, this is where the data begins: right after the
        // header's sector, where `ReadSegment` puts it.
        Put32(header.data() + 24, uint32_t(sector - 16));
        Put32(header.data() + 28, uint32_t(std::min(chunk, size - position)));
        Put32(header.data() + 32, uint32_t(std::min(chunk, size - position)));
        header[38] = header[39] = unitBits;
        header[40] = Log2(cluster);
        header[41] = 1;
        std::vector<uint32_t> blocks;
        if (!unit) {
            blocks.push_back(inRange ? uint32_t(chunk) : 0);
        } else {
            // One entry per unit, zero in a hole. A chunk of 40960 with 16384-byte units lists
            // 16384, 16384 and, from the next line, 8192.
            for (uint64_t k = 0; k < chunk / unit; ++k) blocks.push_back(inRange ? uint32_t(unit) : 0);
            if (chunk % unit) blocks.push_back(inRange ? uint32_t(chunk % unit) : 0);
        }
        Put16(header.data() + 42, uint16_t(blocks.size()));
        for (size_t k = 0; k < blocks.size() && 44 + 4 * k + 4 <= sector; ++k) Put32(header.data() + 44 + 4 * k, blocks[k]);
        pieces_.push_back(std::move(piece));
        position += chunk;
    }
}

// Copies the prepared header and puts the data right behind it. `out` must hold the `chunkSize`
// that `Select` published for this segment, which is the count returned.
uint32_t NTFSBackupObject::ReadSegment(Piece& piece, uint8_t* out) {
    const uint32_t sector = uint32_t(piece.bytes.size());
    std::memcpy(out, piece.bytes.data(), sector);
    if (!piece.data) return sector;
    // The sectors as stored: still encrypted, the last one's slack kept.
    auto* data = dynamic_cast<NonresAttribute*>(file_.Record().FindAttribute(kAttrData, 0, piece.stream));
    // The cast gives null both when the stream is not found and when its reader is not a
    // non-resident one.
    if (!data) RaiseFileError(WZT_SITE(8), Common::kErrorCorrupted);
    data->ReadStored(piece.start, uint32_t(piece.length), out + sector);
    return sector + uint32_t(piece.length);
}

// Queues one stream as a header piece followed by its data pieces. An empty stream asks for no
// ranges and ends up as a header of size 0 alone.
void NTFSBackupObject::AddStream(const std::u16string& attributeName) {
    Attribute* data = file_.Record().FindAttribute(kAttrData, 0, attributeName);
    if (!data) RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
    const uint64_t size = data->GetSize();
    std::map<uint64_t, uint64_t> ranges;
    if (size) data->GetDataRanges(0, size, ranges);
    // Sparse means anything but a single range covering exactly 0 to `size`; a stream that is one
    // big hole has no ranges and counts too.
    const bool sparse = size && (ranges.size() != 1 || ranges.begin()->first != 0 || ranges.begin()->second != size);
    const std::u16string name = attributeName.empty() ? std::u16string() : u":" + attributeName + u":$DATA";
    Piece header;
    header.kind = kRecordWinStreams;
    // A sparse stream's header states size 0, because its contents follow as block streams with
    // sizes of their own.
    header.bytes = StreamHeader(name.empty() ? WinStream::kData : WinStream::kNamedData, sparse ? WinStream::kSparse : 0, sparse ? 0 : size,
                                name);
    pieces_.push_back(std::move(header));
    // A stream that ends in a hole ends with an empty block at its size.
    if (sparse && (ranges.empty() || ranges.rbegin()->first + ranges.rbegin()->second < size)) ranges[size] = 0;
    for (const auto& [start, length] : ranges) {
        if (sparse) {
            Piece block;
            block.kind = kRecordWinStreams;
            // The size includes the 8-byte offset stored ahead of the data: a range of 4096 bytes
            // at 65536 states 4104, then the offset 65536, then the data.
            block.bytes = StreamHeader(WinStream::kSparseBlock, WinStream::kSparse, length + 8, name);
            block.bytes.resize(block.bytes.size() + 8);
            Put64(block.bytes.data() + block.bytes.size() - 8, start);
            pieces_.push_back(std::move(block));
        }
        Piece bytes;
        bytes.kind = kRecordWinStreams;
        bytes.data = true;
        bytes.stream = attributeName;
        bytes.start = start;
        bytes.length = length;
        pieces_.push_back(std::move(bytes));
    }
}

// Publishes `recordType`, `chunkSize` and `alignment` for the front piece, so it must run after
// every change to the queue. Type 0 marks the end, and the other two fields then keep their old
// values.
void NTFSBackupObject::Select() {
    // Removes finished data pieces, including the zero-length one behind a closing empty block, so
    // `Read` is not offered an empty chunk. Headers and segments are popped by `Read` itself.
    while (!pieces_.empty() && pieces_.front().data && !pieces_.front().segment &&
           pieces_.front().done >= pieces_.front().length)
        pieces_.pop_front();
    if (pieces_.empty()) {
        recordType = 0;
        return;
    }
    const Piece& piece = pieces_.front();
    recordType = piece.kind;
    if (piece.segment) {
        chunkSize = uint32_t(piece.bytes.size() + (piece.data ? piece.length : 0));
        alignment = driver_.SectorSize();
        return;
    }
    if (!piece.data) {
        chunkSize = uint32_t(piece.bytes.size());
        alignment = 1;
        return;
    }
    const uint32_t sector = driver_.SectorSize();
    const uint64_t rest = piece.length - piece.done;
    // Rounded up to whole sectors, so it can exceed what is left: 1000 remaining bytes with
    // 512-byte sectors publish 1024, while 200000 publish 65536.
    chunkSize = uint32_t(std::min<uint64_t>((rest + sector - 1) / sector * sector, kDataPiece));
    alignment = sector;
}

// Delivers the front piece, or the next part of it, and publishes what follows. The buffer must
// hold `chunkSize` bytes; the count returned can be smaller at the end of a range. Calling it once
// `recordType` is 0 raises.
uint32_t NTFSBackupObject::Read(void* buffer) {
    if (pieces_.empty()) RaiseFileError(WZT_SITE(4), Common::kErrorCorrupted);
    Piece& piece = pieces_.front();
    uint32_t count = 0;
    if (piece.segment) {
        count = ReadSegment(piece, static_cast<uint8_t*>(buffer));
        // `piece` refers to the front element, so it must not be used after the pop.
        pieces_.pop_front();
    } else if (!piece.data) {
        count = uint32_t(piece.bytes.size());
        std::memcpy(buffer, piece.bytes.data(), count);
        pieces_.pop_front();
    } else {
        count = uint32_t(std::min<uint64_t>(piece.length - piece.done, chunkSize));
        Attribute* data = file_.Record().FindAttribute(kAttrData, 0, piece.stream);
        // A short read raises before `done` advances, so the queue does not skip bytes that were
        // not delivered.
        if (!data || data->Read(piece.start + piece.done, count, buffer) != count)
            RaiseFileError(WZT_SITE(5), Common::kErrorReadFailed);
        piece.done += count;
    }
    Select();
    return count;
}

}  // namespace FsDriver::Ntfs
