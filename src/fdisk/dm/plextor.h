// Multi-disk volumes (software RAID): a volume (Plextor) holds plexes; a
// plex holds a layout (simple concatenation, striping, striping with
// parity) and one I/O object per column; a column is the concatenation of
// sub-disks, each a run of sectors on a disk.  Sectors are 512 bytes
// throughout, whatever the disks report.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "common/error.h"
#include "fdisk/id_object.h"
#include "fdisk/named_vars.h"
#include "fdisk/simple_disk.h"

namespace Fdisk {
namespace DM {

enum PlexType : uint32_t {
    kPlexRaid0 = 0,
    kPlexSimple = 1,
    kPlexRaid4 = 4,
    kPlexRaid5 = 5,
};

// Where parity and data lie in the stripes of a parity plex.
enum LayoutType : uint32_t {
    kLeftAsymmetric = 0,
    kLeftSymmetric = 1,
    kRightAsymmetric = 2,
    kRightSymmetric = 3,
};

enum PlexStatus : uint32_t { kPlexHealthy = 0, kPlexRedundancyLost = 1, kPlexFailed = 2 };
enum VolumeStatus : uint32_t { kVolumeHealthy = 0, kVolumeRedundancyLost = 1, kVolumeFailed = 2 };

constexpr uint32_t kSectorBytes = 512;
// A parity plex keeps one stripe in memory; a stripe larger than this is
// refused.
constexpr uint64_t kMaxStripeCacheBytes = 64ull << 20;

using SimpleDiskMap = std::map<uint32_t, SimpleDisk*>;

// ---- messages ----------------------------------------------------------------

class Message {
public:
    virtual ~Message() = default;
    virtual std::shared_ptr<Message> Clone() const = 0;
};

// A sub-disk failed: sent once, with the disk's own error.
class SubDiskErrorMessage : public Message {
public:
    std::shared_ptr<Message> Clone() const override { return std::make_shared<SubDiskErrorMessage>(*this); }
    uint32_t column = 0;
    uint64_t start = 0;
    uint64_t size = 0;
    uint32_t diskId = 0;
    uint32_t failed = 1;
    Common::Error error;
};

class MessageListener {
public:
    virtual ~MessageListener() = default;
    virtual void OnMessage(const Message& message) = 0;
};

// The listeners of a volume, shared by all its columns; expired ones are
// skipped.
using MessageSink = std::vector<std::weak_ptr<MessageListener>>;

// ---- sub-disks and columns -----------------------------------------------------

struct SubDiskEntry {
    uint32_t column = 0;
    uint64_t start = 0;     // on its disk
    uint64_t size = 0;
    uint32_t diskId = 0;
    uint32_t failed = 0;    // 1: takes no I/O
};

class DeviceMapperIO {
public:
    virtual ~DeviceMapperIO() = default;
    virtual Common::Error Io(uint32_t operation, uint64_t start, void* buffer, uint64_t count) = 0;
};

class SubIO : public DeviceMapperIO {};

// One column: its sub-disks of the plex's entry vector, in order.
class SubDiskUnion : public SubIO {
public:
    SubDiskUnion(std::vector<SubDiskEntry>* entries, SimpleDiskMap* disks, uint32_t column,
                 std::shared_ptr<MessageSink> sink)
        : entries_(entries), disks_(disks), column_(column), sink_(std::move(sink)) {}
    Common::Error Io(uint32_t operation, uint64_t start, void* buffer, uint64_t count) override;
    // (offset inside the entry, index of the entry); raises 0x102C01 past
    // the column's end.
    std::pair<uint64_t, size_t> Locate(uint64_t offset) const;

private:
    std::vector<SubDiskEntry>* entries_;
    SimpleDiskMap* disks_;
    uint32_t column_;
    std::shared_ptr<MessageSink> sink_;
};

using ColumnMap = std::map<uint32_t, std::unique_ptr<SubIO>>;

// ---- plex layouts ----------------------------------------------------------------

class SimplePlexIO;
class Raid0PlexIO;
class Raid4PlexIO;
class Raid5PlexIO;

class PlexIoVisitor {
public:
    virtual ~PlexIoVisitor() = default;
    virtual void Visit(Raid5PlexIO&) {}
    virtual void Visit(Raid4PlexIO&) {}
    virtual void Visit(Raid0PlexIO&) {}
    virtual void Visit(SimplePlexIO&) {}
};

class PlexIO : public DeviceMapperIO {
public:
    PlexIO(const VarContainer& vars, uint32_t plexId, ColumnMap* columns);
    virtual void Accept(PlexIoVisitor& visitor) = 0;
    // The status only rises.
    void RaiseStatus(uint32_t status) {
        if (status > status_) status_ = status;
    }
    uint32_t GetStatus() const { return status_; }
    uint32_t GetPlexId() const { return plexId_; }

protected:
    uint32_t status_;
    uint32_t plexId_;
    ColumnMap* columns_;
};

class SimplePlexIO : public PlexIO {
public:
    using PlexIO::PlexIO;
    Common::Error Io(uint32_t operation, uint64_t start, void* buffer, uint64_t count) override;
    void Accept(PlexIoVisitor& visitor) override { visitor.Visit(*this); }
};

class Raid0PlexIO : public PlexIO {
public:
    Raid0PlexIO(const VarContainer& vars, uint32_t plexId, ColumnMap* columns);
    Common::Error Io(uint32_t operation, uint64_t start, void* buffer, uint64_t count) override;
    void Accept(PlexIoVisitor& visitor) override { visitor.Visit(*this); }

private:
    uint64_t chunk_;
};

struct ChunkResult {
    uint32_t parity = 0;
    uint32_t data = 0;
    uint64_t stripe = 0;
};

// Where chunk c of a parity plex lies, with k data columns of m.
class ChunkIndex {
public:
    virtual ~ChunkIndex() = default;
    virtual ChunkResult Compute(uint32_t layout, uint64_t chunk, uint32_t dataColumns, uint32_t columns) const = 0;
};
class ChunkIndex4 : public ChunkIndex {
public:
    ChunkResult Compute(uint32_t layout, uint64_t chunk, uint32_t dataColumns, uint32_t columns) const override;
};
class ChunkIndex5 : public ChunkIndex {
public:
    ChunkResult Compute(uint32_t layout, uint64_t chunk, uint32_t dataColumns, uint32_t columns) const override;
};

// Rows lo to hi (exclusive) of one stripe of a parity plex in memory, in
// every column: the rows the request in hand writes, so that a write costs
// the rows it touches, not the whole stripe.
struct StripeCache {
    StripeCache(uint32_t columns, uint32_t chunk);
    // Takes rows [lo, hi) of `stripe`, with nothing read or written yet.
    void Hold(uint64_t stripe, uint32_t lo, uint32_t hi);
    // A sector of the rows held.
    uint8_t* Sector(uint32_t column, uint32_t sector) {
        return data.Data() + (uint64_t(column) * (hi - lo) + (sector - lo)) * kSectorBytes;
    }
    size_t Bit(uint32_t column, uint32_t sector) const { return size_t(column) * chunk + sector; }

    uint32_t columns;
    uint32_t chunk;
    std::vector<bool> dirty, read, failed;
    AlignedBuffer data;
    uint64_t stripe = UINT64_MAX;   // none yet
    uint32_t lo = 0, hi = 0;
};

class RaidParityBase : public PlexIO {
public:
    RaidParityBase(const VarContainer& vars, uint32_t plexId, ColumnMap* columns, std::unique_ptr<ChunkIndex> index);
    Common::Error Io(uint32_t operation, uint64_t start, void* buffer, uint64_t count) override;
    uint64_t GetStripeDataSectors() const;
    // Rewrites the parity of the stripe that holds plex sector `sector`.
    Common::Error RecalculateStripe(uint64_t sector);
    uint32_t GetChunkSize() const { return chunk_; }
    uint32_t GetLayout() const { return layout_; }

private:
    // The plex can serve I/O: chunk size not 0, two columns at least, a
    // known layout, a stripe that fits the cache.
    bool Usable() const;
    uint32_t Columns() const { return uint32_t(columns_->size()); }
    SubIO* Column(uint32_t column) const;
    ChunkResult Locate(uint64_t chunk) const;
    Common::Error Read(uint64_t start, uint8_t* buffer, uint64_t count);
    Common::Error ReadDegraded(uint64_t sector, uint8_t* buffer, uint64_t count, uint32_t missing);
    Common::Error Write(uint64_t start, const uint8_t* buffer, uint64_t count);
    Common::Error EnsureCache();
    // The rows of `stripe` that a request from `start` writes.
    void RowsOf(uint64_t stripe, uint64_t start, uint64_t count, uint32_t& lo, uint32_t& hi) const;
    Common::Error MoveCache(uint64_t stripe, uint32_t lo, uint32_t hi);
    Common::Error Flush();
    Common::Error ReadRuns(uint32_t column, const std::vector<bool>& rows);
    Common::Error RebuildFailedColumn(uint32_t parity, const std::vector<bool>& rows);
    void ComputeParity(uint32_t parity, const std::vector<bool>& rows);
    Common::Error WriteColumn(uint32_t column);

    uint32_t chunk_;
    uint32_t layout_;
    std::unique_ptr<ChunkIndex> index_;
    // The stripe cache lives for one write or one recalculation, taken by
    // one caller at a time: a volume of many parity plexes keeps no more
    // than the stripe in hand, and writes from several threads to distinct
    // ranges do not share one cache.
    std::mutex cacheMutex_;
    std::unique_ptr<StripeCache> cache_;
};

class Raid4PlexIO : public RaidParityBase {
public:
    Raid4PlexIO(const VarContainer& vars, uint32_t plexId, ColumnMap* columns)
        : RaidParityBase(vars, plexId, columns, std::make_unique<ChunkIndex4>()) {}
    void Accept(PlexIoVisitor& visitor) override { visitor.Visit(*this); }
};

class Raid5PlexIO : public RaidParityBase {
public:
    Raid5PlexIO(const VarContainer& vars, uint32_t plexId, ColumnMap* columns)
        : RaidParityBase(vars, plexId, columns, std::make_unique<ChunkIndex5>()) {}
    void Accept(PlexIoVisitor& visitor) override { visitor.Visit(*this); }
};

// ---- plexes and the volume -------------------------------------------------------

class SimplePlex;

class PlexVisitor {
public:
    virtual ~PlexVisitor() = default;
    virtual void Visit(SimplePlex&) {}
    virtual void VisitOther() {}
};

class Plex : public IdObject {
public:
    virtual void Accept(PlexVisitor& visitor) = 0;
};

class SimplePlex : public Plex {
public:
    // Raises 0x101C03 without "PlexTypeName".
    SimplePlex(const VarContainer& vars, SimpleDiskMap* disks);
    void Accept(PlexVisitor& visitor) override { visitor.Visit(*this); }
    void AddSubDisk(uint32_t column, uint64_t start, uint64_t size, uint32_t diskId,
                    std::shared_ptr<MessageSink> sink, bool usable);
    PlexIO* GetLayout() const { return layout_.get(); }
    const std::vector<SubDiskEntry>& Entries() const { return entries_; }

private:
    std::unique_ptr<PlexIO> layout_;
    ColumnMap columns_;
    std::vector<SubDiskEntry> entries_;
    SimpleDiskMap* disks_;
};

// Requests on overlapping sector ranges run one after another.
class RangeLock {
public:
    void Acquire(uint64_t start, uint64_t count);
    void Release(uint64_t start, uint64_t count);
    // Called (with the lock's own mutex held) each time an Acquire finds
    // its range taken and is about to wait: lets a test see the wait.
    void SetWaitObserver(std::function<void()> observer);

private:
    bool Overlaps(uint64_t start, uint64_t count) const;
    std::function<void()> waitObserver_;
    std::mutex mutex_;
    std::condition_variable released_;
    std::vector<std::pair<uint64_t, uint64_t>> held_;   // ascending, disjoint
};

class RangeGuard {
public:
    RangeGuard(RangeLock& lock, uint64_t start, uint64_t count) : lock_(lock), start_(start), count_(count) {
        lock_.Acquire(start, count);
    }
    ~RangeGuard() { lock_.Release(start_, count_); }
    RangeGuard(const RangeGuard&) = delete;
    RangeGuard& operator=(const RangeGuard&) = delete;

private:
    RangeLock& lock_;
    uint64_t start_, count_;
};

using PlexMap = std::map<uint32_t, std::unique_ptr<Plex>>;

class PlextorIO : public DeviceMapperIO {
public:
    PlextorIO(uint32_t status, uint32_t volumeId) : status_(status), volumeId_(volumeId) {}
    virtual Common::Error CopyPlex(uint32_t source, const std::set<uint32_t>& targets, uint64_t count) = 0;
    virtual Common::Error RecalculateParity(uint32_t plexId, uint64_t count) = 0;
    void RaiseStatus(uint32_t status) {
        std::lock_guard<std::mutex> hold(statusMutex_);
        if (status > status_) status_ = status;
    }
    uint32_t GetStatus() const { return status_; }

protected:
    std::mutex statusMutex_;
    uint32_t status_;
    uint32_t volumeId_;
};

class FastPlextorIO : public PlextorIO {
public:
    FastPlextorIO(PlexMap* plexes, uint32_t status, uint32_t volumeId)
        : PlextorIO(status, volumeId), plexes_(plexes) {}
    Common::Error Io(uint32_t operation, uint64_t start, void* buffer, uint64_t count) override;
    Common::Error CopyPlex(uint32_t source, const std::set<uint32_t>& targets, uint64_t count) override;
    Common::Error RecalculateParity(uint32_t plexId, uint64_t count) override;
    RangeLock& GetRangeLock() { return lock_; }

private:
    Common::Error ReadAny(uint64_t start, void* buffer, uint64_t count);
    Common::Error WriteAll(const std::vector<PlexIO*>& plexes, uint64_t start, void* buffer, uint64_t count);

    PlexMap* plexes_;
    RangeLock lock_;
};

class Plextor : public IdObject {
public:
    // Reads "VolumeStatus" from the volume's variables.
    explicit Plextor(const VarContainer& vars);
    ~Plextor() override;
    // Builds a plex from its variables; returns its id.
    uint32_t BuildPlexIO(const VarContainer& vars, SimpleDiskMap* disks);
    // Raises 0x102C05 for an id not in the volume.
    Plex& FindPlex(uint32_t plexId);
    FastPlextorIO& GetIo() { return *io_; }
    const PlexMap& Plexes() const { return plexes_; }

private:
    PlexMap plexes_;
    std::unique_ptr<FastPlextorIO> io_;
};

}  // namespace DM
}  // namespace Fdisk
