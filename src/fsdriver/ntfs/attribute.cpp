// Attribute readers: resident values, run lists, plain, sparse and LZNT1
// compressed streams, and the raw side of encrypted streams.
#define WZT_SOURCE_ID 0x00F51302

#include "fsdriver/ntfs/attribute.h"

#include <algorithm>
#include <cstring>

#include "fsdriver/ntfs/efs.h"
#include "fsdriver/ntfs/mft.h"
#include "fsdriver/ntfs/ntfs_driver.h"
#include "fsdriver/ntfs/ntfs_format.h"

namespace FsDriver::Ntfs {

namespace {

// A little-endian signed number of `size` bytes (1 to 8).
int64_t SignedField(const uint8_t* p, uint32_t size) {
    // Bytes are gathered lowest first into an unsigned value; the sign is added afterwards.
    uint64_t value = 0;
    for (uint32_t i = 0; i < size; ++i) value |= uint64_t(p[i]) << (8 * i);
    // Copies the top bit of the last byte into the bytes above it: the single byte F0 becomes -16.
    // Eight bytes already fill the word, and shifting by 64 would be undefined.
    if (size < 8 && (p[size - 1] & 0x80)) value |= ~uint64_t(0) << (8 * size);
    return int64_t(value);
}

// Picks the shortest field that SignedField reads back unchanged. Inverting a negative value lets
// -128 count as 127 and fit one byte, while +128 needs two, since 80 alone would read back as
// -128. Five bytes is the longest field Decode accepts.
uint32_t FieldSize(int64_t value) {
    const uint64_t magnitude = value < 0 ? ~uint64_t(value) : uint64_t(value);
    if (magnitude < 0x80) return 1;
    if (magnitude <= 0x7FFF) return 2;
    if (magnitude <= 0x7FFFFF) return 3;
    if (magnitude <= 0x7FFFFFFF) return 4;
    return 5;
}

}  // namespace

// ---- run lists ----------------------------------------------------------------------------

std::vector<Run> RunList::Decode(const uint8_t* pairs, uint32_t byteLength, uint64_t lowestVcn, uint64_t highestVcn,
                                 uint64_t clusterCount) {
    // Each pair is a header byte (low nibble: size of the length, high nibble: size of the cluster
    // delta), then the two fields. The bytes 21 18 34 56 00 give one run of 0x18 clusters at LCN
    // 0x5634, and the zero ends the list.
    std::vector<Run> runs;
    runs.reserve(byteLength / 5);
    uint64_t vcn = lowestVcn;
    // The LCN of the last mapped run, to which the next delta is added. Holes leave it as it is.
    int64_t lcn = 0;
    uint32_t position = 0;
    bool terminated = false;
    while (position < byteLength) {
        const uint8_t header = pairs[position];
        // Bytes after the terminator are alignment padding and are not looked at.
        if (header == 0) {
            terminated = true;
            ++position;
            break;
        }
        const uint32_t lengthSize = header & 0x0F;
        const uint32_t deltaSize = header >> 4;
        // A run must have a length, but it may go without a delta.
        if (lengthSize == 0 || lengthSize > 5 || deltaSize > 5) RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
        // Checked before the fields are touched, so that SignedField stays inside the buffer.
        if (position + 1 + lengthSize + deltaSize > byteLength) RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
        const int64_t length = SignedField(pairs + position + 1, lengthSize);
        // Lengths are signed fields too: a one-byte 80 means -128 and is refused, so a run of 128
        // clusters has to be stored in two bytes, as FieldSize does.
        if (length <= 0) RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
        Run run;
        run.vcn = vcn;
        run.length = uint64_t(length);
        // No delta field means a hole: run.lcn is left at its initial value and the base for later
        // deltas stays put.
        if (deltaSize) {
            const uint8_t* delta = pairs + position + 1 + lengthSize;
            // A five-byte delta may use its top byte for the sign alone, which keeps it between
            // -2^32 and 2^32 - 1.
            if (deltaSize == 5 && delta[4] != 0 && delta[4] != 0xFF) RaiseFileError(WZT_SITE(4), Common::kErrorCorrupted);
            // Deltas may go backwards: from 0x5634 a delta byte of F0 leads to 0x5624. A sum below
            // zero names no cluster.
            const int64_t next = lcn + SignedField(delta, deltaSize);
            if (next < 0) RaiseFileError(WZT_SITE(5), Common::kErrorCorrupted);
            lcn = next;
            // The bound that follows subtracts instead of adding, so a huge length cannot wrap
            // past it. A cluster count of zero switches it off.
            run.lcn = uint64_t(lcn);
            // No run may reach beyond the volume's clusters.
            if (clusterCount && (run.lcn >= clusterCount || run.length > clusterCount - run.lcn))
                RaiseFileError(WZT_SITE(6), Common::kErrorCorrupted);
        }
        // The VCN must not wrap, or later runs would sort before earlier ones and FindRun's search
        // would fail.
        if (vcn + run.length < vcn) RaiseFileError(WZT_SITE(7), Common::kErrorCorrupted);
        vcn += run.length;
        runs.push_back(run);
        position += 1 + lengthSize + deltaSize;
    }
    if (!terminated) RaiseFileError(WZT_SITE(8), Common::kErrorCorrupted);
    // The runs must end exactly where the attribute header says. An empty list starting at VCN 0
    // gives all ones here, which matches a highest VCN of all ones.
    if (vcn - 1 != highestVcn) RaiseFileError(WZT_SITE(9), Common::kErrorCorrupted);
    return runs;
}

// The inverse of Decode. VCNs are not stored, so the runs must be in order and without gaps for
// Decode to count the same ones. LCNs go out as their low 32 bits, which keeps a delta within five
// bytes.
std::vector<uint8_t> RunList::Encode(const std::vector<Run>& runs) {
    std::vector<uint8_t> out;
    int64_t previous = 0;
    for (const Run& run : runs) {
        const int64_t length = int64_t(run.length);
        const uint32_t lengthSize = FieldSize(length);
        uint32_t deltaSize = 0;
        int64_t delta = 0;
        // A hole gets a delta size of zero and does not move the base, just as Decode expects.
        if (!run.IsSparse()) {
            delta = int64_t(run.lcn & 0xFFFFFFFFull) - previous;
            deltaSize = FieldSize(delta);
            previous = int64_t(run.lcn & 0xFFFFFFFFull);
        }
        // A first run of 24 clusters at 0x5634 needs one length byte and two delta bytes, so its
        // header is 21.
        out.push_back(uint8_t(deltaSize << 4 | lengthSize));
        for (uint32_t i = 0; i < lengthSize; ++i) out.push_back(uint8_t(uint64_t(length) >> (8 * i)));
        for (uint32_t i = 0; i < deltaSize; ++i) out.push_back(uint8_t(uint64_t(delta) >> (8 * i)));
    }
    out.push_back(0);
    return out;
}

// Splits the runs at a VCN and appends to both lists without clearing them. A run of 8 clusters at
// VCN 10, LCN 100, cut at 13, becomes 3 clusters at LCN 100 and 5 at VCN 13, LCN 103; a hole stays
// a hole on both sides.
void RunList::Cut(const std::vector<Run>& runs, uint64_t vcn, std::vector<Run>& below, std::vector<Run>& from) {
    for (const Run& run : runs) {
        if (run.vcn + run.length <= vcn) {
            below.push_back(run);
        } else if (run.vcn >= vcn) {
            from.push_back(run);
        } else {
            const uint64_t inside = vcn - run.vcn;
            below.push_back(Run{run.vcn, run.lcn, inside});
            from.push_back(Run{vcn, run.IsSparse() ? kSparseLcn : run.lcn + inside, run.length - inside});
        }
    }
}

// Returns how many leading runs encode into the given bytes, terminator included, and zero when
// not even the first one fits.
size_t RunList::Fitting(const std::vector<Run>& runs, uint32_t bytes) {
    // Encoded sizes only grow with the count: the largest count that fits.
    size_t low = 0;
    size_t high = runs.size();
    while (low < high) {
        // Rounded up, so that with high one above low the middle is high; rounded down it would be
        // low again and the loop would not end.
        const size_t middle = (low + high + 1) / 2;
        const std::vector<Run> front(runs.begin(), runs.begin() + std::ptrdiff_t(middle));
        if (Encode(front).size() <= bytes) low = middle;
        else high = middle - 1;
    }
    return low;
}

// ---- LZNT1 --------------------------------------------------------------------------------

namespace {

// A chunk stands for this many bytes of output, however few it takes in its compressed form.
constexpr size_t kChunkSize = 4096;

// One compressed chunk into a 4096-byte window; the rest of the window is
// zeroed where decoding stops.
void DecodeChunk(const uint8_t* source, size_t sourceLength, uint8_t* window) {
    // Truncated or impossible input is not an error here: decoding stops and what was decoded so
    // far stays in the window.
    size_t in = 0;
    size_t out = 0;
    while (in < sourceLength && out < kChunkSize) {
        const uint8_t flags = source[in++];
        // Eight clear flag bits mean eight literal bytes, copied in one go as far as input and
        // window reach.
        if (flags == 0) {
            const size_t n = std::min({size_t(8), sourceLength - in, kChunkSize - out});
            std::memcpy(window + out, source + in, n);
            in += n;
            out += n;
            // Fewer than eight bytes means that the input or the window has run out.
            if (n < 8) break;
            continue;
        }
        bool stop = false;
        // Flags are taken from the lowest bit up: a clear bit is one literal byte, a set bit a
        // two-byte token that copies earlier output.
        for (int bit = 0; bit < 8 && !stop; ++bit) {
            if (out >= kChunkSize) {
                return;
            }
            if (!(flags & (1 << bit))) {
                if (in >= sourceLength) {
                    stop = true;
                    break;
                }
                window[out++] = source[in++];
                continue;
            }
            // A token needs both its bytes and some earlier output to copy from, so the first item
            // of a chunk has to be a literal.
            if (sourceLength - in < 2 || out == 0) {
                stop = true;
                break;
            }
            const uint16_t token = uint16_t(source[in] | source[in + 1] << 8);
            in += 2;
            // The split between displacement and length moves with the output position: up to 16
            // bytes out the length has 12 bits, from 17 on 11, and near the window's end 4. At out
            // = 20, token 0x1002 has 11 length bits: displacement 2 + 1 = 3, length 2 + 3 = 5.
            uint32_t lengthBits = 12;
            for (size_t p = out - 1; p > 15; p >>= 1) --lengthBits;
            const size_t displacement = (token >> lengthBits) + 1;
            // The copy would start before the window.
            if (displacement > out) {
                stop = true;
                break;
            }
            size_t length = (token & ((1u << lengthBits) - 1)) + 3;
            length = std::min(length, kChunkSize - out);
            // Copied byte by byte because source and target may overlap: a displacement of 1
            // repeats the last byte for the whole length, which a block copy would not do.
            for (size_t k = 0; k < length; ++k, ++out) window[out] = window[out - displacement];
        }
        if (stop) break;
    }
    if (out < kChunkSize) std::memset(window + out, 0, kChunkSize - out);
}

}  // namespace

// Walks the chunks of a unit. The low 12 bits of a chunk's header are its payload size less one
// and the top bit marks compression: B003 is a compressed chunk of 4 bytes, and the next header
// lies 6 bytes further on. Output not reached by a chunk is zeroed, so the buffer is filled in
// full whatever the input holds.
void DecompressUnit(const uint8_t* source, size_t sourceLength, uint8_t* output, size_t outputLength) {
    size_t in = 0;
    size_t out = 0;
    // Needs room for a whole window, as DecodeChunk fills 4096 bytes, and input for a header with
    // at least one payload byte.
    while (out + kChunkSize <= outputLength && in + 3 <= sourceLength) {
        const uint16_t header = uint16_t(source[in] | source[in + 1] << 8);
        // A zero header ends the chunks; what follows it in the last cluster is slack.
        if (header == 0) break;
        const size_t payload = size_t(header & 0x0FFF) + 1;
        const uint8_t* data = source + in + 2;
        // The header may claim more than the source still holds.
        const size_t available = std::min(payload, sourceLength - in - 2);
        if (header & 0x8000) {
            DecodeChunk(data, available, output + out);
        } else {
            // An uncompressed chunk carries exactly 4096 bytes, so its low 12 bits are 0xFFF;
            // another size ends the unit.
            if (payload != kChunkSize) break;
            std::memcpy(output + out, data, available);
            std::memset(output + out + available, 0, kChunkSize - available);
        }
        // Output moves on by a full window even when the chunk decoded to less, because later
        // chunks have fixed places in the unit.
        out += kChunkSize;
        in += 2 + payload;
    }
    std::memset(output + out, 0, outputLength - out);
}

// ---- the readers ---------------------------------------------------------------------------

std::unique_ptr<Attribute> Attribute::Create(BaseFileRecord& record, const uint8_t* header) {
    // Byte 8 tells resident from non-resident and is tested first. Compression and sparseness go
    // before encryption, so a stream with both gets the compressed reader, whose Read refuses
    // encrypted data instead of handing out ciphertext.
    if (header[8] == 0) return std::make_unique<ResAttribute>(record, header);
    const uint16_t flags = Get16(header + 0x0C);
    if (flags & (kAttrFlagCompressionMask | kAttrFlagSparse)) return std::make_unique<CompressedAttribute>(record, header);
    if (flags & kAttrFlagEncrypted) return std::make_unique<EncryptedAttribute>(record, header);
    return std::make_unique<NonresAttribute>(record, header);
}

NTFSDriver& Attribute::Driver() const { return record_.Driver(); }
uint32_t Attribute::Type() const { return Get32(header_); }
uint16_t Attribute::Flags() const { return Get16(header_ + 0x0C); }
std::u16string Attribute::Name() const { return AttributeName(header_); }
bool Attribute::IsResident() const { return header_[8] == 0; }

// The base refuses to write, resize or map to sectors; readers that can do so override these.
uint32_t Attribute::Write(uint64_t, uint32_t, const void*) { RaiseFileError(WZT_SITE(25), Common::kErrorNotSupported); }

uint64_t Attribute::SetSize(uint64_t) { RaiseFileError(WZT_SITE(36), Common::kErrorNotSupported); }

uint64_t Attribute::MapOffset(uint64_t) { RaiseFileError(WZT_SITE(10), Common::kErrorNotSupported); }

// Without knowledge of holes the whole request counts as data. The map goes from start offset to
// length: with a size of 1000, offset 900 and length 500 give 900 -> 100.
void Attribute::GetDataRanges(uint64_t offset, uint64_t length, std::map<uint64_t, uint64_t>& ranges) {
    ranges.clear();
    const uint64_t size = GetSize();
    if (offset >= size || length == 0) return;
    ranges[offset] = std::min(length, size - offset);
}

// In a resident header 0x10 is the value's length, 0x14 its offset, and 4 the length of the whole
// attribute. The allocated size thus runs from the value's start to the attribute's end, padding
// included.
uint64_t ResAttribute::GetSize() { return Get32(header_ + 0x10); }
uint64_t ResAttribute::GetAllocatedSize() { return Get32(header_ + 4) - Get16(header_ + 0x14); }

// Reading at or past the end raises end of file here, whereas the non-resident readers return zero
// bytes. A count of zero returns before that test.
uint32_t ResAttribute::Read(uint64_t offset, uint32_t count, void* buffer) {
    const uint64_t length = GetSize();
    if (count == 0) return 0;
    if (offset >= length) RaiseFileError(WZT_SITE(11), Common::kErrorEndOfFile);
    const uint32_t take = uint32_t(std::min<uint64_t>(count, length - offset));
    std::memcpy(buffer, header_ + Get16(header_ + 0x14) + offset, take);
    return take;
}

uint32_t ResAttribute::Write(uint64_t offset, uint32_t count, const void* buffer) {
    const uint64_t length = GetSize();
    if (count == 0) return 0;
    // Writing right at the end appends; further out there would be a gap that this writer does not
    // fill.
    if (offset > length) RaiseFileError(WZT_SITE(26), Common::kErrorNotSupported);
    // Comes before the first change to the record, so that a refusal leaves the value as it was.
    Driver().CheckLogBeforeChange();
    // Cannot wrap, as offset is at most length here.
    if (count > length - offset) {
        // The value grows in its record; the attributes after it move.
        if (offset + count > 0xFFFFFFFFull || !GrowInRecord(uint32_t(offset + count)))
            RaiseFileError(WZT_SITE(35), Common::kErrorDiskFull);
    }
    // The reader's header points into the record's cached buffer, which the
    // record writes back as a whole.
    uint8_t* value = const_cast<uint8_t*>(header_) + Get16(header_ + 0x14) + offset;
    // A null buffer stands for zeros.
    if (buffer) std::memcpy(value, buffer, count);
    else std::memset(value, 0, count);
    // Until the commit the new bytes are in the cached record alone.
    record_.Commit(header_);
    return count;
}

// Tries the record as it is, then has it split to gain room and tries once more.
bool ResAttribute::GrowInRecord(uint32_t length) {
    if (record_.ResizeResident(header_, length)) return true;
    // A full record moves other attributes out (a standard information
    // that takes the security id's fields on an older file, say).
    const uint64_t wanted = Align8(uint64_t(Get16(header_ + 0x14)) + length) - Get32(header_ + 4);
    // The wanted bytes are the growth of the whole attribute: with the value at 0x18, 100 bytes
    // need Align8(124) = 128, which is 32 more than an attribute of 96. A difference below zero
    // wraps to a huge number and fails the limit too. header_ is passed afresh to the second
    // resize.
    return wanted < 0x10000 && record_.SplitRecord(header_, uint32_t(wanted)) && record_.ResizeResident(header_, length);
}

// An unchanged size returns before the log check. Shrinking needs no extra room and goes straight
// to the record; growth may split it.
uint64_t ResAttribute::SetSize(uint64_t size) {
    const uint64_t length = GetSize();
    if (size == length) return size;
    Driver().CheckLogBeforeChange();
    if (size > 0xFFFFFFFFull || !(size < length ? record_.ResizeResident(header_, uint32_t(size)) : GrowInRecord(uint32_t(size))))
        RaiseFileError(WZT_SITE(37), Common::kErrorDiskFull);
    // The bytes gained held whatever followed the value.
    if (size > length) std::memset(const_cast<uint8_t*>(header_) + Get16(header_ + 0x14) + length, 0, size - length);
    record_.Commit(header_);
    return size;
}

// Sizes are valid only in the first extent, the one this reader stands on.
uint64_t NonresAttribute::GetSize() {
    if (Get64(header_ + 0x10) != 0) RaiseFileError(WZT_SITE(12), Common::kErrorCorrupted);
    // The first extent's header has the allocated size at 0x28, the data size at 0x30 and the
    // initialized size at 0x38, in bytes.
    return Get64(header_ + 0x30);
}
uint64_t NonresAttribute::GetAllocatedSize() {
    if (Get64(header_ + 0x10) != 0) RaiseFileError(WZT_SITE(13), Common::kErrorCorrupted);
    return Get64(header_ + 0x28);
}
uint64_t NonresAttribute::GetInitializedSize() {
    if (Get64(header_ + 0x10) != 0) RaiseFileError(WZT_SITE(14), Common::kErrorCorrupted);
    // Clipped to the data size, so callers can rely on initialized <= size.
    return std::min(Get64(header_ + 0x38), Get64(header_ + 0x30));
}
// The byte at 0x22 is u in a unit of 2^u clusters: 4 means 16 clusters, or 64 KB with 4 KB
// clusters. Zero means no units.
uint8_t NonresAttribute::CompressionUnitExponent() const {
    // A larger unit is not of the format: 2^u clusters would ask for more
    // memory than there is, or shift past the word.
    if (!IsCompressionUnitAllowed(header_[0x22], Driver().GetClusterSize()))
        RaiseFileError(WZT_SITE(83), Common::kErrorCorrupted);
    return header_[0x22];
}

// Appends the runs of one more extent to runs_ and returns true, or returns false at the end of
// the stream. Runs and FindRun call it in a loop, so a long stream is mapped no further than it is
// needed.
bool NonresAttribute::LoadNextExtent() {
    if (complete_) return false;
    // Finding the next extent may read a record of the MFT through this
    // very reader; that read must be served by the runs known so far.
    if (loading_) RaiseFileError(WZT_SITE(15), Common::kErrorCorrupted);
    loading_ = true;
    // Drops the flag on return and on an exception alike; left set, it would make later loads
    // fail.
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{loading_};
    const uint8_t* header = nullptr;
    // The first extent is this reader's own header. Later ones are looked up by the VCN at which
    // they must start, which is where the last one ended.
    if (runs_.empty() && nextVcn_ == 0) {
        if (Get64(header_ + 0x10) != 0) RaiseFileError(WZT_SITE(16), Common::kErrorCorrupted);
        header = header_;
    } else {
        Attribute* next = record_.FindAttribute(Type(), nextVcn_, Name());
        if (!next) {
            // No extent starts here, so the mapping ends; FindRun then raises for a VCN beyond it.
            complete_ = true;
            return false;
        }
        header = next->GetHeader();
        if (header[8] == 0) RaiseFileError(WZT_SITE(17), Common::kErrorCorrupted);
    }
    const uint64_t lowest = Get64(header + 0x10);
    const uint64_t highest = Get64(header + 0x18);
    const uint32_t pairs = Get16(header + 0x20);
    const uint32_t length = Get32(header + 4);
    if (highest == ~uint64_t(0)) {
        // An empty attribute: no clusters at all.
        complete_ = true;
        return false;
    }
    // Decoded into a separate list first: if the pairs are corrupt, runs_ and nextVcn_ keep their
    // state.
    std::vector<Run> runs = RunList::Decode(header + pairs, length - pairs, lowest, highest, Driver().GetClusterCount());
    runs_.insert(runs_.end(), runs.begin(), runs.end());
    nextVcn_ = highest + 1;
    const uint64_t clusterSize = Driver().GetClusterSize();
    // Once the runs cover the allocated size there is nothing more to look for, which saves a
    // search: with 40960 bytes allocated in 4096-byte clusters, that is at VCN 10.
    if (nextVcn_ >= (Get64(header_ + 0x28) + clusterSize - 1) / clusterSize) complete_ = true;
    return true;
}

// Maps the whole stream. The reference is to the reader's own list, which storing or forgetting
// runs empties, so code that goes on to change the stream takes a copy or is done with it first.
const std::vector<Run>& NonresAttribute::Runs() {
    while (LoadNextExtent()) {
    }
    return runs_;
}

// Loads extents until one covers the VCN. The result points into runs_ and is valid until the next
// load or ForgetRuns.
const Run& NonresAttribute::FindRun(uint64_t vcn) {
    while (runs_.empty() || runs_.back().vcn + runs_.back().length <= vcn) {
        if (!LoadNextExtent()) RaiseFileError(WZT_SITE(18), Common::kErrorCorrupted);
    }
    // Finds the first run that starts after the VCN and steps back one: with runs at 0, 8 and 20,
    // VCN 10 finds 20 and returns the run at 8.
    auto found = std::upper_bound(runs_.begin(), runs_.end(), vcn, [](uint64_t v, const Run& run) { return v < run.vcn; });
    if (found == runs_.begin()) RaiseFileError(WZT_SITE(19), Common::kErrorCorrupted);
    return *(found - 1);
}

// Reads a stream whose clusters hold its bytes as they are. Holes and bytes past the initialized
// size come back as zeros, and a request past the data size is shortened, so the result may be
// less than asked.
uint32_t NonresAttribute::ReadPlain(uint64_t offset, uint32_t count, uint8_t* buffer, bool cacheParts) {
    const uint64_t size = GetSize();
    if (offset >= size || count == 0) return 0;
    count = uint32_t(std::min<uint64_t>(count, size - offset));
    const uint64_t initialized = GetInitializedSize();
    const uint32_t clusterSize = Driver().GetClusterSize();
    uint32_t done = 0;
    while (done < count) {
        const uint64_t position = offset + done;
        // The clusters from here on may hold data of their former owners, so the disk is not read
        // at all.
        if (position >= initialized) {
            std::memset(buffer + done, 0, count - done);
            break;
        }
        const uint64_t vcn = position / clusterSize;
        // Taken by value: the reference from FindRun would not outlast a change to runs_ during
        // the reads below.
        const Run run = FindRun(vcn);
        const uint64_t runEnd = (run.vcn + run.length) * clusterSize;
        // Stops at the nearest of request end, run end and initialized size, so one pass deals
        // with one run and does not cross into bytes that must read as zero.
        const uint32_t take = uint32_t(std::min<uint64_t>({uint64_t(count - done), runEnd - position, initialized - position}));
        if (run.IsSparse()) {
            // A hole: zeros, never the sector its all-ones LCN would name.
            std::memset(buffer + done, 0, take);
        } else {
            uint32_t piece = 0;
            // Splits the stretch into a part cluster, whole clusters and a last part: with
            // 4096-byte clusters, 10000 bytes from position 1000 are read as 3096, 4096 and 2808.
            for (uint32_t moved = 0; moved < take; moved += piece) {
                const uint64_t at = position + moved;
                const uint32_t within = uint32_t(at % clusterSize);
                const uint64_t lcn = run.lcn + (at / clusterSize - run.vcn);
                if (within == 0 && take - moved >= clusterSize) {
                    // Whole clusters go straight into the caller's buffer
                    // (cached sectors are taken from the cache).
                    const uint32_t clusters = (take - moved) / clusterSize;
                    piece = clusters * clusterSize;
                    const uint32_t spc = Driver().GetSectorsPerCluster();
                    Driver().ReadSectors(buffer + done + moved, lcn * spc, uint64_t(clusters) * spc, spc, 0);
                    continue;
                }
                piece = std::min<uint32_t>(take - moved, clusterSize - within);
                // The one difference between Read and ReadData: parts of clusters go through
                // ReadCluster for the first and ReadClusterBytes for the second.
                if (cacheParts) Driver().ReadCluster(lcn, within, piece, buffer + done + moved);
                else Driver().ReadClusterBytes(lcn, within, piece, buffer + done + moved);
            }
        }
        done += take;
    }
    return count;
}

// Calls the visitor once per cluster touched, with the LCN (kSparseLcn in a hole), the offset in
// the cluster, the piece's length and the bytes done before it. With 4096-byte clusters, 200 bytes
// at offset 4000 give pieces of 96 and 104. Nothing is clipped to the stream's size: beyond the
// mapped clusters FindRun raises.
void NonresAttribute::ForEachCluster(uint64_t offset, uint32_t count, const ClusterVisit& visit) {
    const uint32_t clusterSize = Driver().GetClusterSize();
    uint32_t piece = 0;
    for (uint32_t done = 0; done < count; done += piece) {
        const uint64_t position = offset + done;
        const uint32_t within = uint32_t(position % clusterSize);
        piece = std::min<uint32_t>(count - done, clusterSize - within);
        const Run run = FindRun(position / clusterSize);
        visit(run.IsSparse() ? kSparseLcn : run.lcn + (position / clusterSize - run.vcn), within, piece, done);
    }
}

// Returns the bytes as they lie in the clusters, without regard to data or initialized size. The
// encrypted reader needs this for the sector that holds the end of the data.
void NonresAttribute::ReadStored(uint64_t offset, uint32_t count, uint8_t* out) {
    ForEachCluster(offset, count, [&](uint64_t lcn, uint32_t within, uint32_t piece, uint32_t done) {
        if (lcn == kSparseLcn) std::memset(out + done, 0, piece);
        else Driver().ReadCluster(lcn, within, piece, out + done);
    });
}

uint32_t NonresAttribute::Read(uint64_t offset, uint32_t count, void* buffer) {
    return ReadPlain(offset, count, static_cast<uint8_t*>(buffer));
}

uint32_t NonresAttribute::ReadData(uint64_t offset, uint32_t count, void* buffer) {
    return ReadPlain(offset, count, static_cast<uint8_t*>(buffer), false);
}

// Raises the data size and, where the allocation is too small, adds clusters first. The
// initialized size is left alone, so the added bytes read as zeros until Write moves it. A size
// that is not larger changes nothing.
void NonresAttribute::Extend(uint64_t size, uint64_t reserve) {
    if (Get64(header_ + 0x10) != 0) RaiseFileError(WZT_SITE(31), Common::kErrorCorrupted);
    if (size <= GetSize()) return;
    Driver().CheckLogBeforeChange();
    auto* header = const_cast<uint8_t*>(header_);
    const uint64_t clusterSize = Driver().GetClusterSize();
    const uint64_t allocated = GetAllocatedSize();
    if (size > allocated) {
        const uint64_t have = allocated / clusterSize;
        // The reserve asks for clusters ahead of need: with 8192 bytes allocated in 4096-byte
        // clusters, size 10000 and reserve 40000 make 10 clusters in all, 8 of them new.
        const uint64_t need = (std::max(size, reserve) + clusterSize - 1) / clusterSize - have;
        std::vector<Run> runs = Runs();
        const uint64_t mapped = runs.empty() ? 0 : runs.back().vcn + runs.back().length;
        // New runs are appended at VCN `have`, which is right only if the present runs end there.
        if (mapped != have) RaiseFileError(WZT_SITE(32), Common::kErrorNotSupported);
        // A stream spread over several records grows in its last extent.
        const uint8_t* last = have ? LastExtent(have) : header_;
        std::vector<Run> added;
        // A partial allocation is no use and goes back before raising.
        if (Driver().AllocateClusters(need, have, added) < need) {
            Driver().FreeClusters(added);
            RaiseFileError(WZT_SITE(33), Common::kErrorDiskFull);
        }
        // Clusters that follow the last run directly lengthen it, which keeps the mapping pairs
        // short.
        for (const Run& run : added) {
            if (!runs.empty() && !runs.back().IsSparse() && runs.back().lcn + runs.back().length == run.lcn)
                runs.back().length += run.length;
            else
                runs.push_back(run);
        }
        bool stored = false;
        bool split = false;
        if (last == header_) {
            // StoreRuns also sets the allocated size and drops the cached runs; the other ways of
            // storing leave that to the code below.
            stored = StoreRuns(runs, have + need);
            // The MFT's own data moves its later runs into an extension
            // record when record 0 is full.
            if (!stored && record_.Number() == kRecordMft && Type() == kAttrData && Name().empty()) {
                stored = split = record_.SplitMftData(header_, runs, have + need);
            } else if (!stored) {
                stored = split = GrowAcrossExtents(header_, runs, have + need);
            }
        } else {
            stored = StoreLastExtent(last, runs, have + need);
            if (stored) {
                record_.Commit(last);
            } else if (record_.Number() == kRecordMft && Type() == kAttrData && Name().empty()) {
                // The MFT's data takes a further extent in its spare record.
                stored = record_.AddMftExtent(runs, have, have + need);
            } else {
                stored = GrowAcrossExtents(last, runs, have + need);
            }
            // The old last extent stays as it was, or has been written.
            if (stored) last = header_;
            split = stored;
        }
        // No extent took the new runs, so the clusters are returned.
        if (!stored) {
            Driver().FreeClusters(added);
            RaiseFileError(WZT_SITE(34), Common::kErrorDiskFull);
        }
        if (last != header_ || split) {
            // The split moved this header within its record.
            header = const_cast<uint8_t*>(header_);
            // The allocated size is kept in the first extent, even when another one received the
            // clusters. The cached runs are dropped with it, as they end at the old allocation.
            Put64(header + 0x28, (have + need) * clusterSize);
            runs_.clear();
            nextVcn_ = 0;
            complete_ = false;
        }
        if (last != header_) record_.Commit(last);
    }
    // Set after the mapping has grown, so the data size does not run ahead of the clusters.
    Put64(header + 0x30, size);
    record_.Commit(header_);
}

// Used when the extent's record has no room for its longer run list. First the record is split to
// make room; failing that, the extent keeps the runs that fit and new extents take the others.
// Returns false if the attribute cannot be spread or not even one run fits.
bool NonresAttribute::GrowAcrossExtents(const uint8_t* last, const std::vector<Run>& runs, uint64_t clusters) {
    // An attribute list is never split into extents.
    if (Type() == kAttrAttributeList) return false;
    // The lowest VCN identifies the extent. After a split its header may be elsewhere, so it is
    // looked up again by this number and not through the old pointer.
    const uint64_t lowest = Get64(last + 0x10);
    auto find = [&]() -> const uint8_t* {
        Attribute* extent = record_.FindAttribute(Type(), lowest, Name());
        if (!extent || extent->IsResident()) RaiseFileError(WZT_SITE(50), Common::kErrorCorrupted);
        return extent->GetHeader();
    };
    // Runs are counted from the extent's lowest VCN; the first extent's
    // are written with its sizes.
    auto store = [&](const uint8_t* extent, const std::vector<Run>& own, uint64_t end) {
        if (lowest == 0) return StoreRuns(own, end);
        if (!StoreLastExtent(extent, own, end)) return false;
        record_.Commit(extent);
        return true;
    };
    std::vector<Run> below, own;
    RunList::Cut(runs, lowest, below, own);
    // The record makes room for all of them.
    const uint64_t wanted = Align8(Get16(last + 0x20) + RunList::Encode(own).size()) - Get32(last + 4);
    // If the pairs need no extra bytes the difference wraps to a huge number, which the limit
    // turns down as well.
    if (wanted < 0x10000 && record_.SplitRecord(last, uint32_t(wanted) + 8) && store(find(), runs, clusters)) return true;
    // Else the extent keeps what fits in its record and new extents, named
    // in the file's list, take the rest.
    if (!record_.HasList()) {
        const uint8_t* base = record_.GetRecordHeader();
        // Offset 0x14 of the record header leads to its first attribute.
        if (!record_.SplitRecord(base + Get16(base + 0x14), 8)) return false;
    }
    last = find();
    const uint32_t pairsOffset = Get16(last + 0x20);
    const uint32_t room = record_.RoomAround(last);
    // The header and the name before the pairs take their share of the room first.
    const size_t kept = room > pairsOffset ? RunList::Fitting(own, room - pairsOffset) : 0;
    if (kept == 0) return false;
    // The first VCN that goes to a new extent: if 6 of 10 runs fit, that is where own[6] begins.
    const uint64_t end = kept == own.size() ? clusters : own[kept].vcn;
    std::vector<Run> front, rest;
    RunList::Cut(runs, end, front, rest);
    if (!store(last, front, end)) RaiseFileError(WZT_SITE(51), Common::kErrorCorrupted);
    for (uint64_t from = end; from < clusters;) {
        const uint64_t next = record_.AddExtent(header_, runs, from, clusters);
        // AddExtent returns the VCN it reached; without progress this loop would not end.
        if (next == from) RaiseFileError(WZT_SITE(52), Common::kErrorDiskFull);
        from = next;
    }
    return true;
}

// Follows the stream from extent to extent, as each one's highest VCN plus one is where the next
// must start. Extents covering 0 to 99 and 100 to 249 give 0 and 100 for 250 clusters. The step
// count ends the walk if the VCNs lead in a circle.
std::vector<uint64_t> NonresAttribute::ExtentStarts(uint64_t clusters) {
    std::vector<uint64_t> starts{0};
    const uint8_t* extent = header_;
    for (uint64_t steps = 0; Get64(extent + 0x18) + 1 < clusters; ++steps) {
        Attribute* next = record_.FindAttribute(Type(), Get64(extent + 0x18) + 1, Name());
        if (!next || next->IsResident() || steps > clusters) RaiseFileError(WZT_SITE(46), Common::kErrorCorrupted);
        extent = next->GetHeader();
        starts.push_back(Get64(extent + 0x10));
    }
    return starts;
}

// The pointer is good until the record is rearranged; after a split the extent has to be found
// again.
const uint8_t* NonresAttribute::LastExtent(uint64_t clusters) {
    const uint64_t last = ExtentStarts(clusters).back();
    if (last == 0) return header_;
    Attribute* extent = record_.FindAttribute(Type(), last, Name());
    if (!extent) RaiseFileError(WZT_SITE(65), Common::kErrorCorrupted);
    return extent->GetHeader();
}

// Puts the reader back to its first state: no runs and VCN zero make LoadNextExtent start over
// from header_. Needed after changes to the stored mapping.
void NonresAttribute::ForgetRuns() {
    runs_.clear();
    nextVcn_ = 0;
    complete_ = false;
}

// Rewrites one extent with the runs that start at or after its lowest VCN. A run that straddles
// that VCN would be left out, so the caller must have it cut there. The commit, the sizes in the
// first extent and the cached runs are the caller's business.
bool NonresAttribute::StoreLastExtent(const uint8_t* extent, const std::vector<Run>& runs, uint64_t clusters) {
    const uint64_t lowest = Get64(extent + 0x10);
    std::vector<Run> own;
    for (const Run& run : runs)
        if (run.vcn >= lowest) own.push_back(run);
    // Mapping pairs count from the extent's lowest VCN.
    const std::vector<uint8_t> pairs = RunList::Encode(own);
    const uint32_t pairsOffset = Get16(extent + 0x20);
    const uint32_t length = uint32_t(Align8(uint64_t(pairsOffset) + pairs.size()));
    // The resize comes before the first byte is written; if it fails, the old pairs and the
    // highest VCN still stand.
    if (!record_.ResizeAttribute(extent, length)) return false;
    auto* header = const_cast<uint8_t*>(extent);
    std::memset(header + pairsOffset, 0, length - pairsOffset);
    std::memcpy(header + pairsOffset, pairs.data(), pairs.size());
    // The highest VCN is inclusive, hence one less than the end.
    Put64(header + 0x18, clusters - 1);
    return true;
}

// Rewrites the first extent: pairs, highest VCN and allocated size together, then drops the cached
// runs. An empty list is stored as a single terminator. The caller commits.
bool NonresAttribute::StoreRuns(const std::vector<Run>& runs, uint64_t clusters) {
    auto* header = const_cast<uint8_t*>(header_);
    const std::vector<uint8_t> pairs = RunList::Encode(runs);
    const uint32_t pairsOffset = Get16(header_ + 0x20);
    const uint32_t length = uint32_t(Align8(uint64_t(pairsOffset) + pairs.size()));
    if (!record_.ResizeAttribute(header_, length)) return false;
    std::memset(header + pairsOffset, 0, length - pairsOffset);
    std::memcpy(header + pairsOffset, pairs.data(), pairs.size());
    Put64(header + 0x18, clusters - 1);   // all ones for no clusters
    Put64(header + 0x28, clusters * Driver().GetClusterSize());
    runs_.clear();
    nextVcn_ = 0;
    complete_ = false;
    return true;
}

// Resize itself does not look at the flags, which lets TruncateToPlain use it on a compressed or
// sparse stream.
uint64_t NonresAttribute::SetSize(uint64_t size) {
    if (Flags() & (kAttrFlagCompressionMask | kAttrFlagSparse | kAttrFlagEncrypted))
        RaiseFileError(WZT_SITE(38), Common::kErrorNotSupported);
    return Resize(size);
}

// Growth goes to Extend. Shrinking lowers the sizes, cuts the mapping at the last cluster still
// needed and returns the others.
uint64_t NonresAttribute::Resize(uint64_t size) {
    const uint64_t current = GetSize();
    if (size == current) return size;
    // Growth takes clusters but leaves the initialized size: what the new
    // clusters held before never shows through.
    if (size > current) {
        Extend(size);
        return GetSize();
    }
    const uint64_t clusterSize = Driver().GetClusterSize();
    // Rounded up: 5000 bytes keep two clusters of 4096.
    const uint64_t keep = (size + clusterSize - 1) / clusterSize;
    const uint64_t have = GetAllocatedSize() / clusterSize;
    std::vector<Run> kept;
    std::vector<Run> cut;
    // The extents from the one that holds the cut on (only the first one
    // when nothing is cut), by lowest VCN.
    std::vector<uint64_t> extents{0};
    if (have > keep) {
        const std::vector<Run>& runs = Runs();
        const uint64_t mapped = runs.empty() ? 0 : runs.back().vcn + runs.back().length;
        if (mapped != have) RaiseFileError(WZT_SITE(39), Common::kErrorNotSupported);
        RunList::Cut(runs, keep, kept, cut);
        const uint8_t* extent = header_;
        for (uint64_t steps = 0; Get64(extent + 0x18) + 1 < have; ++steps) {
            Attribute* next = record_.FindAttribute(Type(), Get64(extent + 0x18) + 1, Name());
            if (!next || next->IsResident() || steps > have) RaiseFileError(WZT_SITE(47), Common::kErrorCorrupted);
            extent = next->GetHeader();
            // An extent that starts below the cut replaces those before it, so the list ends up
            // with the holder of the cut in front and the extents beyond it behind. Starts of 0,
            // 100 and 200 with a cut at 150 leave 100 and 200; a cut at exactly 100 leaves all
            // three, and the extent at 100 goes.
            if (Get64(extent + 0x10) < keep) extents.clear();
            extents.push_back(Get64(extent + 0x10));
        }
    }
    // Comes after the checks and before the first change, so a refusal leaves the stream whole.
    Driver().CheckLogBeforeChange();
    auto* header = const_cast<uint8_t*>(header_);
    Put64(header + 0x30, size);
    // The initialized size must not exceed the data size, or a later growth would show old bytes.
    if (Get64(header + 0x38) > size) Put64(header + 0x38, size);
    if (have > keep) {
        // The extent that holds the cut ends there and the first one's
        // sizes follow, both written before the extents beyond the cut
        // leave the file; the clusters are given back last.
        const uint64_t holding = extents.front();
        if (holding == 0) {
            if (!StoreRuns(kept, keep)) RaiseFileError(WZT_SITE(40), Common::kErrorCorrupted);
        } else {
            Attribute* extent = record_.FindAttribute(Type(), holding, Name());
            if (!extent || !StoreLastExtent(extent->GetHeader(), kept, keep)) RaiseFileError(WZT_SITE(48), Common::kErrorCorrupted);
            // StoreLastExtent does not touch the first extent, so its allocated size is set here.
            Put64(const_cast<uint8_t*>(header_) + 0x28, keep * clusterSize);
            record_.Commit(extent->GetHeader());
        }
        record_.Commit(header_);
        // Runs from the last extent down to index 1; index 0 holds the cut and stays.
        for (size_t k = extents.size(); k-- > 1;) {
            Attribute* extent = record_.FindAttribute(Type(), extents[k], Name());
            if (!extent || !record_.DeleteAttribute(extent->GetHeader())) RaiseFileError(WZT_SITE(49), Common::kErrorCorrupted);
        }
        runs_.clear();
        nextVcn_ = 0;
        complete_ = false;
        // Given back once no stored extent names them; freed sooner, they could be handed to
        // another file while this one still maps them.
        Driver().FreeClusters(cut);
    } else {
        // The cut falls inside the last cluster kept, so the sizes are the sole change.
        record_.Commit(header_);
    }
    return size;
}

// Fills any gap up to the offset, grows the stream, writes the clusters and moves the initialized
// size last.
uint32_t NonresAttribute::Write(uint64_t offset, uint32_t count, const void* buffer) {
    if (count == 0) return 0;
    uint64_t initialized = GetInitializedSize();
    if (offset > initialized) {
        // The gap from the initialized size is written as zeros first.
        for (uint64_t at = initialized; at < offset;) {
            const uint32_t piece = uint32_t(std::min<uint64_t>(offset - at, 0x10000));
            // The inner call starts at the initialized size and so finds no gap of its own. Each
            // piece moves that size on by up to 64 KB, and the offset is reached in the end.
            if (Write(at, piece, nullptr) != piece) RaiseFileError(WZT_SITE(27), Common::kErrorWriteFailed);
            at += piece;
        }
        initialized = GetInitializedSize();
    }
    const uint64_t end = offset + count;
    if (end > GetSize()) Extend(end);
    const auto* in = static_cast<const uint8_t*>(buffer);
    std::vector<Run> written;
    ForEachCluster(offset, count, [&](uint64_t lcn, uint32_t within, uint32_t piece, uint32_t done) {
        // Filling a hole needs clusters, which only growth allocates.
        if (lcn == kSparseLcn) RaiseFileError(WZT_SITE(28), Common::kErrorNotSupported);
        Driver().WriteCluster(lcn, within, piece, in ? in + done : nullptr);
        // These clusters hold bytes that become visible with the new initialized size, so they are
        // listed for the forced write below.
        if (end > initialized) written.push_back(Run{0, lcn, 1});
    });
    if (end > initialized) {
        // The bytes beyond the initialized size are on the disk before the
        // size that shows them: a failure in between leaves zeros there
        // (what the stream read before), never what the clusters held.
        Driver().WriteClustersNow(written);
        Put64(const_cast<uint8_t*>(header_) + 0x38, end);
        record_.Commit(header_);
    }
    return count;
}

// Gives the volume sector that holds the offset. With 4096-byte clusters, 512-byte sectors and a
// run at VCN 4, LCN 100, offset 21000 is in VCN 5, 520 bytes in: (100 + 1) * 8 + 1 = sector 809.
uint64_t NonresAttribute::MapOffset(uint64_t offset) {
    if (offset >= GetSize()) RaiseFileError(WZT_SITE(20), Common::kErrorEndOfFile);
    const uint32_t clusterSize = Driver().GetClusterSize();
    const Run& run = FindRun(offset / clusterSize);
    // A hole has no sector to name.
    if (run.IsSparse()) RaiseFileError(WZT_SITE(21), Common::kErrorCorrupted);
    return (run.lcn + (offset / clusterSize - run.vcn)) * Driver().GetSectorsPerCluster() +
           (offset % clusterSize) / Driver().SectorSize();
}

// Lists the mapped stretches of the request and leaves out the holes. With 4096-byte clusters, two
// mapped, two sparse and one mapped give 0 -> 8192 and 16384 -> 4096.
void NonresAttribute::GetDataRanges(uint64_t offset, uint64_t length, std::map<uint64_t, uint64_t>& ranges) {
    ranges.clear();
    const uint64_t size = GetSize();
    if (offset >= size || length == 0) return;
    const uint64_t end = offset + std::min(length, size - offset);
    const uint64_t clusterSize = Driver().GetClusterSize();
    uint64_t openStart = 0, openEnd = 0;
    bool open = false;
    for (const Run& run : Runs()) {
        if (run.IsSparse()) continue;
        const uint64_t start = std::max(run.vcn * clusterSize, offset);
        const uint64_t stop = std::min((run.vcn + run.length) * clusterSize, end);
        if (start >= stop) continue;
        // Runs that follow each other in the stream make one range, even where their clusters lie
        // apart on the volume.
        if (open && openEnd == start) {
            openEnd = stop;
            continue;
        }
        if (open) ranges[openStart] = openEnd - openStart;
        openStart = start;
        openEnd = stop;
        open = true;
    }
    // The last range has no successor to close it in the loop.
    if (open) ranges[openStart] = openEnd - openStart;
}

// ---- compressed and sparse ------------------------------------------------------------------------

bool CompressedAttribute::HasUnits() const {
    // A stream that is just sparse, or has a unit exponent of zero, is read cluster by cluster
    // like a plain one. The exponent is checked only when a compression flag is set.
    return (Get16(header_ + 0x0C) & kAttrFlagCompressionMask) && CompressionUnitExponent() != 0;
}

// The mapping tells how a unit is stored. No clusters: zeros. As many clusters as the unit has:
// the bytes as they are. Fewer: LZNT1 data followed by a hole, such as 5 mapped clusters and 11
// sparse ones in a unit of 16.
void CompressedAttribute::ReadUnit(uint64_t unitVcn, uint8_t* output) {
    const uint32_t clusterSize = Driver().GetClusterSize();
    const uint64_t unitClusters = uint64_t(1) << CompressionUnitExponent();
    const size_t unitBytes = size_t(unitClusters * clusterSize);
    std::vector<std::pair<uint64_t, uint64_t>> pieces;   // lcn, clusters
    uint64_t allocated = 0;
    for (uint64_t vcn = unitVcn; vcn < unitVcn + unitClusters;) {
        const Run& run = FindRun(vcn);
        // The stored part is at the front of the unit, so the first hole ends it.
        if (run.IsSparse()) break;
        // A run may go on into the next unit and is clipped at this one's end.
        const uint64_t take = std::min(run.vcn + run.length, unitVcn + unitClusters) - vcn;
        pieces.emplace_back(run.lcn + (vcn - run.vcn), take);
        allocated += take;
        vcn += take;
    }
    if (allocated == 0) {
        std::memset(output, 0, unitBytes);
        return;
    }
    std::vector<uint8_t> source(size_t(allocated * clusterSize));
    size_t at = 0;
    for (const auto& piece : pieces)
        for (uint64_t k = 0; k < piece.second; ++k, at += clusterSize)
            Driver().ReadCluster(piece.first + k, 0, clusterSize, source.data() + at);
    if (allocated == unitClusters) {
        std::memcpy(output, source.data(), unitBytes);
        return;
    }
    DecompressUnit(source.data(), source.size(), output, unitBytes);
}

// After TruncateToPlain the stream is an ordinary one, though the object is still of this class;
// plain_ sends its calls to the base.
uint32_t CompressedAttribute::Read(uint64_t offset, uint32_t count, void* buffer) {
    if (plain_) return NonresAttribute::Read(offset, count, buffer);
    // Encrypted data in compressed or sparse form cannot be decrypted here;
    // its bytes are ciphertext and never pass for content.
    if (Flags() & kAttrFlagEncrypted) RaiseFileError(WZT_SITE(22), Common::kErrorNotSupported);
    return ReadRaw(offset, count, buffer);
}

uint32_t CompressedAttribute::ReadData(uint64_t offset, uint32_t count, void* buffer) {
    if (plain_) return NonresAttribute::ReadData(offset, count, buffer);
    return Read(offset, count, buffer);
}

// The same read without the encryption test, so for an encrypted stream the result is not content.
uint32_t CompressedAttribute::ReadRaw(uint64_t offset, uint32_t count, void* buffer) {
    auto* out = static_cast<uint8_t*>(buffer);
    if (!HasUnits()) return ReadPlain(offset, count, out);
    const uint64_t size = GetSize();
    if (offset >= size || count == 0 || !buffer) return 0;
    count = uint32_t(std::min<uint64_t>(count, size - offset));
    const uint64_t initialized = GetInitializedSize();
    const uint32_t clusterSize = Driver().GetClusterSize();
    const uint64_t unitClusters = uint64_t(1) << CompressionUnitExponent();
    const uint64_t unitBytes = unitClusters * clusterSize;
    std::vector<uint8_t> unit(static_cast<size_t>(unitBytes));
    uint32_t done = 0;
    while (done < count) {
        const uint64_t position = offset + done;
        // Rounds down to the start of the unit: with 4096-byte clusters and units of 16, position
        // 100000 is in VCN 24, the unit starts at VCN 16, and the byte lies 34464 into it.
        const uint64_t unitVcn = position / clusterSize / unitClusters * unitClusters;
        const uint64_t within = position - unitVcn * clusterSize;
        const uint32_t take = uint32_t(std::min<uint64_t>(count - done, unitBytes - within));
        // A unit is read and unpacked whole, even for a few bytes of it.
        ReadUnit(unitVcn, unit.data());
        std::memcpy(out + done, unit.data() + within, take);
        done += take;
    }
    // Units know nothing of the initialized size, so what they gave beyond it is overwritten with
    // zeros.
    if (initialized < offset + count) {
        const uint64_t from = std::max(initialized, offset) - offset;
        std::memset(out + from, 0, size_t(count - from));
    }
    return count;
}

// The one layout of this class that Write and a growing SetSize accept.
bool CompressedAttribute::IsPlainSparse() const {
    return !(Flags() & (kAttrFlagCompressionMask | kAttrFlagEncrypted)) && (Flags() & kAttrFlagSparse);
}

namespace {

// Sparse spans end on a compression unit of 16 clusters.
uint64_t SparseSpan(uint64_t clusters) { return (clusters + 15) / 16 * 16; }

// Neighbouring holes and touching clusters as one run each.
std::vector<Run> MergeRuns(const std::vector<Run>& runs) {
    // The input must be in VCN order without gaps, since a merged run keeps the VCN of its first
    // part. Runs of no length are dropped.
    std::vector<Run> merged;
    for (const Run& run : runs) {
        if (!run.length) continue;
        if (!merged.empty()) {
            Run& last = merged.back();
            if ((last.IsSparse() && run.IsSparse()) || (!last.IsSparse() && !run.IsSparse() && last.lcn + last.length == run.lcn)) {
                last.length += run.length;
                continue;
            }
        }
        merged.push_back(run);
    }
    return merged;
}

// The runs within clusters [from, to), cut at both ends.
std::vector<Run> Slice(const std::vector<Run>& runs, uint64_t from, uint64_t to) {
    // An end below the start gives an empty list. A run of 10 clusters at VCN 0, LCN 50, sliced
    // from 3 to 6, gives 3 clusters at LCN 53.
    std::vector<Run> below, rest, inside, above;
    RunList::Cut(runs, from, below, rest);
    RunList::Cut(rest, std::max(from, to), inside, above);
    return inside;
}

uint64_t AllocatedClusters(const std::vector<Run>& runs) {
    uint64_t clusters = 0;
    for (const Run& run : runs)
        if (!run.IsSparse()) clusters += run.length;
    return clusters;
}

}  // namespace

// Replaces the mapping of the extent that starts at `lowest` with runs covering up to `end`. It
// tries the record as it is, then a split record, then new extents for the runs that do not fit.
// It raises on failure, and FillHoles then frees the clusters it took.
void CompressedAttribute::StoreExtent(uint64_t lowest, const std::vector<Run>& runs, uint64_t end) {
    auto find = [&]() -> const uint8_t* {
        if (lowest == 0) return header_;
        Attribute* extent = record_.FindAttribute(Type(), lowest, Name());
        if (!extent || extent->IsResident()) RaiseFileError(WZT_SITE(59), Common::kErrorCorrupted);
        return extent->GetHeader();
    };
    // Writes an extent's new runs; when its record cannot be written the
    // old runs go back in memory, so that nothing maps the clusters the
    // caller gives back.
    auto place = [&](const uint8_t* extent, const std::vector<Run>& own, uint64_t stop) {
        const uint32_t pairsOffset = Get16(extent + 0x20);
        // Copied out before StoreLastExtent overwrites the pairs in the cached record.
        const std::vector<uint8_t> old(extent + pairsOffset, extent + Get32(extent + 4));
        const uint64_t highest = Get64(extent + 0x18);
        if (!StoreLastExtent(extent, own, stop)) return false;
        try {
            record_.Commit(extent);
        } catch (...) {
            if (record_.ResizeAttribute(extent, pairsOffset + uint32_t(old.size()))) {
                std::memcpy(const_cast<uint8_t*>(extent) + pairsOffset, old.data(), old.size());
                Put64(const_cast<uint8_t*>(extent) + 0x18, highest);
            }
            throw;
        }
        return true;
    };
    const uint8_t* extent = find();
    if (place(extent, runs, end)) return;
    // The record makes room for the longer mapping pairs.
    const uint64_t wanted = Align8(Get16(extent + 0x20) + RunList::Encode(runs).size()) - Get32(extent + 4);
    if (wanted < 0x10000 && record_.SplitRecord(extent, uint32_t(wanted)) && place(find(), runs, end)) return;
    // Else the extent keeps the runs its record holds and new extents,
    // named in the file's list, take the rest.
    if (!record_.HasList()) {
        const uint8_t* base = record_.GetRecordHeader();
        if (!record_.SplitRecord(base + Get16(base + 0x14), 8)) RaiseFileError(WZT_SITE(60), Common::kErrorDiskFull);
    }
    extent = find();
    const uint32_t pairsOffset = Get16(extent + 0x20);
    const uint32_t room = record_.RoomAround(extent);
    const size_t kept = room > pairsOffset ? RunList::Fitting(runs, room - pairsOffset) : 0;
    if (kept == 0) RaiseFileError(WZT_SITE(61), Common::kErrorDiskFull);
    // The new extents cover the stream from this VCN on; the old one will end just before it.
    const uint64_t cut = kept < runs.size() ? runs[kept].vcn : end;
    // The new extents go in first: until the old one is cut, it still maps
    // their clusters, so a failure leaves the stream as it was (the new
    // extents are taken out again).
    std::vector<uint64_t> added;
    try {
        for (uint64_t from = cut; from < end;) {
            const uint64_t next = record_.AddExtent(header_, runs, from, end);
            if (next == from) RaiseFileError(WZT_SITE(62), Common::kErrorDiskFull);
            // Noted after AddExtent has returned, so the undo below looks for extents that were
            // really added.
            added.push_back(from);
            from = next;
        }
        std::vector<Run> front, rest;
        RunList::Cut(runs, cut, front, rest);
        if (!place(find(), front, cut)) RaiseFileError(WZT_SITE(63), Common::kErrorCorrupted);
    } catch (...) {
        // Each removal has its own try, so one that fails does not stop the others or replace the
        // error being passed on.
        for (uint64_t from : added) {
            try {
                Attribute* extra = record_.FindAttribute(Type(), from, Name());
                if (extra) (void)record_.DeleteAttribute(extra->GetHeader());
            } catch (const Common::Error& error) {
                // Two extents over the same clusters; a checker's find.
                Common::DropError(error);
            }
        }
        throw;
    }
}

// Gives clusters to the holes in [first, end) and lengthens the mapping to `span` clusters with a
// hole at its end. With first and end both zero it just lengthens, which is how SetSize uses it.
void CompressedAttribute::FillHoles(uint64_t first, uint64_t end, uint64_t span) {
    const uint64_t clusterSize = Driver().GetClusterSize();
    const uint64_t mapped = GetAllocatedSize() / clusterSize;
    std::vector<Run> runs = Runs();
    if ((runs.empty() ? 0 : runs.back().vcn + runs.back().length) != mapped) RaiseFileError(WZT_SITE(54), Common::kErrorNotSupported);
    const std::vector<uint64_t> starts = ExtentStarts(mapped);
    // With 16 clusters mapped and a span of 32, this adds a hole of 16 at VCN 16. The last extent
    // takes it in below.
    if (span > mapped) runs.push_back(Run{mapped, kSparseLcn, span - mapped});
    // Enough free clusters for every hole under the write, or nothing
    // changes.
    const uint64_t wanted = (end > first ? end - first : 0) - AllocatedClusters(Slice(runs, first, end));
    if (wanted > Driver().CountFreeClusters()) RaiseFileError(WZT_SITE(55), Common::kErrorDiskFull);
    uint64_t allocated = AllocatedClusters(runs);
    // Extent by extent: each one is written whole with the clusters it
    // gains (zeroed before it names them), then the first extent's sizes.
    // A failure in a later extent leaves the earlier ones filled with
    // zeros: more clusters, the same bytes.
    for (size_t k = 0; k < starts.size(); ++k) {
        const uint64_t lowest = starts[k];
        // An extent ends where the next one starts, and the last one ends at the new span.
        const uint64_t stop = k + 1 < starts.size() ? starts[k + 1] : span;
        const bool grows = k + 1 == starts.size() && span > mapped;
        const uint64_t from = std::max(first, lowest);
        const uint64_t to = std::min(end, stop);
        // Extents outside the write keep their records untouched, except the last when it has to
        // take in the added hole.
        if (from >= to && !grows) continue;
        const std::vector<Run> own = Slice(runs, lowest, stop);
        const std::vector<Run> middle = Slice(own, from, to);
        // Starts at the larger of the two, so an extent that merely grows has an empty middle and
        // its whole mapping in the tail.
        const std::vector<Run> tail = Slice(own, std::max(from, to), stop);
        std::vector<Run> result = Slice(own, lowest, from);
        std::vector<Run> taken;
        try {
            for (const Run& run : middle) {
                if (!run.IsSparse()) {
                    result.push_back(run);
                    continue;
                }
                std::vector<Run> piece;
                const uint64_t got = Driver().AllocateClusters(run.length, run.vcn, piece);
                // Recorded before the count is tested, so a partial allocation is freed as well.
                taken.insert(taken.end(), piece.begin(), piece.end());
                if (got < run.length) RaiseFileError(WZT_SITE(64), Common::kErrorDiskFull);
                for (const Run& part : piece) {
                    // Zeroed before StoreExtent maps them: the write may cover just part of a
                    // cluster, and the rest must go on reading as zeros, as the hole did.
                    for (uint64_t c = 0; c < part.length; ++c)
                        Driver().WriteCluster(part.lcn + c, 0, uint32_t(clusterSize), nullptr);
                    result.push_back(part);
                }
            }
            result.insert(result.end(), tail.begin(), tail.end());
            StoreExtent(lowest, MergeRuns(result), stop);
        } catch (...) {
            // The cached runs may no longer match the record, so the next read decodes them again.
            ForgetRuns();
            Driver().FreeClusters(taken);
            throw;
        }
        allocated += AllocatedClusters(taken);
        auto* header = const_cast<uint8_t*>(header_);
        // 0x28 covers the whole span, holes included, while 0x40 counts just the clusters really
        // held. The field at 0x40 exists only if the mapping pairs start at 0x48 or later.
        if (grows) Put64(header + 0x28, span * clusterSize);
        // Sparse streams count their clusters at 0x40.
        if (Get16(header + 0x20) >= 0x48) Put64(header + 0x40, allocated * clusterSize);
        record_.Commit(header_);
    }
    ForgetRuns();
}

// Fills the holes under the write, raises the sizes and then writes the data into clusters that
// are now mapped. Compressed and encrypted streams are refused.
uint32_t CompressedAttribute::Write(uint64_t offset, uint32_t count, const void* buffer) {
    if (plain_) return NonresAttribute::Write(offset, count, buffer);
    if (!IsPlainSparse() || Get64(header_ + 0x10) != 0) RaiseFileError(WZT_SITE(29), Common::kErrorWriteFailed);
    if (count == 0) return 0;
    Driver().CheckLogBeforeChange();
    const uint64_t clusterSize = Driver().GetClusterSize();
    const uint64_t first = offset / clusterSize;
    // The end is exclusive: 10000 bytes at offset 5000 touch VCNs 1 to 3 of 4096 bytes, so first
    // is 1 and end is 4, and the stream is mapped to 16 clusters at least.
    const uint64_t end = (offset + count + clusterSize - 1) / clusterSize;
    // The holes under the write take clusters, zeroed whole.
    FillHoles(first, end, std::max(GetAllocatedSize() / clusterSize, SparseSpan(end)));
    auto* header = const_cast<uint8_t*>(header_);
    const uint64_t stop = offset + count;
    if (stop > Get64(header + 0x30)) Put64(header + 0x30, stop);
    if (stop > Get64(header + 0x38)) Put64(header + 0x38, stop);
    record_.Commit(header_);
    const auto* in = static_cast<const uint8_t*>(buffer);
    ForEachCluster(offset, count, [&](uint64_t lcn, uint32_t within, uint32_t piece, uint32_t done) {
        // FillHoles has left no hole in this range, so one found here means a broken mapping.
        if (lcn == kSparseLcn) RaiseFileError(WZT_SITE(56), Common::kErrorCorrupted);
        Driver().WriteCluster(lcn, within, piece, in ? in + done : nullptr);
    });
    return count;
}

// Zero turns the stream into a plain one, a larger size adds a hole to a sparse stream, and other
// changes are refused as read-only. The encryption test comes first, so an encrypted stream cannot
// be emptied this way either.
uint64_t CompressedAttribute::SetSize(uint64_t size) {
    if (plain_) return NonresAttribute::SetSize(size);
    // Encrypted data is never rewritten here, whatever its layout.
    if (Flags() & kAttrFlagEncrypted) RaiseFileError(WZT_SITE(57), Common::kErrorNotSupported);
    if (size == 0) return TruncateToPlain();
    // Compressed units are never rewritten: only a sparse stream grows.
    if (!IsPlainSparse() || Get64(header_ + 0x10) != 0 || size < GetSize()) RaiseFileError(WZT_SITE(81), Common::kErrorReadOnly);
    if (size == GetSize()) return size;
    Driver().CheckLogBeforeChange();
    const uint64_t clusterSize = Driver().GetClusterSize();
    const uint64_t mapped = GetAllocatedSize() / clusterSize;
    // With 4096-byte clusters, 70000 bytes need 18 of them and the span becomes 32. It does not go
    // below what is mapped already.
    const uint64_t span = std::max(mapped, SparseSpan((size + clusterSize - 1) / clusterSize));
    // The growth is a hole.
    if (span > mapped) FillHoles(0, 0, span);
    // The initialized size stays where it was, so the gained bytes read as zeros.
    Put64(const_cast<uint8_t*>(header_) + 0x30, size);
    record_.Commit(header_);
    return size;
}

namespace {

// A non-resident header without compression or sparse data.
constexpr uint32_t kPlainHeaderLength = 0x40;

}  // namespace

uint64_t CompressedAttribute::TruncateToPlain() {
    if (Get64(header_ + 0x10) != 0) RaiseFileError(WZT_SITE(82), Common::kErrorCorrupted);
    // The clusters go first, under the old layout (an empty compressed
    // stream); then the header loses the compression method, the sparse
    // flag and the unit, and the stream is an ordinary one from then on.
    Resize(0);
    // An ordinary stream's header has no allocated-size field at 0x40: the
    // name and the (now empty) mapping pairs move up to where such a
    // header has them.
    const uint32_t nameBytes = 2u * header_[9];
    // Copied out first, because the resize and the clearing below may overwrite the name where it
    // lies.
    const std::vector<uint8_t> name(header_ + Get16(header_ + 0x0A), header_ + Get16(header_ + 0x0A) + nameBytes);
    // A name of 5 characters takes 10 bytes, which puts the pairs at 0x50 and makes the attribute
    // 88 bytes long; without a name they are at 0x40 and the length is 72.
    const uint32_t pairsOffset = uint32_t(Align8(kPlainHeaderLength + nameBytes));
    const uint32_t length = uint32_t(Align8(pairsOffset + 1));
    // If the pairs already start that early, or the record refuses the resize, the name and pairs
    // stay where they are with offsets that still match.
    if (Get16(header_ + 0x20) > pairsOffset && record_.ResizeAttribute(header_, length)) {
        auto* header = const_cast<uint8_t*>(header_);
        // The cleared bytes include the one at the new pairs offset, and that zero is the
        // terminator of an empty run list.
        std::memset(header + kPlainHeaderLength, 0, length - kPlainHeaderLength);
        if (nameBytes) std::memcpy(header + kPlainHeaderLength, name.data(), nameBytes);
        Put16(header + 0x0A, uint16_t(kPlainHeaderLength));
        Put16(header + 0x20, uint16_t(pairsOffset));
    }
    auto* header = const_cast<uint8_t*>(header_);
    Put16(header + 0x0C, uint16_t(Flags() & ~(kAttrFlagCompressionMask | kAttrFlagSparse)));
    header[0x22] = 0;
    record_.Commit(header_);
    plain_ = true;
    return 0;
}

// A byte of a compressed unit has no sector of its own.
uint64_t CompressedAttribute::MapOffset(uint64_t offset) {
    if (HasUnits()) RaiseFileError(WZT_SITE(23), Common::kErrorNotSupported);
    return NonresAttribute::MapOffset(offset);
}

// With units, data is reported by the whole unit. The hole at the end of a compressed unit belongs
// to its stored form and is not reported as a gap.
void CompressedAttribute::GetDataRanges(uint64_t offset, uint64_t length, std::map<uint64_t, uint64_t>& ranges) {
    if (!HasUnits()) return NonresAttribute::GetDataRanges(offset, length, ranges);
    ranges.clear();
    const uint64_t size = GetSize();
    if (offset >= size || length == 0) return;
    const uint64_t end = offset + std::min(length, size - offset);
    const uint32_t clusterSize = Driver().GetClusterSize();
    const uint64_t unitClusters = uint64_t(1) << CompressionUnitExponent();
    const uint64_t unitBytes = unitClusters * clusterSize;
    uint64_t openStart = offset;
    uint64_t position = offset;
    while (position < end) {
        const uint64_t unitVcn = position / clusterSize / unitClusters * unitClusters;
        const uint64_t stop = std::min(end, (unitVcn + unitClusters) * clusterSize);
        (void)unitBytes;
        // A unit that starts with a hole has no clusters and reads as zeros, the same test that
        // ReadUnit makes. The open range ends before it and the next one starts after it.
        if (FindRun(unitVcn).IsSparse()) {
            if (position > openStart) ranges[openStart] = position - openStart;
            openStart = stop;
        }
        position = stop;
    }
    // Closes the last range; nothing is added when the request ends in a hole.
    if (end > openStart) ranges[openStart] = end - openStart;
}

// ---- encrypted --------------------------------------------------------------------------------------

EncryptedAttribute::EncryptedAttribute(BaseFileRecord& record, const uint8_t* header) : NonresAttribute(record, header) {}

EncryptedAttribute::~EncryptedAttribute() = default;

// Runs at the start of a decrypting read and does its work once. The cipher is assigned last, so
// after a failure the next read tries again, with the key store it already has.
void EncryptedAttribute::PrepareKey() {
    if (cipher_) return;
    if (!store_) store_ = OpenEfsKeyStore();
    // The key material is in a separate attribute of the same file, beside the stream.
    Attribute* efs = record_.FindAttribute(kEfsAttributeType, 0, u"$EFS");
    if (!efs) RaiseFileError(WZT_SITE(40), Common::kErrorCorrupted);
    const std::vector<uint8_t> value = record_.ReadValue(efs->GetHeader(), kEfsValueLimit);
    cipher_ = store_->MakeCipher(RecoverEfsKey(value, *store_));
}

// Offset and count must be multiples of the sector size, as the cipher works on whole sectors and
// takes each one's offset in the stream. The data is decrypted in place.
void EncryptedAttribute::ReadSectors(uint64_t offset, uint32_t count, uint8_t* out, bool direct) {
    const uint32_t sector = Driver().SectorSize();
    if (direct) {
        (void)NonresAttribute::ReadAligned(offset, count, out);
        // The sector that holds the data's end as stored, slack included:
        // the cipher needs every byte of it.
        const uint64_t size = GetSize();
        // With a size of 1300 and 512-byte sectors, the last partial sector starts at 1024. It is
        // read again by its sector number, since a read bounded by the data size does not bring
        // the 236 bytes behind the end.
        const uint64_t last = size / sector * sector;
        if (size % sector && last >= offset && last < offset + count)
            Driver().ReadSectors(out + (last - offset), MapOffset(last), 1, Driver().GetSectorsPerCluster(), 0);
    } else {
        ReadStored(offset, count, out);
    }
    for (uint32_t done = 0; done < count; done += sector) cipher_->DecryptSector(offset + done, out + done, sector);
}

uint32_t EncryptedAttribute::Read(uint64_t offset, uint32_t count, void* buffer) {
    return DecryptingRead(offset, count, buffer, false);
}

// Clips the request to the data size, then decrypts whole sectors straight into the caller's
// buffer and partial ones through a bounce buffer, so nothing outside the request is written.
uint32_t EncryptedAttribute::DecryptingRead(uint64_t offset, uint32_t count, void* buffer, bool direct) {
    PrepareKey();
    const uint64_t size = GetSize();
    if (offset >= size || count == 0) return 0;
    count = uint32_t(std::min<uint64_t>(count, size - offset));
    auto* out = static_cast<uint8_t*>(buffer);
    // [first, last): the whole sectors inside the request; the pieces
    // before and after them come from a decrypted bounce sector.
    const uint64_t sector = Driver().SectorSize();
    const uint64_t end = offset + count;
    // With 512-byte sectors, 1000 bytes at offset 100 give first = 512 and last = 1024: 412 bytes
    // from the first sector, 512 directly and 76 from the last.
    const uint64_t first = (offset + sector - 1) / sector * sector;
    const uint64_t last = end / sector * sector;
    std::vector<uint8_t> bounce;
    if (first > offset) {
        bounce.resize(sector);
        ReadSectors(first - sector, uint32_t(sector), bounce.data(), direct);
        // The count matters when the request begins and ends in one sector: 50 bytes at offset 100
        // are complete here, last (0) is below first (512), and both steps below are skipped.
        const uint64_t piece = std::min<uint64_t>(first - offset, count);
        std::memcpy(out, bounce.data() + (offset - (first - sector)), piece);
    }
    if (last > first) ReadSectors(first, uint32_t(last - first), out + (first - offset), direct);
    if (end > last && last >= first) {
        bounce.resize(sector);
        ReadSectors(last, uint32_t(sector), bounce.data(), direct);
        std::memcpy(out + (last - offset), bounce.data(), end - last);
    }
    return count;
}

uint32_t EncryptedAttribute::Write(uint64_t, uint32_t, const void*) {
    RaiseFileError(WZT_SITE(30), Common::kErrorNotSupported);
}

// Needs no key: this is the ciphertext, cut at the data size and with zeros past the initialized
// size.
uint32_t EncryptedAttribute::ReadRaw(uint64_t offset, uint32_t count, void* buffer) {
    return ReadPlain(offset, count, static_cast<uint8_t*>(buffer));
}

}  // namespace FsDriver::Ntfs
