// Decodes the packed length and offset pairs of a non-resident attribute into cluster runs, and
// packs runs back into that form. Reader and encoder both keep the cluster number of the last real
// run, because each stored offset is relative to it; holes carry kNone32 and leave it alone. The
// counting reader also works out, as runs pass through it, how many blocks the data takes at eight
// block sizes. StoredRunlist holds a whole list for random access: fill it with Add in VCN order,
// then call StartSorting, after which ReverseLookup works and Add is refused.
#define WZT_SOURCE_ID 0x00F70404
// Mapping pairs: the sequential decoder, the counting decoder, the encoder
// within a byte limit and the whole run list with its lookups.
#include <algorithm>
#include <numeric>

#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_records.h"

namespace resizer {

using namespace ntfs;

// ---- RunlistReader ----

RunlistReader::RunlistReader(NTFSProcessor* processor, const uint8_t* attribute) : clusters_(processor->blockCount) {
    if (!IsNonResident(attribute)) RESIZER_INTERNAL(2, "only non-resident attribute has runlist");
    const NonResidentAttr header = HeaderAt<NonResidentAttr>(attribute);
    position_ = attribute + header.pairsOffset;
    left_ = header.header.length - header.pairsOffset;   // at least 1: the header check
}

// The low half of the header byte gives the size of the length, the high half that of the offset.
// With lcn_ at 0, the bytes 11 05 14 11 03 F6 00 yield 5 clusters at 20, then 3 at 10, since F6 is
// -10.
bool RunlistReader::Next(uint32_t& lcn, uint32_t& length) {
    const uint8_t h = *position_;
    if (h == 0) return false;
    const uint32_t lengthBytes = h & 15, offsetBytes = h >> 4;
    const uint32_t pairSize = lengthBytes + offsetBytes + 1;
    // Keeps left_ at 1 or more after each pair, so reading the next header byte stays inside the
    // attribute.
    if (pairSize >= left_) ThrowRunlistCorrupted();   // the terminator must follow
    if (lengthBytes < 1 || lengthBytes > 8) ThrowRunlistCorrupted();
    // The length is signed: a single byte 80 reads as -128 and is refused, so 128 clusters need
    // the two bytes 80 00.
    const int64_t count = ReadSignedLE(position_ + 1, lengthBytes);
    if (count < 1 || count > int64_t(0xFFFFFFFF)) ThrowRunlistCorrupted();
    length = uint32_t(count);
    if (offsetBytes == 0) {
        lcn = kNone32;
    } else {
        if (offsetBytes > 8) ThrowRunlistCorrupted();
        // Added as unsigned so that a corrupt offset wraps instead of overflowing a signed value;
        // the range check below then judges the result.
        lcn_ = int64_t(uint64_t(lcn_) + uint64_t(ReadSignedLE(position_ + 1 + lengthBytes, offsetBytes)));
        if (lcn_ == -1) {
            lcn = kNone32;
        } else {
            // The start is checked before the subtraction, which therefore cannot wrap.
            if (lcn_ < 0 || uint64_t(lcn_) >= clusters_ || length > clusters_ - uint64_t(lcn_)) ThrowRunlistCorrupted();
            lcn = uint32_t(lcn_);
        }
    }
    position_ += pairSize;
    left_ -= pairSize;
    return true;
}

// ---- CountingRunlist ----

CountingRunlist::CountingRunlist(NTFSProcessor* processor, const uint8_t* attribute)
    : RunlistReader(processor, attribute), nextVcn_(LowestVcn(attribute)) {}

// Index i stands for blocks of 2^i clusters; starts round down and ends round up. Runs of 3 and 2
// clusters from VCN 0 add 3+2 at i=0, 2+1 at i=1 and 1+1 at i=2. Holes advance nextVcn_ but add
// nothing.
bool CountingRunlist::Next(uint32_t& lcn, uint32_t& length) {
    if (!RunlistReader::Next(lcn, length)) return false;
    const uint64_t start = nextVcn_;
    nextVcn_ += length;
    if (lcn != kNone32) {
        uint64_t p = start, e = start + length, a = lastEnd_;
        for (uint32_t i = 0; i < 8; ++i) {
            // Taking the later of a and p avoids counting a block twice when the previous run
            // already reached into it.
            counts_[i] += uint32_t(e - std::max(a, p));
            p /= 2;
            e = (e + 1) / 2;
            a = (a + 1) / 2;
        }
        lastEnd_ = start + length;
    }
    return true;
}

// The counts cover the runs read so far, so Next must have returned false before they are totals.
uint32_t CountingRunlist::ReqBlocks(uint32_t i) const {
    if (i >= 8) RESIZER_INTERNAL(3, "invalid index CountingRunlist::ReqBlocks");
    return counts_[i];
}

// ---- RunlistEncoder ----

void RunlistEncoder::Reset() {
    // An empty list is already valid: a lone terminator, for which Flush returns 1.
    buffer_.Reserve(0, 1);
    buffer_.Data()[0] = 0;
    encoded_ = 0;
    pendingLcn_ = kNone32;
    pendingLength_ = 0;
    previousLcn_ = 0;
}

// Holds the newest run back so that an adjoining one can grow it: 5 clusters at 100 followed by 3
// at 105 become one run of 8. Consecutive holes join in the same way.
void RunlistEncoder::Add(uint32_t lcn, uint32_t count) {
    if (count == 0) RESIZER_INTERNAL(4, "attempt to add empty run");
    if (pendingLength_) {
        const uint32_t end = pendingLcn_ == kNone32 ? kNone32 : pendingLcn_ + pendingLength_;
        if (lcn == end && uint64_t(pendingLength_) + count <= 0xFFFFFFFFu) {
            pendingLength_ += count;
            return;
        }
        // Flush counts the terminator; dropping it makes the next pair overwrite that byte.
        encoded_ = Flush() - 1;
        if (pendingLcn_ != kNone32) previousLcn_ = pendingLcn_;
    }
    pendingLcn_ = lcn;
    pendingLength_ = count;
}

// Leaves encoded_ and the pending run unchanged, so it can be repeated and Add may still extend
// the run. With encoded_ at 10 and a 3-byte pair it returns 14.
uint32_t RunlistEncoder::Flush() {
    if (!pendingLength_) return encoded_ + 1;
    uint8_t lengthBytes[8], offsetBytes[8];
    const uint32_t lengthSize = EncodeSignedLE(lengthBytes, uint64_t(pendingLength_));
    uint32_t offsetSize = 0;
    if (pendingLcn_ != kNone32) offsetSize = EncodeSignedLE(offsetBytes, uint64_t(int64_t(pendingLcn_) - previousLcn_));
    const uint32_t pairSize = 1 + lengthSize + offsetSize;
    // Thrown before the buffer is touched; the extra byte is the terminator.
    if (pairSize + 1 > limit_ - encoded_)
        RESIZER_THROW_KIND(NTFSProcessor::FullCopyingRequired, 5, kErrResizeImpossible, "Resize impossible");
    buffer_.Reserve(encoded_ + 1, encoded_ + pairSize + 1);
    uint8_t* out = buffer_.Data() + encoded_;
    out[0] = uint8_t(offsetSize << 4 | lengthSize);
    std::memcpy(out + 1, lengthBytes, lengthSize);
    std::memcpy(out + 1 + lengthSize, offsetBytes, offsetSize);
    out[pairSize] = 0;
    return encoded_ + pairSize + 1;
}

// ---- StoredRunlist ----

StoredRunlist::StoredRunlist() { Clear(); }

void StoredRunlist::Clear() {
    // The list has one entry more than count_: the last is a sentinel whose vcn is the end of the
    // list.
    entries_.assign(1, Entry{0, kNone32});
    entries_.reserve(2);
    sorted_.clear();
    sorting_ = false;
    count_ = 0;
}

void StoredRunlist::Add(uint32_t vcn, uint32_t lcn, uint32_t count) {
    if (vcn != entries_[count_].vcn || count == 0 || sorting_) RESIZER_INTERNAL(6, "invalid call of StoredRunlist::Add");
    // A list longer than 32 bits of clusters cannot be addressed.
    if (uint64_t(vcn) + count > 0xFFFFFFFFu) ThrowRunlistCorrupted();
    const bool extends = count_ && lcn != kNone32 && entries_[count_ - 1].lcn != kNone32 &&
                         lcn == entries_[count_ - 1].lcn + (vcn - entries_[count_ - 1].vcn);
    if (!extends) {
        // The old sentinel slot becomes the run, and a new sentinel is pushed behind it.
        entries_[count_] = Entry{vcn, lcn};
        entries_.push_back(Entry{vcn, kNone32});
        ++count_;
    }
    entries_[count_].vcn = vcn + count;
}

// A hole and the end both return kNone32; left tells them apart, being 0 only at or past the end.
// In a run from VCN 0 to 5 at 50, VCN 4 gives 54 with 2 left.
uint32_t StoredRunlist::Lookup(uint32_t vcn, uint32_t& left) const {
    uint32_t low = 0, high = count_;
    while (low < high) {
        const uint32_t middle = (low + high + 1) / 2;
        if (entries_[middle].vcn <= vcn) low = middle;
        else high = middle - 1;
    }
    if (low == count_) {
        left = 0;
        return kNone32;
    }
    left = entries_[low + 1].vcn - vcn;
    if (entries_[low].lcn == kNone32) return kNone32;
    return entries_[low].lcn + (vcn - entries_[low].vcn);
}

void StoredRunlist::StartSorting() {
    if (sorting_) RESIZER_INTERNAL(7, "runlist is already sorting");
    sorted_.resize(count_);
    std::iota(sorted_.begin(), sorted_.end(), 0u);
    std::stable_sort(sorted_.begin(), sorted_.end(),
                     [&](uint32_t a, uint32_t b) { return entries_[a].lcn < entries_[b].lcn; });
    sorting_ = true;
}

// Finds the last run starting at or before lcn, then checks that it reaches that far. With VCN 0-5
// at 50 and 6-8 at 20, cluster 21 gives 7, while 23 computes 9, the list's end, and gives kNone32.
uint32_t StoredRunlist::ReverseLookup(uint32_t lcn) const {
    if (!sorting_) RESIZER_INTERNAL(8, "runlist is not sorting yet");
    if (count_ == 0 || lcn < entries_[sorted_[0]].lcn) return kNone32;
    uint32_t low = 0, high = count_ - 1;
    while (low < high) {
        const uint32_t middle = (low + high + 1) / 2;
        if (entries_[sorted_[middle]].lcn <= lcn) low = middle;
        else high = middle - 1;
    }
    const uint32_t run = sorted_[low];
    if (entries_[run].lcn == kNone32) return kNone32;
    const uint64_t vcn = uint64_t(entries_[run].vcn) + (lcn - entries_[run].lcn);
    return vcn < entries_[run + 1].vcn ? uint32_t(vcn) : kNone32;
}

void StoredRunlist::MarkInBitmap(Bitmap& bitmap, uint32_t factor) const {
    for (uint32_t i = 0; i < count_; ++i) {
        if (entries_[i].lcn == kNone32) continue;
        const uint64_t from = uint64_t(entries_[i].lcn) * factor;
        const uint64_t to = std::min<uint64_t>((uint64_t(entries_[i].lcn) + RunLength(i)) * factor, bitmap.Bits());
        if (from >= to) continue;
        // Bits already set mean that two runs overlap, in this list or in one marked earlier.
        if (CountBits(bitmap.Data(), uint32_t(from), uint32_t(to))) ThrowRunlistCorrupted();
        bitmap.SetRange(uint32_t(from), uint32_t(to), true);
    }
}

}  // namespace resizer
