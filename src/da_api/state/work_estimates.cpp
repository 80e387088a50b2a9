#include "da_api/state/work_estimates.h"

#include <algorithm>
#include <limits>

namespace DaApi {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Saturating arithmetic: a damaged parameter record may hold any count, and
// a wrapped product would make a long change look short.
uint64_t Add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t Mul(uint64_t a, uint64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; }
uint64_t Sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
// A divisor of 0 counts as 1.
uint64_t Div(uint64_t a, uint64_t b) { return a / (b ? b : 1); }

// The quantities of one picture, all in sectors; a missing picture is an
// empty partition on a disk of 512-byte sectors at rate 1.
struct Picture {
    bool present = false;
    int32_t disk = 0;
    uint64_t start = 0;
    uint64_t length = 0;
    uint64_t fsSize = 0;
    uint64_t used = 0;     // file-system size less the free blocks
    uint64_t free = 0;     // the free blocks' sectors
    uint64_t outside = 0;  // the partition's sectors outside the blocks
    uint64_t tables = 0;   // two sectors per partition table of its disk
    uint64_t sectorSize = 512;
    uint64_t rate = 1;
    bool whole = false;    // no file system known: the whole range counts
};

Picture PictureOf(const HolderImage* image) {
    Picture p;
    if (!image) return p;
    const PartitionParameters& fs = image->parameters;
    p.present = true;
    p.disk = image->diskNumber;
    p.start = image->start;
    p.length = image->length;
    p.fsSize = fs.fsSize;
    p.free = Mul(fs.sectorsPerBlock, fs.blocksFree);
    p.used = Sub(fs.fsSize, p.free);
    p.outside = Sub(image->length, Mul(fs.sectorsPerBlock, fs.blocks));
    p.tables = Mul(2, image->tableCount);
    if (image->diskSectorSize) p.sectorSize = image->diskSectorSize;
    p.rate = image->diskRate;
    p.whole = fs.fsKind == 0 || !fs.error.IsEmpty();
    return p;
}

bool SameDisk(const Picture& a, const Picture& b) { return a.present && b.present && a.disk == b.disk; }

// Sectors that (start, length) and (otherStart, otherLength) share.
uint64_t Overlap(uint64_t start, uint64_t length, uint64_t otherStart, uint64_t otherLength) {
    const uint64_t first = std::max(start, otherStart);
    const uint64_t end = std::min(Add(start, length), Add(otherStart, otherLength));
    return Sub(end, first);
}

uint64_t Clamp(uint64_t value, uint64_t low, uint64_t high) { return std::max(std::min(value, high), low); }

// Milliseconds of `sectors` of `sectorSize` bytes at `rate` bytes a second.
uint64_t Millis(uint64_t sectors, uint64_t sectorSize, uint64_t rate) {
    return Div(Mul(Mul(sectors, sectorSize), 1000), rate);
}

}  // namespace

uint64_t EstimateWorkMilliseconds(uint32_t kind, const HolderImage* before, const HolderImage* after,
                                  const HolderImage* other, const WorkEstimateValues& values) {
    const Picture a = PictureOf(before);
    const Picture b = PictureOf(after);
    const Picture c = PictureOf(other);
    const uint64_t p = values.size;
    const uint64_t words = (uint64_t(values.wordB) << 32) | values.wordA;

    // The picture after decides whether only the used sectors move or the
    // whole range (no file system to ask, and no extra words).
    const bool whole = b.present && b.whole && values.wordA == 0 && values.wordB == 0;
    const uint64_t usedB = whole ? b.length : b.used;
    const uint64_t writtenB = Add(whole ? 137 : b.used, b.tables);
    const uint64_t usedA = whole ? a.length : a.used;
    const uint64_t usedC = c.used;
    const uint64_t allOrUsedA = p != 0 ? p : usedA;

    uint64_t t[7] = {};
    switch (kind) {
    case 2: t[4] = 1; t[5] = 1; break;
    case 8:
        if (p != 0) {
            const uint64_t base = Add(Add(usedA / 10, a.tables), Add(usedC / 10, c.tables));
            const uint64_t x = Mul(base, Add(Div(p, Add(a.free, c.free)), 1)) / 2;
            t[0] = t[1] = t[2] = t[3] = Add(x, p);
        } else {
            // A partition moved or resized: only what lies outside its old
            // range (and outside the other partition's) is copied, but never
            // less than a tenth of the used sectors.
            uint64_t r1 = usedA, r3 = usedC, r6 = usedB;
            const uint64_t ab = Overlap(a.start, a.fsSize, b.start, b.fsSize);
            if (!whole && SameDisk(a, b) && ab != 0) r1 = r6 = Sub(a.fsSize, ab);
            const uint64_t cb = Overlap(c.start, c.fsSize, b.start, b.fsSize);
            if (SameDisk(c, b) && cb != 0) {
                r3 = Sub(c.fsSize, cb);
                r6 = Add(r6, r3);
            }
            t[0] = Add(Clamp(r1, usedA / 10, usedA), a.tables);
            t[1] = a.tables;
            t[2] = Add(Clamp(r3, usedC / 10, usedC), c.tables);
            t[3] = c.tables;
            t[4] = b.tables;
            t[5] = Add(std::max(Clamp(r6, usedB / 10, usedB), writtenB), b.tables);
        }
        break;
    case 11: t[0] = usedA; t[2] = usedC; t[4] = b.tables; t[5] = Add(usedB, b.tables); break;
    case 14: t[4] = b.tables; t[5] = writtenB; break;
    case 16: case 72: case 76: case 100: case 107: t[0] = t[1] = a.tables; break;
    case 47: t[5] = Add(Mul(Add(p, 1), words), 1); break;
    case 51: t[0] = allOrUsedA; break;
    case 56: t[0] = 63; t[4] = 1; t[5] = 63; break;
    case 62: t[5] = p; break;
    case 75: t[5] = 1; break;
    case 94: {
        const uint64_t outside3 = Mul(3, a.outside);
        const uint64_t room = outside3 < a.free ? a.free - outside3 : 1;
        const uint64_t y = Add(Mul(Mul(Add(usedA / 20, a.tables), 2), Add(Div(p, room), 1)), Mul(2, p));
        t[0] = t[1] = y;
        break;
    }
    case 105: t[1] = Mul(a.length, words); break;
    case 110: t[0] = usedA; t[5] = usedB; break;
    case 111: t[0] = t[1] = a.tables; t[4] = b.tables; t[5] = writtenB; break;
    case 137: t[4] = t[5] = Add(b.tables, 1); break;
    case 144: case 147: t[0] = allOrUsedA; t[6] = allOrUsedA; break;
    default: break;
    }

    // The writes of the picture after are timed with the first picture's
    // sector size, as the copy reads in its units.
    uint64_t sum = 0;
    sum = Add(sum, Millis(t[0], a.sectorSize, a.rate));
    sum = Add(sum, Millis(t[1], a.sectorSize, a.rate));
    sum = Add(sum, Millis(t[2], c.sectorSize, c.rate));
    sum = Add(sum, Millis(t[3], c.sectorSize, c.rate));
    sum = Add(sum, Millis(t[4], a.sectorSize, b.rate));
    sum = Add(sum, Millis(t[5], a.sectorSize, b.rate));
    sum = Add(sum, Millis(t[6], a.sectorSize, values.loopRate));
    return sum ? sum : 1;
}

}  // namespace DaApi
