// The FAT table handlers: 12-bit entries held as one run covering the whole
// copy, 16- and 32-bit entries reached one FAT sector at a time.  Only the
// active copy is read and written; the driver mirrors it at flush.
#define WZT_SOURCE_ID 0x00F50203

#include <algorithm>

#include "fsdriver/fat/fat_driver.h"

namespace FsDriver::Fat {

using Common::Layout::ByteView;

namespace {

// A value that is never a valid cluster: what an entry reads as when the
// table does not reach it.
constexpr uint32_t kOutside = 0x0FFFFFFF;

// Handles 12-bit entries, which take one and a half bytes and can straddle two sectors. The table
// is therefore loaded as a single run of blocks on first use and kept, and the other methods go
// through GetEntry() and SetEntry() without regard to sector borders.
class Fat12Handler : public FATHandler {
public:
    using FATHandler::FATHandler;

    uint32_t GetEntry(uint32_t cluster) override {
        Load();
        // Clusters 2 and 3 share bytes 3 to 5: cluster 2 is the low 12 bits of the word at 3,
        // cluster 3 the high 12 bits of the word at 4.
        const auto word = ByteView(table_.Data(), table_.ByteSize()).Le16At(uint64_t(cluster) * 3 / 2);
        if (!word) return kOutside;
        return cluster & 1 ? *word >> 4 : *word & 0xFFF;
    }

    // Takes run.next as the start and returns the half-open range first..end. For the chain 5, 6,
    // 7, 10 it gives first 5, end 8 and next 10. An end-of-chain value left in next makes the
    // following call return false.
    bool NextRun(ClusterRun& run) override {
        const uint32_t start = run.next;
        if (!driver_.IsValidCluster(start)) return false;
        run.first = start;
        run.end = start + 1;
        for (;;) {
            run.next = GetEntry(run.end - 1);
            if (run.next != run.end || !driver_.IsValidCluster(run.next)) break;
            ++run.end;
        }
        return true;
    }

    bool FindFreeRun(ClusterRun& run, bool wrap) override {
        const uint32_t limit = driver_.ClusterCount() + 2;
        // Counts the clusters still to be examined, so a wrapping search ends after one full
        // round.
        uint64_t budget = driver_.ClusterCount();
        for (;;) {
            uint32_t cursor = driver_.ClampClusterHint(run.next);
            const uint32_t passEnd = uint32_t(std::min<uint64_t>(limit, cursor + budget));
            for (uint32_t i = cursor; i < passEnd; ++i) {
                if (GetEntry(i) != 0) continue;
                run.first = i;
                uint32_t end = i + 1;
                while (end < limit && GetEntry(end) == 0) ++end;
                run.end = end;
                // Cluster `end` was just seen in use, or is the limit, so the next search can
                // start behind it.
                run.next = std::min(end + 1, limit);
                return true;
            }
            budget -= passEnd - cursor;
            // When wrapping, progress depends on ClampClusterHint() turning a position at the
            // limit into a lower cluster.
            run.next = passEnd;
            if (budget == 0 || !wrap) return false;
        }
    }

    void SetEntry(uint32_t cluster, uint32_t value) override {
        Load();
        const uint64_t offset = uint64_t(cluster) * 3 / 2;
        const auto view = table_.View();
        const auto word = view.View().Le16At(offset);
        if (!word) RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
        table_.PrepareWrite();
        // The word also holds four bits of the neighbouring entry, which must survive. Storing
        // 0x123 over 0xABCD gives 0x123D for an odd cluster and 0xA123 for an even one.
        const uint16_t stored = cluster & 1 ? uint16_t((*word & 0x000F) | (value << 4))
                                            : uint16_t((*word & 0xF000) | (value & 0xFFF));
        (void)view.Write(offset, Common::Layout::Le16::From(stored));
        table_.MarkDirty();
    }

    uint32_t CountFree() override {
        uint32_t free = 0;
        for (uint32_t cluster = 2; cluster < driver_.ClusterCount() + 2; ++cluster)
            if (GetEntry(cluster) == 0) ++free;
        return free;
    }

private:
    void Load() {
        if (table_) return;
        const uint64_t sectorSize = driver_.SectorSize();
        // (count * 3 + 5) / 2 is the offset of the last byte of the last entry. With 512-byte
        // sectors, 339 clusters give 511 and one sector, 340 give 512 and two.
        uint64_t sectors = ((uint64_t(driver_.ClusterCount()) * 3 + 5) / 2) / sectorSize + 1;
        // Entries beyond a table that is too short then read as kOutside, which is not 0 and so
        // never looks free.
        sectors = std::min<uint64_t>(sectors, driver_.FatSize());
        table_ = driver_.GetBlocks(driver_.ActiveFatStart(), sectors);
    }

    CacheBlockRef table_;
};

// Serves the entry widths that divide a sector evenly, so no entry crosses a border and holding
// one FAT sector at a time is enough. Mask selects the bits of an entry that count.
template <typename Entry, uint32_t Mask>
class FatXXHandler : public FATHandler {
public:
    explicit FatXXHandler(FATDriver& driver)
        : FATHandler(driver), entriesPerSector_(driver.SectorSize() / uint32_t(sizeof(Entry))) {}

    uint32_t GetEntry(uint32_t cluster) override {
        const auto view = Sector(cluster);
        // With 512-byte sectors and 16-bit entries, cluster 300 is entry 44 of FAT sector 1, at
        // byte 88.
        const uint64_t offset = uint64_t(cluster % entriesPerSector_) * sizeof(Entry);
        if (sizeof(Entry) == 2) return view.View().Le16At(offset).value_or(0xFFFF);
        return view.View().Le32At(offset).value_or(kOutside) & Mask;
    }

    bool NextRun(ClusterRun& run) override {
        const uint32_t start = run.next;
        if (!driver_.IsValidCluster(start)) return false;
        run.first = start;
        run.end = start + 1;
        for (;;) {
            run.next = GetEntry(run.end - 1);
            if (run.next != run.end || !driver_.IsValidCluster(run.next)) break;
            // A run ends at the border of a FAT sector even if the chain goes on consecutively.
            // With 256 entries per sector, the chain 254, 255, 256 gives 254..256 with next 256,
            // so callers can get adjacent runs.
            if (run.end / entriesPerSector_ != (run.end - 1) / entriesPerSector_) break;
            ++run.end;
        }
        return true;
    }

    // Searches sector by sector from run.next. With 100 clusters and a start at 50 it examines 50
    // to 101, then 2 to 49 if `wrap` is set.
    bool FindFreeRun(ClusterRun& run, bool wrap) override {
        const uint32_t limit = driver_.ClusterCount() + 2;
        uint64_t budget = driver_.ClusterCount();
        uint32_t cursor = run.next;
        while (budget != 0) {
            if (cursor >= limit) {
                if (!wrap) return false;
                cursor = 2;
            }
            const uint32_t chunk = std::min(entriesPerSector_ - cursor % entriesPerSector_, limit - cursor);
            // The budget limits where a run may begin; once found, the run may extend to chunkEnd.
            const uint32_t scan = uint32_t(std::min<uint64_t>(chunk, budget));
            const uint32_t chunkEnd = cursor + chunk;
            for (uint32_t i = cursor; i < cursor + scan; ++i) {
                if (GetEntry(i) != 0) continue;
                run.first = i;
                uint32_t end = i + 1;
                while (end < chunkEnd && GetEntry(end) == 0) ++end;
                run.end = end;
                // Skips the used clusters behind the run while their sector is at hand, so the
                // next search starts at a free cluster or at the chunk's end.
                uint32_t next = end;
                while (next < chunkEnd && GetEntry(next) != 0) ++next;
                run.next = next;
                return true;
            }
            cursor += scan;
            budget -= scan;
        }
        run.next = cursor;
        return false;
    }

    void SetEntry(uint32_t cluster, uint32_t value) override {
        const auto view = Sector(cluster);
        const uint64_t offset = uint64_t(cluster % entriesPerSector_) * sizeof(Entry);
        // Sector() returns an empty view for a cluster beyond the table, which ends up here as an
        // error.
        if (!view.Has(offset, sizeof(Entry))) RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
        held_.PrepareWrite();
        if (sizeof(Entry) == 2)
            (void)view.Write(offset, Common::Layout::Le16::From(uint16_t(value)));
        else
            (void)view.Write(offset, Common::Layout::Le32::From(value & Mask));
        held_.MarkDirty();
    }

    uint32_t CountFree() override {
        uint32_t free = 0;
        const uint32_t limit = driver_.ClusterCount() + 2;
        // Ascending order keeps neighbouring lookups in the held sector, so each FAT sector is
        // requested once.
        for (uint32_t cluster = 2; cluster < limit; ++cluster)
            if (GetEntry(cluster) == 0) ++free;
        return free;
    }

private:
    // A request for another sector replaces held_, so a view must not be kept across calls for
    // different clusters.
    Common::Layout::MutableByteView Sector(uint32_t cluster) {
        const uint32_t index = cluster / entriesPerSector_;
        if (index >= driver_.FatSize()) return {};
        if (index != heldIndex_) {
            held_ = driver_.GetBlocks(uint64_t(driver_.ActiveFatStart()) + index, 1);
            // Updated only after GetBlocks() has returned, so an error raised there leaves index
            // and block matching.
            heldIndex_ = index;
        }
        return held_.View();
    }

    uint32_t entriesPerSector_;
    // No cluster maps to this index, so the first access always loads a sector.
    uint32_t heldIndex_ = 0xFFFFFFFF;
    CacheBlockRef held_;
};

}  // namespace

std::unique_ptr<FATHandler> MakeFat12Handler(FATDriver& driver) { return std::make_unique<Fat12Handler>(driver); }
std::unique_ptr<FATHandler> MakeFat16Handler(FATDriver& driver) {
    return std::make_unique<FatXXHandler<uint16_t, 0xFFFF>>(driver);
}
std::unique_ptr<FATHandler> MakeFat32Handler(FATDriver& driver) {
    // Only the low 28 bits of a FAT32 entry hold the cluster value.
    return std::make_unique<FatXXHandler<uint32_t, 0x0FFFFFFF>>(driver);
}

}  // namespace FsDriver::Fat
