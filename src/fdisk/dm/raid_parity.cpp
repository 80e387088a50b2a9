// Striping with one parity column (RAID-4 and RAID-5): reads go straight to
// the data columns (rebuilt from the others when one fails); writes are
// gathered in a one-stripe cache and written back with the stripe's new
// parity.
#include <algorithm>
#include <cstring>

#include "fdisk/dm/plextor.h"
#include "fdisk/fdisk_error.h"
#include "fdisk/var_keys.h"

#define WZT_SOURCE_ID 0x5D1C0402

namespace Fdisk {
namespace DM {

namespace {

Common::Error ParityPlexError(uint32_t site) { return DM::Error(site, WZT_SOURCE_ID, kErrDmPlexFailed); }

void XorInto(uint8_t* target, const uint8_t* source, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) target[i] ^= source[i];
}

}  // namespace

ChunkResult ChunkIndex4::Compute(uint32_t, uint64_t chunk, uint32_t k, uint32_t) const {
    ChunkResult r;
    r.stripe = chunk / k;
    r.parity = k;
    r.data = uint32_t(chunk % k);
    return r;
}

ChunkResult ChunkIndex5::Compute(uint32_t layout, uint64_t chunk, uint32_t k, uint32_t m) const {
    ChunkResult r;
    r.stripe = chunk / k;
    const uint32_t d = uint32_t(chunk % k);
    const uint32_t rotation = uint32_t(r.stripe % m);
    switch (layout) {
    case kLeftAsymmetric:
        r.parity = k - rotation;
        r.data = d < r.parity ? d : d + 1;
        break;
    case kLeftSymmetric:
        r.parity = k - rotation;
        r.data = (r.parity + d + 1) % m;
        break;
    case kRightAsymmetric:
        r.parity = rotation;
        r.data = d < r.parity ? d : d + 1;
        break;
    case kRightSymmetric:
        r.parity = rotation;
        r.data = (r.parity + d + 1) % m;
        break;
    default:   // refused by the plex before it gets here
        r.parity = 0;
        r.data = d;
        break;
    }
    return r;
}

StripeCache::StripeCache(uint32_t n, uint32_t c)
    : columns(n), chunk(c), dirty(size_t(n) * c), read(size_t(n) * c), failed(n) {}

// The rows' bytes are not zeroed: a sector of the cache is used only after
// the caller wrote it, it was read from its column, rebuilt or computed as
// parity.  The buffer grows when a stripe needs more rows than the last.
void StripeCache::Hold(uint64_t s, uint32_t first, uint32_t end) {
    std::fill(dirty.begin(), dirty.end(), false);
    std::fill(read.begin(), read.end(), false);
    std::fill(failed.begin(), failed.end(), false);
    const size_t bytes = size_t(columns) * (end - first) * kSectorBytes;
    if (data.Size() < bytes) data = AlignedBuffer(bytes, 512, AlignedBuffer::Fill::kUninitialized);
    stripe = s;
    lo = first;
    hi = end;
}

RaidParityBase::RaidParityBase(const VarContainer& vars, uint32_t plexId, ColumnMap* columns,
                               std::unique_ptr<ChunkIndex> index)
    : PlexIO(vars, plexId, columns), chunk_(vars.GetOr<unsigned int>(Keys::kChunkSize, 128u)),
      layout_(vars.GetOr<LayoutType>(Keys::kLayoutName, kLeftAsymmetric)), index_(std::move(index)) {}

bool RaidParityBase::Usable() const {
    const uint32_t n = Columns();
    if (chunk_ == 0 || n < 2) return false;
    if (dynamic_cast<const ChunkIndex5*>(index_.get()) && layout_ > kRightSymmetric) return false;
    return uint64_t(n) * chunk_ * kSectorBytes <= kMaxStripeCacheBytes;
}

SubIO* RaidParityBase::Column(uint32_t column) const {
    auto it = columns_->find(column);
    return it == columns_->end() ? nullptr : it->second.get();
}

ChunkResult RaidParityBase::Locate(uint64_t chunk) const {
    return index_->Compute(layout_, chunk, Columns() - 1, Columns());
}

uint64_t RaidParityBase::GetStripeDataSectors() const {
    if (Columns() < 2) return 0;
    return uint64_t(Columns() - 1) * chunk_;
}

Common::Error RaidParityBase::Io(uint32_t operation, uint64_t start, void* buffer, uint64_t count) {
    if (operation != kIoRead && operation != kIoWrite) return Common::Error();
    if (!Usable()) return ParityPlexError(101);
    if (operation == kIoRead) return Read(start, static_cast<uint8_t*>(buffer), count);
    return Write(start, static_cast<const uint8_t*>(buffer), count);
}

Common::Error RaidParityBase::Read(uint64_t start, uint8_t* buffer, uint64_t count) {
    while (count > 0) {
        const uint64_t off = start % chunk_;
        const uint64_t len = std::min<uint64_t>(count, chunk_ - off);
        const ChunkResult r = Locate(start / chunk_);
        SubIO* column = Column(r.data);
        if (!column || !column->Io(kIoRead, r.stripe * chunk_ + off, buffer, len).IsEmpty()) {
            RaiseStatus(kPlexRedundancyLost);
            if (!ReadDegraded(r.stripe * chunk_ + off, buffer, len, r.data).IsEmpty()) {
                RaiseStatus(kPlexFailed);
                return ParityPlexError(102);
            }
        }
        start += len;
        buffer += len * kSectorBytes;
        count -= len;
    }
    return Common::Error();
}

// The missing column's sectors are the XOR of the same sectors of all the
// others: the first of them is read straight into the caller's buffer, the
// rest through one scratch buffer and folded in.
Common::Error RaidParityBase::ReadDegraded(uint64_t sector, uint8_t* buffer, uint64_t count, uint32_t missing) {
    const size_t bytes = size_t(count * kSectorBytes);
    AlignedBuffer scratch;
    bool first = true;
    for (auto& item : *columns_) {
        if (item.first == missing) continue;
        if (!first && !scratch.Data()) scratch = AlignedBuffer(bytes, 4096);
        uint8_t* target = first ? buffer : scratch.Data();
        if (!item.second->Io(kIoRead, sector, target, count).IsEmpty()) {
            RaiseStatus(kPlexFailed);
            return ParityPlexError(103);
        }
        if (!first) XorInto(buffer, target, bytes);
        first = false;
    }
    return Common::Error();
}

namespace {

// Drops the stripe cache when the request that made it ends.
class CacheScope {
public:
    explicit CacheScope(std::unique_ptr<StripeCache>& cache) : cache_(cache) {}
    ~CacheScope() { cache_.reset(); }
    CacheScope(const CacheScope&) = delete;
    CacheScope& operator=(const CacheScope&) = delete;

private:
    std::unique_ptr<StripeCache>& cache_;
};

}  // namespace

Common::Error RaidParityBase::EnsureCache() {
    if (!cache_) cache_ = std::make_unique<StripeCache>(Columns(), chunk_);
    // Columns added after the cache was made are not in it.
    if (cache_->columns != Columns()) return ParityPlexError(104);
    return Common::Error();
}

void RaidParityBase::RowsOf(uint64_t stripe, uint64_t start, uint64_t count, uint32_t& lo, uint32_t& hi) const {
    lo = chunk_;
    hi = 0;
    while (count > 0) {
        const uint32_t off = uint32_t(start % chunk_);
        const uint32_t len = uint32_t(std::min<uint64_t>(count, chunk_ - off));
        if (Locate(start / chunk_).stripe != stripe) break;
        lo = std::min(lo, off);
        hi = std::max(hi, off + len);
        start += len;
        count -= len;
    }
}

// A request's stripes come in order and each is entered once: the rows it
// writes there are known when it enters.
Common::Error RaidParityBase::MoveCache(uint64_t stripe, uint32_t lo, uint32_t hi) {
    if (cache_->stripe == stripe) return Common::Error();
    Common::Error e = Flush();
    cache_->Hold(stripe, lo, hi);
    return e;
}

Common::Error RaidParityBase::Write(uint64_t start, const uint8_t* buffer, uint64_t count) {
    if (status_ == kPlexFailed) return ParityPlexError(105);
    std::lock_guard<std::mutex> hold(cacheMutex_);
    CacheScope scope(cache_);
    Common::Error e = EnsureCache();
    if (!e.IsEmpty()) return e;
    while (count > 0) {
        const uint32_t off = uint32_t(start % chunk_);
        const uint32_t len = uint32_t(std::min<uint64_t>(count, chunk_ - off));
        const ChunkResult r = Locate(start / chunk_);
        if (cache_->stripe != r.stripe) {
            uint32_t lo, hi;
            RowsOf(r.stripe, start, count, lo, hi);
            e = MoveCache(r.stripe, lo, hi);
            if (!e.IsEmpty()) return e;
        }
        std::memcpy(cache_->Sector(r.data, off), buffer, size_t(len) * kSectorBytes);
        for (uint32_t s = off; s < off + len; ++s) cache_->dirty[cache_->Bit(r.data, s)] = true;
        start += len;
        buffer += size_t(len) * kSectorBytes;
        count -= len;
    }
    return Flush();
}

// Reads, in runs, the sectors of `column` that `rows` wants and the cache
// lacks (not written by the caller, not read before).
Common::Error RaidParityBase::ReadRuns(uint32_t column, const std::vector<bool>& rows) {
    StripeCache& c = *cache_;
    auto wanted = [&](uint32_t s) { return rows[s] && !c.dirty[c.Bit(column, s)] && !c.read[c.Bit(column, s)]; };
    SubIO* io = Column(column);
    for (uint32_t a = c.lo; a < c.hi;) {
        if (!wanted(a)) {
            ++a;
            continue;
        }
        uint32_t b = a;
        while (b < c.hi && wanted(b)) ++b;
        Common::Error e = io ? io->Io(kIoRead, c.stripe * chunk_ + a, c.Sector(column, a), b - a)
                             : Common::Error(ParityPlexError(106));
        if (!e.IsEmpty()) {
            c.failed[column] = true;
            return e;
        }
        for (uint32_t s = a; s < b; ++s) c.read[c.Bit(column, s)] = true;
        a = b;
    }
    return Common::Error();
}

// With one data column failed, what it held in the wanted rows is the XOR
// of the parity and the other columns' contents on disk.  Sectors the
// caller has just written to the failed column are kept: they enter the
// new parity, which is then the only place they live until the column is
// back.
Common::Error RaidParityBase::RebuildFailedColumn(uint32_t parity, const std::vector<bool>& rows) {
    StripeCache& c = *cache_;
    uint32_t failedCount = 0, x = 0;
    for (uint32_t i = 0; i < c.columns; ++i)
        if (c.failed[i]) ++failedCount, x = i;
    if (failedCount == 0) return Common::Error();
    if (failedCount >= 2) return ParityPlexError(107);
    if (x == parity) return Common::Error();
    Common::Error e = ReadRuns(parity, rows);
    if (!e.IsEmpty()) return e;
    AlignedBuffer rebuilt(size_t(c.hi - c.lo) * kSectorBytes, 512);
    AlignedBuffer old(kSectorBytes, 512);
    std::memcpy(rebuilt.Data(), c.Sector(parity, c.lo), size_t(c.hi - c.lo) * kSectorBytes);
    for (uint32_t i = 0; i < c.columns; ++i) {
        if (i == parity || i == x) continue;
        for (uint32_t s = c.lo; s < c.hi; ++s) {
            if (!rows[s]) continue;
            const uint8_t* source = c.Sector(i, s);
            // The parity on disk covers what is on disk, not what the
            // caller has put into the cache since.
            if (c.dirty[c.Bit(i, s)] || !c.read[c.Bit(i, s)]) {
                SubIO* io = Column(i);
                if (!io || !io->Io(kIoRead, c.stripe * chunk_ + s, old.Data(), 1).IsEmpty()) {
                    RaiseStatus(kPlexFailed);
                    return ParityPlexError(108);
                }
                source = old.Data();
            }
            XorInto(rebuilt.Data() + size_t(s - c.lo) * kSectorBytes, source, kSectorBytes);
        }
    }
    for (uint32_t s = c.lo; s < c.hi; ++s) {
        if (!rows[s] || c.dirty[c.Bit(x, s)]) continue;
        std::memcpy(c.Sector(x, s), rebuilt.Data() + size_t(s - c.lo) * kSectorBytes, kSectorBytes);
        c.read[c.Bit(x, s)] = true;
    }
    for (uint32_t s = c.lo; s < c.hi; ++s) c.read[c.Bit(parity, s)] = false;
    return Common::Error();
}

// The parity of the wanted rows, run by run; the other rows keep the parity
// on disk and are not written.
void RaidParityBase::ComputeParity(uint32_t parity, const std::vector<bool>& rows) {
    StripeCache& c = *cache_;
    for (uint32_t a = c.lo; a < c.hi;) {
        if (!rows[a]) {
            ++a;
            continue;
        }
        uint32_t b = a;
        while (b < c.hi && rows[b]) ++b;
        const size_t bytes = size_t(b - a) * kSectorBytes;
        std::memset(c.Sector(parity, a), 0, bytes);
        for (uint32_t i = 0; i < c.columns; ++i)
            if (i != parity) XorInto(c.Sector(parity, a), c.Sector(i, a), bytes);
        a = b;
    }
    for (uint32_t s = c.lo; s < c.hi; ++s) c.dirty[c.Bit(parity, s)] = rows[s];
}

Common::Error RaidParityBase::WriteColumn(uint32_t column) {
    StripeCache& c = *cache_;
    if (c.failed[column]) return Common::Error();
    SubIO* io = Column(column);
    for (uint32_t a = c.lo; a < c.hi;) {
        if (!c.dirty[c.Bit(column, a)]) {
            ++a;
            continue;
        }
        uint32_t b = a;
        while (b < c.hi && c.dirty[c.Bit(column, b)]) ++b;
        Common::Error e = io ? io->Io(kIoWrite, c.stripe * chunk_ + a, c.Sector(column, a), b - a)
                             : Common::Error(ParityPlexError(109));
        if (!e.IsEmpty()) {
            c.failed[column] = true;
            const size_t failedCount = size_t(std::count(c.failed.begin(), c.failed.end(), true));
            if (failedCount == 1) {
                RaiseStatus(kPlexRedundancyLost);
                return e;
            }
            RaiseStatus(kPlexFailed);
            return ParityPlexError(110);
        }
        a = b;
    }
    return Common::Error();
}

Common::Error RaidParityBase::Flush() {
    StripeCache& c = *cache_;
    // Only the rows held can be dirty.
    std::vector<bool> rows(chunk_, false);
    bool any = false;
    for (uint32_t i = 0; i < c.columns; ++i)
        for (uint32_t s = c.lo; s < c.hi; ++s)
            if (c.dirty[c.Bit(i, s)]) rows[s] = any = true;
    if (!any) return Common::Error();
    const uint32_t parity = Locate(c.stripe * (c.columns - 1)).parity;
    for (uint32_t i = 0; i < c.columns; ++i) {
        if (i == parity) continue;
        if (!ReadRuns(i, rows).IsEmpty()) RaiseStatus(kPlexRedundancyLost);
    }
    Common::Error e = RebuildFailedColumn(parity, rows);
    if (!e.IsEmpty()) return e;
    ComputeParity(parity, rows);
    for (uint32_t i = 0; i < c.columns; ++i)
        Common::DropError(WriteColumn(i));   // the plex status tells how the stripe ended
    return status_ == kPlexFailed ? ParityPlexError(111) : Common::Error();
}

Common::Error RaidParityBase::RecalculateStripe(uint64_t sector) {
    if (!Usable()) return ParityPlexError(112);
    std::lock_guard<std::mutex> hold(cacheMutex_);
    CacheScope scope(cache_);
    Common::Error e = EnsureCache();
    if (!e.IsEmpty()) return e;
    const ChunkResult r = Locate(sector / chunk_);
    e = MoveCache(r.stripe, 0, chunk_);
    if (!e.IsEmpty()) return e;
    std::vector<bool> rows(chunk_, true);
    for (uint32_t i = 0; i < cache_->columns; ++i) {
        if (i == r.parity) continue;
        e = ReadRuns(i, rows);
        if (!e.IsEmpty()) return e;
    }
    ComputeParity(r.parity, rows);
    for (uint32_t s = 0; s < chunk_; ++s) cache_->dirty[cache_->Bit(r.parity, s)] = true;
    Common::DropError(WriteColumn(r.parity));   // as the recalculation is defined: the write's own result is not passed on
    return Common::Error();
}

}  // namespace DM
}  // namespace Fdisk
