/*
 * Turns a record's raw blocks into typed fields and back. Unpack takes kind, version and flags
 * from the record header, then runs Walk with a reading BodyCoder. Pack calls CountFragments,
 * which raises version and flags to suit the fields and measures the body with the same Walk, and
 * then walks once more to write. A record that Walk does not know is marked opaque, and Pack
 * leaves its blocks as they are.
 */
#include "fdisk/ldm/ldm_record.h"

#include <algorithm>
#include <cstring>

#include "fdisk/ldm/ldm_layout.h"
#include "fdisk/ldm/ldm_log.h"

namespace Fdisk {

namespace {

constexpr uint32_t kRecordBlock = LdmRecord::kBlockBytes;
// Must equal sizeof(LdmLayout::VblkHeader), or body bytes would land in the block headers.
constexpr uint32_t kBlockHeaderBytes = 16;

// Reads, writes or only measures a record body, moving over the block
// headers.  One field list (LdmRecord::Walk) drives all three, so that the
// size counted is the size written and read back.
class BodyCoder {
public:
    enum Mode { kRead, kWrite, kMeasure };

    // `blocks` may be null only with kMeasure, the one mode in which Raw does not touch it. The
    // coder neither owns nor resizes the vector, so a writer must size it first.
    BodyCoder(Mode mode, std::vector<uint8_t>* blocks) : mode_(mode), blocks_(blocks) {}

    bool Reading() const { return mode_ == kRead; }
    bool Damaged() const { return damaged_; }
    uint32_t Position() const { return position_; }

    void Bytes(uint8_t* data, size_t count) {
        // Writing and measuring get the same byte back from Raw while the cursor is inside the
        // blocks, so one loop serves all three modes.
        for (size_t i = 0; i < count; ++i) data[i] = Raw(data[i]);
    }
    template <class T>
    void Number(T& value, int width) {
        if (Reading()) {
            uint64_t v = 0;
            for (int i = 0; i < width; ++i) v = (v << 8) | Raw(0);
            value = T(v);
        } else {
            const uint64_t v = value;
            // Most significant byte first. The test on i avoids shifting a 64-bit value by 64 bits
            // or more, which is undefined; such leading bytes are written as 0.
            for (int i = width - 1; i >= 0; --i) Raw(uint8_t(i >= 8 ? 0 : (v >> (8 * i)) & 0xFF));
        }
    }
    template <class T>
    void VarNumber(T& value) {
        if (Reading()) {
            const uint8_t length = Raw(0);
            // The length byte counts the value bytes that follow, and more than 8 cannot fit in 64
            // bits. The value then keeps what it held, and Damaged tells the caller.
            if (length > 8) {
                damaged_ = true;
                return;
            }
            uint64_t v = 0;
            for (uint8_t i = 0; i < length; ++i) v = (v << 8) | Raw(0);
            value = T(v);
        } else {
            const std::vector<uint8_t> bytes = LdmEncodeVarNumber(uint64_t(value));
            for (uint8_t b : bytes) Raw(b);
        }
    }
    // A text of at most capacity - 1 characters kept.
    void Text(std::string& text, size_t capacity) {
        if (Reading()) {
            const uint8_t length = Raw(0);
            std::string kept;
            for (uint32_t i = 0; i < length; ++i) {
                const char c = char(Raw(0));
                // Characters beyond the capacity are still consumed, so that the cursor ends up on
                // the next field. With capacity 32, a stored length of 40 keeps 31 characters and
                // moves past all 40.
                if (kept.size() + 1 < capacity) kept.push_back(c);
            }
            // Texts are NUL-terminated in memory: a NUL inside ends them.
            text = kept.substr(0, std::min(kept.size(), std::strlen(kept.c_str())));
        } else {
            // The length must fit the one byte stored before the text; a longer text is cut here,
            // in the measuring pass as in the writing pass.
            const size_t length = std::min(text.size(), capacity - 1) & 0xFF;
            Raw(uint8_t(length));
            for (size_t i = 0; i < length; ++i) Raw(uint8_t(text[i]));
        }
    }

private:
    // One byte at the cursor: read (or `value` written), then advance over
    // a block header when the next block begins.
    uint8_t Raw(uint8_t value) {
        uint8_t result = value;
        if (mode_ != kMeasure) {
            if (position_ < blocks_->size()) {
                if (mode_ == kRead) result = (*blocks_)[position_];
                else (*blocks_)[position_] = value;
            } else {
                // Running past the last block is remembered instead of stopping the walk. Later
                // reads give 0, so lengths read there are 0 too, and Unpack checks the flag once
                // at the end.
                damaged_ = true;
                result = 0;
            }
        }
        ++position_;
        // With 128-byte blocks, the byte at 127 moves the cursor to 128, which lies in the next
        // block's header, so it goes on to 144. The cursor therefore never rests on a header.
        if (position_ % kRecordBlock < kBlockHeaderBytes) position_ += kBlockHeaderBytes;
        return result;
    }

    Mode mode_;
    std::vector<uint8_t>* blocks_;
    // Offset in the whole block buffer, not in the body: it starts at 24, after the 16-byte block
    // header and the 8-byte record header.
    uint32_t position_ = LdmLayout::kBodyOffset;
    bool damaged_ = false;
};

bool AnyNonZero(const std::array<uint8_t, 16>& bytes) {
    return std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
}

}  // namespace

// Gives a count byte followed by that many value bytes, most significant first and without leading
// zeros: 0x1234 becomes 02 12 34, and 0 becomes the single byte 00.
std::vector<uint8_t> LdmEncodeVarNumber(uint64_t value) {
    uint8_t length = 0;
    for (uint64_t v = value; v; v >>= 8) ++length;
    // The braces make one element holding the length; parentheses would make that many zero bytes.
    std::vector<uint8_t> out{length};
    for (int i = length - 1; i >= 0; --i) out.push_back(uint8_t((value >> (8 * i)) & 0xFF));
    return out;
}

// The fields of each kind and version in their stored order; false when
// the kind or version is not one this reader knows.
template <class Coder>
bool LdmRecord::Walk(Coder& c) {
    // These two come first in every kind, so a record of an unknown kind or version still gets its
    // rid and name.
    c.VarNumber(rid);
    c.Text(name, 32);
    switch (kind) {
    case kLdmRecordVolume: {
        if (version < 3 || version > 5) return false;
        if (c.Reading()) LdmLog("  Unpack Volume");
        LdmVolumeFields& v = volume;
        c.Text(v.volType, 32);
        c.Text(v.comment, 17);
        c.Bytes(v.volState.data(), v.volState.size());
        c.Number(v.volTypeCode, 1);
        c.VarNumber(v.volNum);
        c.Number(v.volFlags, 4);
        c.VarNumber(v.numChild);
        c.Number(v.logComId, 8);
        c.Number(v.id, 8);
        c.VarNumber(v.volSize);
        c.VarNumber(v.drlSize);
        if (version >= 4) c.Number(v.partType, 4);
        if (version >= 5) c.Bytes(v.guid.data(), v.guid.size());
        // The optional fields follow in this order, which is not the order of their flag bits. A
        // field whose bit is clear is not touched and keeps the value it had in memory.
        if (flags & 0x08) c.VarNumber(v.prefer);
        if (flags & 0x20) c.VarNumber(v.logRid);
        if (flags & 0x40) c.VarNumber(v.subVolSize);
        if (flags & 0x80) c.VarNumber(v.checkpoint);
        if (flags & 0x10) c.Number(v.recoverSeq, 4);
        if (flags & 0x02) c.Text(v.ntMountName, 255);
        if (flags & 0x01) c.Bytes(v.tail.data(), v.tail.size());
        return true;
    }
    case kLdmRecordPlex: {
        if (version != 3) return false;
        if (c.Reading()) LdmLog("  Unpack Plex");
        LdmPlexFields& p = plex;
        c.Text(p.plexState, 15);
        c.Number(p.layout, 1);
        c.Number(p.plexFlags, 4);
        c.VarNumber(p.numChild);
        c.Number(p.logComId, 8);
        c.Number(p.unknown, 8);
        c.VarNumber(p.parent);
        c.VarNumber(p.logPart);
        // One bit covers both numbers, so they are stored together even when one of them is 0.
        if (flags & 0x10) {
            c.VarNumber(p.stripeSize);
            c.VarNumber(p.numColumns);
        }
        if (flags & 0x20) c.VarNumber(p.snapId);
        if (flags & 0x40) c.Bytes(p.tail.data(), p.tail.size());
        if (flags & 0x80) c.VarNumber(p.dcoPlex);
        return true;
    }
    case kLdmRecordSubdisk: {
        if (version != 3) return false;
        LdmSubdiskFields& s = subdisk;
        const bool log = c.Reading();
        if (log) LdmLog("  Unpack Subdisk");
        c.Number(s.flags, 4);
        if (log) LdmLog("    Unpack: sd flags       = %x", s.flags);
        c.Number(s.logComId, 8);
        if (log) LdmLog("    Unpack: log commit id  = %x", uint32_t(s.logComId));
        c.Number(s.start, 8);
        if (log) LdmLog("    Unpack: subdisk start  = %x", uint32_t(s.start));
        c.Number(s.volumeOffset, 8);
        if (log) LdmLog("    Unpack: volume offset  = %x", uint32_t(s.volumeOffset));
        c.VarNumber(s.size);
        if (log) LdmLog("    Unpack: size           = %x", uint32_t(s.size));
        c.VarNumber(s.plexRid);
        if (log) LdmLog("    Unpack: parent RID     = %x", uint32_t(s.plexRid));
        c.VarNumber(s.diskRid);
        if (log) LdmLog("    Unpack: disk   RID     = %x", uint32_t(s.diskRid));
        if (flags & 0x08) {
            c.VarNumber(s.plexIndex);
            if (log) LdmLog("    Unpack:   plex index    = %x", s.plexIndex);
        } else if (log) {
            // Nothing was read here: the line shows the value the field already held.
            LdmLog("    NoUnpack: plex index    = %x", s.plexIndex);
        }
        if (flags & 0x10) c.Number(s.deatach, 8);
        if (flags & 0x20) c.Number(s.detach, 8);
        if (flags & 0x40) c.VarNumber(s.minor);
        if (flags & 0x02) c.VarNumber(s.hiddenSectors);
        if (flags & 0x80) {
            c.VarNumber(s.origRid);
            c.Number(s.origParent, 8);
        }
        return true;
    }
    case kLdmRecordDisk:
    case kLdmRecordDiskGroup: {
        if (version != 3 && version != 4) return false;
        const bool isDisk = kind == kLdmRecordDisk;
        if (c.Reading()) LdmLog(isDisk ? "  Unpack Disk" : "  Unpack Dg");
        std::string& guidText = isDisk ? disk.diskGuid : group.groupGuid;
        std::array<uint8_t, 16>& bin1 = isDisk ? disk.binGuid1 : group.binGuid1;
        std::array<uint8_t, 16>& bin2 = isDisk ? disk.binGuid2 : group.binGuid2;
        if (version == 3) {
            c.Text(guidText, 64);
        } else {
            // CountFragments walks the fields as well, so one Pack logs this line twice.
            if (!c.Reading()) LdmLog("Version 4 structure pack");
            c.Bytes(bin1.data(), bin1.size());
            c.Bytes(bin2.data(), bin2.size());
            if (c.Reading()) {
                LdmLog("Version 4 structure unpack");
                // Version 4 stores no text. The string is derived from the first binary GUID on
                // reading, and a change made to the string alone is not written back.
                guidText = LdmLayout::GuidText(bin1.data());
            }
        }
        if (isDisk) {
            c.Text(disk.altName, 255);
            c.Number(disk.flags, 4);
            c.Number(disk.logId, 8);
        } else {
            c.Number(group.flags, 4);
            c.Number(group.logId, 8);
            if (flags & 0x08) {
                c.VarNumber(group.copies1);
                c.VarNumber(group.copies2);
            }
            // Both stored as four bytes, in either direction.
            if (flags & 0x20) c.Number(group.version, 4);
            if (flags & 0x01) c.Number(group.baseMinor, 4);
        }
        return true;
    }
    default:
        return false;
    }
}

LdmUnpackResult LdmRecord::Unpack() {
    LdmLog("  Unpack Record");
    // The header bytes up to 0x17 are read directly below, so at least one whole block must be
    // there.
    if (blocks_.size() < kRecordBlock) return LdmUnpackResult::kDamaged;
    flags = blocks_[0x12];
    // One byte holds both: 0x51 is kind 1, version 5.
    kind = blocks_[0x13] & 0x0F;
    version = blocks_[0x13] >> 4;
    bodyLength = uint32_t(blocks_[0x14]) << 24 | uint32_t(blocks_[0x15]) << 16 | uint32_t(blocks_[0x16]) << 8 |
                 blocks_[0x17];
    LdmLog("  Record type = %d", kind);
    BodyCoder coder(BodyCoder::kRead, &blocks_);
    const bool known = Walk(coder);
    // Damage outranks an unknown kind. The fields may be partly overwritten by now, and opaque_
    // keeps its earlier value.
    if (coder.Damaged()) return LdmUnpackResult::kDamaged;
    opaque_ = !known;
    return known ? LdmUnpackResult::kAccepted : LdmUnpackResult::kUnknown;
}

// Despite returning a count, this changes the record: it must settle version and flags before
// measuring, since both decide which fields Walk visits. Flag bits are only added and the version
// only raised, so an optional field that was present when read stays stored even after it becomes
// 0.
uint32_t LdmRecord::CountFragments() {
    if (opaque_) return BlockCount();
    switch (kind) {
    case kLdmRecordVolume:
        if (volume.partType) version = std::max<uint8_t>(version, 4);
        // A GUID needs version 5, and Walk then stores partType as well, even when it is 0.
        if (AnyNonZero(volume.guid)) version = std::max<uint8_t>(version, 5);
        if (volume.prefer) flags |= 0x08;
        if (volume.logRid) flags |= 0x20;
        if (volume.subVolSize) flags |= 0x40;
        if (volume.checkpoint) flags |= 0x80;
        if (volume.recoverSeq) flags |= 0x10;
        if (!volume.ntMountName.empty()) flags |= 0x02;
        if (AnyNonZero(volume.tail)) flags |= 0x01;
        break;
    case kLdmRecordPlex:
        if (plex.stripeSize || plex.numColumns) flags |= 0x10;
        if (plex.snapId) flags |= 0x20;
        if (AnyNonZero(plex.tail)) flags |= 0x40;
        if (plex.dcoPlex) flags |= 0x80;
        break;
    case kLdmRecordSubdisk:
        if (subdisk.plexIndex) flags |= 0x08;
        if (subdisk.deatach) flags |= 0x10;
        if (subdisk.detach) flags |= 0x20;
        if (subdisk.minor) flags |= 0x40;
        if (subdisk.hiddenSectors) flags |= 0x02;
        if (subdisk.origRid || subdisk.origParent) flags |= 0x80;
        break;
    case kLdmRecordDiskGroup:
        if (group.copies1 || group.copies2) flags |= 0x08;
        if (group.version) flags |= 0x20;
        if (group.baseMinor) flags |= 0x01;
        break;
    default:
        // Disk records come here: Walk has no optional fields for them, so their flags stay as
        // they are.
        break;
    }
    BodyCoder coder(BodyCoder::kMeasure, nullptr);
    Walk(coder);
    const uint32_t end = coder.Position();
    // Rounds the end position up to whole blocks. With 128-byte blocks, an end of 100 gives 226 /
    // 128 = 1, and an end of 200 gives 326 / 128 = 2.
    return (end - 1 + kRecordBlock - 1) / kRecordBlock;
}

void LdmRecord::Pack() {
    if (opaque_) return;
    const uint32_t count = CountFragments();
    // A changed count also zeroes the block headers, which Pack does not fill in. With an
    // unchanged count the old headers stay, and so do old bytes after the end of the new body.
    if (BlockCount() != count) blocks_.assign(size_t(count) * kRecordBlock, 0);
    BodyCoder coder(BodyCoder::kWrite, &blocks_);
    Walk(coder);
    const uint32_t end = coder.Position();
    // Takes the block headers passed on the way and the first 24 bytes off the end position. An
    // end of 200 gives 200 - 16 - 24 = 160: 104 bytes in the first block and 56 in the second.
    bodyLength = end - kBlockHeaderBytes * (end / kRecordBlock) - LdmLayout::kBodyOffset;
    // Status 0 marks the record as live.
    blocks_[0x10] = 0;
    blocks_[0x11] = 0;
    blocks_[0x12] = flags;
    blocks_[0x13] = uint8_t(version << 4 | (kind & 0x0F));
    for (int i = 0; i < 4; ++i) blocks_[0x14 + i] = uint8_t(bodyLength >> (24 - 8 * i));
}

// Reads the decimal digits after the first dash as one number and skips other characters:
// "Volume1-02" gives 2. The result is also 0 for a record that is not a plex, a name without a
// dash, or no digits after it.
uint32_t LdmRecord::GetPlexIndexFromName() const {
    if (kind != kLdmRecordPlex) return 0;
    const size_t dash = name.find('-');
    if (dash == std::string::npos) return 0;
    uint32_t index = 0;
    for (size_t i = dash + 1; i < name.size(); ++i)
        if (name[i] >= '0' && name[i] <= '9') index = index * 10 + uint32_t(name[i] - '0');
    return index;
}

// Each kind keeps its commit id in its own field group, so the kind selects it; an unknown kind
// gives 0.
uint64_t LdmRecord::CommitId() const {
    switch (kind) {
    case kLdmRecordVolume: return volume.logComId;
    case kLdmRecordPlex: return plex.logComId;
    case kLdmRecordSubdisk: return subdisk.logComId;
    case kLdmRecordDisk: return disk.logId;
    case kLdmRecordDiskGroup: return group.logId;
    default: return 0;
    }
}

}  // namespace Fdisk
