// Backup records of one NTFS file or directory, in the Win32 backup stream
// format for everything but the attribute word and the times.
#define WZT_SOURCE_ID 0x00F5130B

#include "fsdriver/ntfs/ntfs_backup.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "fsdriver/ntfs/attribute.h"
#include "fsdriver/ntfs/mft.h"
#include "fsdriver/ntfs/ntfs_driver.h"
#include "fsdriver/ntfs/ntfs_format.h"

namespace FsDriver::Ntfs {

namespace {

constexpr uint32_t kAttrLoggedUtilityStream = 0x100;
constexpr uint32_t kDataPiece = 0x10000;
constexpr uint32_t kEncryptedAttribute = 0x4000;

// A Win32 stream header: id, attributes, size of what follows the name, the
// name's length in bytes and the name.
std::vector<uint8_t> StreamHeader(uint32_t id, uint32_t attributes, uint64_t size, const std::u16string& name) {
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
    if (!information || information->GetSize() < 48 || information->Read(0, 48, value) != 48)
        RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
    uint32_t attributes = Get32(value + 32);
    if (record.IsDirectory()) attributes = (attributes & ~0x10000000u) | 0x10;
    if (flags_ & kBackupReadDecrypted) attributes &= ~kEncryptedAttribute;
    if (record.Number() == kRecordRoot) attributes &= ~0x6u;
    Piece word;
    word.kind = kRecordAttributes;
    word.bytes.resize(4);
    Put32(word.bytes.data(), attributes);
    pieces_.push_back(std::move(word));

    Piece times;
    times.kind = kRecordFileTimes;
    times.bytes.resize(16);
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
        const std::vector<uint8_t> data = record.ReadValue(reparse->GetHeader(), 0x4000);
        Piece piece;
        piece.kind = kRecordWinStreams;
        piece.bytes = StreamHeader(WinStream::kReparse, 0, data.size(), std::u16string());
        piece.bytes.insert(piece.bytes.end(), data.begin(), data.end());
        pieces_.push_back(std::move(piece));
    }
    if (driver_.GetVersion() >= 0x0300) {
        Attribute* id = record.FindAttribute(kAttrObjectId);
        uint8_t ids[64] = {};
        const uint32_t got = id ? id->Read(0, uint32_t(std::min<uint64_t>(id->GetSize(), 64)), ids) : 0;
        if (got >= 16) {
            // A bare object id is completed as the system would report it:
            // born on this volume as itself, in no domain.
            const bool bare = got == 16 || std::all_of(ids + 16, ids + 64, [](uint8_t b) { return b == 0; });
            if (bare) {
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

void NTFSBackupObject::AddStreams() {
    BaseFileRecord& record = file_.Record();
    bool encrypted = false;
    for (const uint8_t* header : record.HeadersOfType(kAttrLoggedUtilityStream))
        if (AttributeName(header) == u"$EFS") encrypted = true;
    // The raw export of encrypted files is not made here.
    if (encrypted && !(flags_ & kBackupReadDecrypted)) RaiseFileError(WZT_SITE(2), Common::kErrorNotSupported);
    std::vector<std::u16string> names;
    for (const uint8_t* header : record.HeadersOfType(kAttrData)) {
        if (header[8] && Get64(header + 0x10) != 0) continue;   // a later extent
        const std::u16string name = AttributeName(header);
        if (name.empty() && (directory_ || (flags_ & kBackupNamedStreamsOnly))) continue;
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    for (const std::u16string& name : names) AddStream(name);
}

void NTFSBackupObject::AddStream(const std::u16string& attributeName) {
    Attribute* data = file_.Record().FindAttribute(kAttrData, 0, attributeName);
    if (!data) RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
    const uint64_t size = data->GetSize();
    std::map<uint64_t, uint64_t> ranges;
    if (size) data->GetDataRanges(0, size, ranges);
    const bool sparse = size && (ranges.size() != 1 || ranges.begin()->first != 0 || ranges.begin()->second != size);
    const std::u16string name = attributeName.empty() ? std::u16string() : u":" + attributeName + u":$DATA";
    Piece header;
    header.kind = kRecordWinStreams;
    header.bytes = StreamHeader(name.empty() ? WinStream::kData : WinStream::kNamedData, sparse ? WinStream::kSparse : 0, sparse ? 0 : size,
                                name);
    pieces_.push_back(std::move(header));
    // A stream that ends in a hole ends with an empty block at its size.
    if (sparse && (ranges.empty() || ranges.rbegin()->first + ranges.rbegin()->second < size)) ranges[size] = 0;
    for (const auto& [start, length] : ranges) {
        if (sparse) {
            Piece block;
            block.kind = kRecordWinStreams;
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

void NTFSBackupObject::Select() {
    while (!pieces_.empty() && pieces_.front().data && pieces_.front().done >= pieces_.front().length) pieces_.pop_front();
    if (pieces_.empty()) {
        recordType = 0;
        return;
    }
    const Piece& piece = pieces_.front();
    recordType = piece.kind;
    if (!piece.data) {
        chunkSize = uint32_t(piece.bytes.size());
        alignment = 1;
        return;
    }
    const uint32_t sector = driver_.SectorSize();
    const uint64_t rest = piece.length - piece.done;
    chunkSize = uint32_t(std::min<uint64_t>((rest + sector - 1) / sector * sector, kDataPiece));
    alignment = sector;
}

uint32_t NTFSBackupObject::Read(void* buffer) {
    if (pieces_.empty()) RaiseFileError(WZT_SITE(4), Common::kErrorCorrupted);
    Piece& piece = pieces_.front();
    uint32_t count = 0;
    if (!piece.data) {
        count = uint32_t(piece.bytes.size());
        std::memcpy(buffer, piece.bytes.data(), count);
        pieces_.pop_front();
    } else {
        count = uint32_t(std::min<uint64_t>(piece.length - piece.done, chunkSize));
        Attribute* data = file_.Record().FindAttribute(kAttrData, 0, piece.stream);
        if (!data || data->Read(piece.start + piece.done, count, buffer) != count)
            RaiseFileError(WZT_SITE(5), Common::kErrorReadFailed);
        piece.done += count;
    }
    Select();
    return count;
}

}  // namespace FsDriver::Ntfs
