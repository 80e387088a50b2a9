/*
 * Carries out reads and writes on a software RAID volume by passing each request down a chain.
 * FastPlextorIO locks the sector range, then tries the plexes in turn for a read or writes to all
 * of them; a plex's layout turns plex sectors into column sectors, and SubDiskUnion turns those
 * into sectors of a disk. Failures travel back up: the sub-disk is marked, the plex and the volume
 * raise their status, and the caller sees success as long as one plex served the request. CopyPlex
 * and RecalculateParity take the same range lock piece by piece, so they can run beside normal
 * I/O.
 */
#include "fdisk/dm/plextor.h"

#include <algorithm>

#include "fdisk/fdisk_error.h"
#include "fdisk/var_keys.h"

#define WZT_SOURCE_ID 0x5D1C0401

namespace Fdisk {
namespace DM {

namespace {

Common::Error PlexFailedError(uint32_t site) { return DM::Error(site, WZT_SOURCE_ID, kErrDmPlexFailed); }

uint8_t* Advance(void* buffer, uint64_t sectors) { return static_cast<uint8_t*>(buffer) + sectors * kSectorBytes; }

}  // namespace

// ---- columns -----------------------------------------------------------------

std::pair<uint64_t, size_t> SubDiskUnion::Locate(uint64_t offset) const {
    // With sub-disks of 100 and 50 sectors, offset 120 lies past the first and becomes offset 20
    // in the second. An entry of size 0 is passed over.
    for (size_t i = 0; i < entries_->size(); ++i) {
        const SubDiskEntry& e = (*entries_)[i];
        if (e.column != column_) continue;
        if (offset < e.size) return {offset, i};
        offset -= e.size;
    }
    throw DM::Error(WZT_SITE(1), kErrDmRangeOverflow);
}

Common::Error SubDiskUnion::Io(uint32_t operation, uint64_t start, void* buffer, uint64_t count) {
    if (count == 0) return Common::Error();
    std::pair<uint64_t, size_t> first, last;
    // Both ends are located before any I/O, so a request that runs past the column's end or wraps
    // around 64 bits moves nothing.
    try {
        first = Locate(start);
        if (start + count < start) throw DM::Error(WZT_SITE(2), kErrDmRangeOverflow);
        last = Locate(start + count - 1);
    } catch (const DM::Error& e) {
        return e;
    }
    uint64_t offset = first.first;
    for (size_t i = first.second; i <= last.second && count > 0; ++i) {
        SubDiskEntry& entry = (*entries_)[i];
        if (entry.column != column_) continue;
        // A sub-disk that failed once is not tried again. Earlier sub-disks of the same request
        // may already have been read or written.
        if (entry.failed) return DM::Error(WZT_SITE(3), kErrDmSubDiskFailed);
        auto disk = disks_->find(entry.diskId);
        if (disk == disks_->end() || !disk->second) return Fdisk::Error(WZT_SITE(4), kErrNoDisk);
        const uint64_t n = std::min(count, entry.size - offset);
        Common::Error e = disk->second->Io(operation, entry.start + offset, buffer, n);
        if (!e.IsEmpty()) {
            // Later requests stop at the check above, which is why the message goes out once. The
            // disk's own error travels only in the message; the caller gets the general sub-disk
            // error.
            entry.failed = 1;
            SubDiskErrorMessage message;
            message.column = entry.column;
            message.start = entry.start;
            message.size = entry.size;
            message.diskId = entry.diskId;
            message.error = e;
            if (sink_)
                for (const auto& weak : *sink_)
                    if (auto listener = weak.lock()) listener->OnMessage(message);
            return DM::Error(WZT_SITE(5), kErrDmSubDiskFailed);
        }
        start += n;
        buffer = Advance(buffer, n);
        count -= n;
        offset = 0;
    }
    return Common::Error();
}

// ---- simple and striped layouts --------------------------------------------------

PlexIO::PlexIO(const VarContainer& vars, uint32_t plexId, ColumnMap* columns)
    : status_(vars.GetOr<PlexStatus>(Keys::kPlexStatus, kPlexHealthy)), plexId_(plexId), columns_(columns) {}

Common::Error SimplePlexIO::Io(uint32_t operation, uint64_t start, void* buffer, uint64_t count) {
    if (columns_->empty()) return PlexFailedError(101);
    Common::Error e = columns_->begin()->second->Io(operation, start, buffer, count);
    if (!e.IsEmpty()) {
        RaiseStatus(kPlexFailed);
        return PlexFailedError(102);
    }
    return e;
}

Raid0PlexIO::Raid0PlexIO(const VarContainer& vars, uint32_t plexId, ColumnMap* columns)
    : PlexIO(vars, plexId, columns), chunk_(vars.GetOr<unsigned int>(Keys::kChunkSize, 128u)) {}

Common::Error Raid0PlexIO::Io(uint32_t operation, uint64_t start, void* buffer, uint64_t count) {
    const uint64_t n = columns_->size();
    // Sizes from disk are never divisors unchecked.
    if (chunk_ == 0 || n == 0) return PlexFailedError(103);
    // Each pass moves at most the rest of one chunk. With chunks of 128 and 3 columns, sector 1000
    // is offset 104 in chunk 7, so column 1, stripe 2, column sector 2 * 128 + 104 = 360, and 24
    // sectors at most.
    while (count > 0) {
        const uint64_t off = start % chunk_;
        const uint64_t len = std::min(count, chunk_ - off);
        const uint32_t column = uint32_t((start / chunk_) % n);
        const uint64_t stripe = start / (n * chunk_);
        auto it = columns_->find(column);
        // Columns must be numbered from 0 without gaps; a missing one fails the request but leaves
        // the status alone.
        if (it == columns_->end()) return PlexFailedError(104);
        if (!it->second->Io(operation, stripe * chunk_ + off, buffer, len).IsEmpty()) {
            RaiseStatus(kPlexFailed);
            return PlexFailedError(105);
        }
        start += len;
        buffer = Advance(buffer, len);
        count -= len;
    }
    return Common::Error();
}

// ---- plexes ----------------------------------------------------------------------

SimplePlex::SimplePlex(const VarContainer& vars, SimpleDiskMap* disks) : disks_(disks) {
    const PlexType type = vars.GetRequired<PlexType>(Keys::kPlexTypeName);
    switch (type) {
    case kPlexRaid0: layout_ = std::make_unique<Raid0PlexIO>(vars, GetId(), &columns_); break;
    case kPlexSimple: layout_ = std::make_unique<SimplePlexIO>(vars, GetId(), &columns_); break;
    case kPlexRaid4: layout_ = std::make_unique<Raid4PlexIO>(vars, GetId(), &columns_); break;
    case kPlexRaid5: layout_ = std::make_unique<Raid5PlexIO>(vars, GetId(), &columns_); break;
    default: break;   // a plex without a layout
    }
}

void SimplePlex::AddSubDisk(uint32_t column, uint64_t start, uint64_t size, uint32_t diskId,
                            std::shared_ptr<MessageSink> sink, bool usable) {
    SubDiskEntry entry{column, start, size, diskId, usable ? 0u : 1u};
    // A new entry goes behind those of its own column, so the vector stays sorted by column and a
    // column joins its sub-disks in the order of the calls.
    auto place = std::upper_bound(entries_.begin(), entries_.end(), column,
                                  [](uint32_t c, const SubDiskEntry& e) { return c < e.column; });
    entries_.insert(place, entry);
    // The column object reads the shared entry vector, so further sub-disks need no new object;
    // only the first call's `sink` is kept for a column.
    if (!columns_.count(column))
        columns_[column] = std::make_unique<SubDiskUnion>(&entries_, disks_, column, std::move(sink));
}

Plextor::Plextor(const VarContainer& vars)
    : io_(std::make_unique<FastPlextorIO>(&plexes_, vars.GetOr<VolumeStatus>(Keys::kVolumeStatus, kVolumeHealthy),
                                          GetId())) {}

Plextor::~Plextor() {
    plexes_.clear();
    io_.reset();
}

uint32_t Plextor::BuildPlexIO(const VarContainer& vars, SimpleDiskMap* disks) {
    auto plex = std::make_unique<SimplePlex>(vars, disks);
    const uint32_t id = plex->GetId();
    plexes_[id] = std::move(plex);
    return id;
}

Plex& Plextor::FindPlex(uint32_t plexId) {
    auto it = plexes_.find(plexId);
    if (it == plexes_.end()) throw DM::Error(WZT_SITE(6), kErrDmInvalidPlexId);
    return *it->second;
}

// ---- the range lock ----------------------------------------------------------------

bool RangeLock::Overlaps(uint64_t start, uint64_t count) const {
    for (const auto& r : held_)
        if (r.first < start + count && start < r.first + r.second) return true;
    return false;
}

void RangeLock::SetWaitObserver(std::function<void()> observer) {
    std::lock_guard<std::mutex> hold(mutex_);
    waitObserver_ = std::move(observer);
}

void RangeLock::Acquire(uint64_t start, uint64_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    // Checked again after each wake-up, since another waiter may have taken the range first or the
    // wake-up may be spurious. A thread that already holds an overlapping range would wait for
    // itself.
    while (Overlaps(start, count)) {
        if (waitObserver_) waitObserver_();
        released_.wait(hold);
    }
    auto place = std::lower_bound(held_.begin(), held_.end(), std::make_pair(start, count));
    held_.insert(place, {start, count});
}

void RangeLock::Release(uint64_t start, uint64_t count) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Only an entry with the same start and count is found, so a range cannot be released in
        // parts.
        auto it = std::find(held_.begin(), held_.end(), std::make_pair(start, count));
        if (it != held_.end()) held_.erase(it);
    }
    // Every waiter checks again: one whose range is now free goes on.
    released_.notify_all();
}

// ---- volume I/O over plexes ------------------------------------------------------

namespace {

// Null for a plex built without a layout; reads, writes and copies count such a plex as failed.
PlexIO* LayoutOf(Plex& plex) {
    struct Finder : PlexVisitor {
        void Visit(SimplePlex& p) override { layout = p.GetLayout(); }
        PlexIO* layout = nullptr;
    } finder;
    plex.Accept(finder);
    return finder.layout;
}

// Starts with the caller's whole count, which simple and striped layouts leave as it is; a parity
// layout replaces it with the data sectors of one stripe.
struct RecommendedGranularity : PlexIoVisitor {
    explicit RecommendedGranularity(uint64_t count) : granularity(count) {}
    void Visit(Raid5PlexIO& p) override { Parity(p); }
    void Visit(Raid4PlexIO& p) override { Parity(p); }
    void Parity(RaidParityBase& p) {
        granularity = p.GetStripeDataSectors();
        parity = true;
    }
    uint64_t granularity;
    bool parity = false;
};

struct RecalculaterParity : PlexIoVisitor {
    explicit RecalculaterParity(uint64_t sector) : sector(sector) {}
    void Visit(Raid5PlexIO& p) override { result = p.RecalculateStripe(sector); }
    void Visit(Raid4PlexIO& p) override { result = p.RecalculateStripe(sector); }
    uint64_t sector;
    Common::Error result;
};

}  // namespace

Common::Error FastPlextorIO::Io(uint32_t operation, uint64_t start, void* buffer, uint64_t count) {
    // Nothing to move: no range is held (a zero-length range would not be
    // found again on release).
    if (count == 0) return Common::Error();
    // Held until the return, across all plexes, so that two overlapping writes reach each plex in
    // the same order and the copies stay equal.
    RangeGuard guard(lock_, start, count);
    Common::Error e;
    if (operation == kIoRead) {
        e = ReadAny(start, buffer, count);
    } else if (operation == kIoWrite) {
        std::vector<PlexIO*> all;
        for (auto& item : *plexes_) all.push_back(LayoutOf(*item.second));
        e = WriteAll(all, start, buffer, count);
    } else {
        return Common::Error();
    }
    if (e.GetCode() == kErrDmNoHealthyPlex) {
        RaiseStatus(kVolumeFailed);
        return e;
    }
    if (e.GetCode() == kErrDmRedundancyLost) {
        // The request itself was served, so only the status tells of the lost copy and the caller
        // gets success.
        RaiseStatus(kVolumeRedundancyLost);
        return Common::Error();
    }
    // A parity plex serves a request without one of its columns and says
    // so only in its own status: the volume has lost its redundancy too.
    if (e.IsEmpty())
        for (auto& item : *plexes_) {
            const PlexIO* layout = LayoutOf(*item.second);
            if (layout && layout->GetStatus() != kPlexHealthy) RaiseStatus(kVolumeRedundancyLost);
        }
    return e;
}

// Tries the plexes in ascending id order and stops at the first success, which fills the whole
// buffer again after a partial read. Success after a failure is reported as lost redundancy, which
// Io turns into a status.
Common::Error FastPlextorIO::ReadAny(uint64_t start, void* buffer, uint64_t count) {
    bool failedBefore = false;
    for (auto& item : *plexes_) {
        PlexIO* layout = LayoutOf(*item.second);
        if (layout && layout->Io(kIoRead, start, buffer, count).IsEmpty())
            return failedBefore ? Common::Error(DM::Error(WZT_SITE(7), kErrDmRedundancyLost)) : Common::Error();
        failedBefore = true;
    }
    return DM::Error(WZT_SITE(8), kErrDmNoHealthyPlex);
}

Common::Error FastPlextorIO::WriteAll(const std::vector<PlexIO*>& plexes, uint64_t start, void* buffer,
                                      uint64_t count) {
    size_t good = 0;
    // A failure does not end the loop, so the remaining plexes still get the data. Of three
    // plexes, two good ones mean lost redundancy; none means no healthy plex.
    for (PlexIO* layout : plexes)
        if (layout && layout->Io(kIoWrite, start, buffer, count).IsEmpty()) ++good;
    if (good == 0) return DM::Error(WZT_SITE(9), kErrDmNoHealthyPlex);
    if (good < plexes.size()) return DM::Error(WZT_SITE(10), kErrDmRedundancyLost);
    return Common::Error();
}

Common::Error FastPlextorIO::CopyPlex(uint32_t source, const std::set<uint32_t>& targets, uint64_t count) {
    if (!plexes_->count(source) || targets.count(source)) return DM::Error(WZT_SITE(11), kErrDmInvalidPlexId);
    std::vector<PlexIO*> targetLayouts;
    for (uint32_t id : targets) {
        auto it = plexes_->find(id);
        if (it == plexes_->end()) return DM::Error(WZT_SITE(12), kErrDmInvalidPlexId);
        targetLayouts.push_back(LayoutOf(*it->second));
    }
    PlexIO* from = LayoutOf(*plexes_->at(source));
    // In sectors: 32 MiB per pass. Taking the smaller of this and `count` before multiplying keeps
    // the buffer size in bounds.
    constexpr uint64_t kPass = 65536;
    AlignedBuffer buffer(size_t(std::min(count, kPass) * kSectorBytes), 4096);
    for (uint64_t position = 0; position < count;) {
        const uint64_t n = std::min(count - position, kPass);
        // Held over the read and the write of one pass, so no volume write can slip between them
        // and be overwritten with old data. It is freed between passes to let waiting requests
        // through; their writes go to the targets too, so parts already copied stay current.
        RangeGuard guard(lock_, position, n);
        Common::Error e = from ? from->Io(kIoRead, position, buffer.Data(), n)
                               : Common::Error(DM::Error(WZT_SITE(13), kErrDmPlexFailed));
        if (!e.IsEmpty()) {
            RaiseStatus(kVolumeFailed);
            return e;
        }
        e = WriteAll(targetLayouts, position, buffer.Data(), n);
        if (e.GetCode() == kErrDmNoHealthyPlex) RaiseStatus(kVolumeFailed);
        if (e.GetCode() == kErrDmRedundancyLost) RaiseStatus(kVolumeRedundancyLost);
        // Unlike in Io, a single failed target ends the copy with an error.
        if (!e.IsEmpty()) return e;
        position += n;
    }
    return Common::Error();
}

Common::Error FastPlextorIO::RecalculateParity(uint32_t plexId, uint64_t count) {
    auto it = plexes_->find(plexId);
    if (it == plexes_->end()) return DM::Error(WZT_SITE(14), kErrDmInvalidPlexId);
    PlexIO* layout = LayoutOf(*it->second);
    if (!layout) return Common::Error();
    RecommendedGranularity granularity(count);
    layout->Accept(granularity);
    const uint64_t g = granularity.granularity;
    // A step of 0 would never advance the loop below.
    if (g == 0) return Common::Error();
    // Only whole stripes are done: with a count of 1000 and 256 data sectors per stripe, the
    // passes start at 0, 256 and 512, and the last 232 sectors are left. `position` never exceeds
    // `count`, so the subtraction cannot wrap.
    for (uint64_t position = 0; count - position >= g && position < count; position += g) {
        RangeGuard guard(lock_, position, g);
        RecalculaterParity recalculate(position);
        layout->Accept(recalculate);
        if (!recalculate.result.IsEmpty()) return recalculate.result;
    }
    return Common::Error();
}

}  // namespace DM
}  // namespace Fdisk
