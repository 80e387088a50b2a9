#define WZT_SOURCE_ID 0x00F70206
#include <algorithm>
#include <cstring>

#include "resizer/fat/fat_processor.h"

namespace resizer {

namespace {

constexpr uint32_t kFat16Written = 65518;
constexpr uint32_t kFat32Written = 0x0FFFFFEEu;

bool IsLayoutPowerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

}  // namespace

uint32_t FATProcessor::FitClusters(uint64_t data) const {
    const uint32_t spc = sectorsPerBlock;
    uint64_t low = 0, high = std::min<uint64_t>(data / spc, 0xFFFFFFFFull);
    auto fits = [&](uint64_t c) { return uint64_t(fatCount_) * GetFATSize(uint32_t(c)) + c * spc <= data; };
    while (low < high) {
        uint64_t mid = low + (high - low + 1) / 2;
        if (fits(mid))
            low = mid;
        else
            high = mid - 1;
    }
    return uint32_t(low);
}

// ---- FAT12 and FAT16 ----

void FAT16Processor::ApplyRootSize(const OperationParameters* params) {
    const uint32_t limit = 0x1FFFE0u / sectorSize;
    const uint32_t requested = params->rootSize;
    if (requested > limit) RESIZER_THROW(1, kErrFormatImpossible, "Format impossible");
    const uint32_t needed = (rootEntries_ * 32 + sectorSize - 1) / sectorSize;
    if (needed > limit) RESIZER_THROW(2, kErrResizeImpossible, "Resize impossible");
    if (requested == 0) {
        rootSectors_ = std::max(needed, 0x4000u / sectorSize);
    } else if (requested < needed) {
        if (params->disableFitting) RESIZER_THROW(3, kErrResizeImpossible, "Resize impossible");
        rootSectors_ = needed;
    } else {
        rootSectors_ = requested;
    }
}

uint32_t FAT16Processor::GetSystemAreaRoom() const {
    uint32_t limit = 0x1FFFE0u / sectorSize;
    return rootSectors_ < limit ? limit - rootSectors_ : 0;
}

bool FAT16Processor::ComputeClusterCount(const OperationParameters*) {
    minClusters_ = std::max(1u, GetUsedClusterCount());
    // A count of exactly 4085 is read as FAT16 by the other systems while
    // its FAT would be written with 12-bit entries: a layout never has it.
    if (minClusters_ == kFat12Clusters) minClusters_ = kFat12Clusters + 1;
    const uint64_t system = uint64_t(reservedSectors_) + rootSectors_;
    const uint64_t data = fsSectors > system ? fsSectors - system : 0;
    uint32_t clusters = FitClusters(data);
    if (clusters == kFat12Clusters) clusters = kFat12Clusters - 1;
    if (clusters > kFat16Written) {
        blockCount = kFat16Written;
        return false;
    }
    blockCount = clusters;
    return true;
}

// ---- FAT32 ----

bool FAT32Processor::ComputeClusterCount(const OperationParameters* params) {
    minClusters_ = std::max(GetUsedClusterCount(), params->allowSmallFat32 ? 1u : 65536u);
    const uint64_t data = fsSectors > reservedSectors_ ? fsSectors - reservedSectors_ : 0;
    uint32_t clusters = FitClusters(data);
    if (clusters > kFat32Written) {
        blockCount = kFat32Written;
        return false;
    }
    blockCount = clusters;
    return (sectorsPerBlock > 7 && clusters <= 0x200000) || sectorsPerBlock >= 64;
}

void FAT32Processor::CalculateParameters(const OperationParameters* params, FSProcessor* source) {
    FATProcessor::CalculateParameters(params, source);
    if (!source) rootBlock_ = 0;
}

// ---- the shared calculation ----

void FATProcessor::CalculateParameters(const OperationParameters* given, FSProcessor* source) {
    OperationParameters defaults;
    const OperationParameters* params = given ? given : &defaults;
    if (sectorSize < 512 || sectorSize > 4096 || !IsLayoutPowerOfTwo(sectorSize))
        RESIZER_THROW(4, kErrFormatImpossible, "Format impossible");
    if (fsSectors > 0xFFFFFFFFull) fsSectors = 0xFFFFFFFFull;
    const uint64_t length = fsSectors;

    // The source is a FAT volume or a merge of two; its FAT processor is
    // the volume whose root directory and boot sector the new one takes.
    FATSourceProcessor* fatSource = nullptr;
    FATProcessor* from = nullptr;
    if (source) {
        otherKind_ = source->GetKind();
        fatSource = dynamic_cast<FATSourceProcessor*>(source);
        from = fatSource ? fatSource->GetFATProcessor() : nullptr;
        if ((otherKind_ != 12 && otherKind_ != 13) || !from || source->sectorSize != sectorSize)
            RESIZER_THROW(5, kErrResizeImpossible, "Resize impossible");
        std::memcpy(clustersPerSize, fatSource->clustersPerSize, sizeof clustersPerSize);
        rootEntries_ = from->rootEntries_;
    }
    if (params->joinFatCopies) {
        CalculateJoinedLayout(from, source, params);
        return;
    }

    reservedSectors_ = params->reservedSectors;
    if (reservedSectors_ == 0) reservedSectors_ = GetKind() == 13 ? 32 : (from && otherKind_ == 12 ? from->reservedSectors_ : 1);
    // A volume whose copies were joined for room gets its FAT count back.
    const uint32_t fromCount = from && from->fatCount_ == 1 && countAfterJoin_ ? countAfterJoin_ : from ? from->fatCount_ : 2;
    uint32_t fats = params->fatCount ? params->fatCount : fromCount;
    if (fats >= 128) RESIZER_THROW(6, kErrFormatImpossible, "Format impossible");
    fatCount_ = uint8_t(fats);
    ApplyRootSize(params);

    const uint32_t largest = params->enable64KClusters ? 128 : 64;
    uint32_t chosen = 1;
    if (params->blockSize) {
        if (!IsLayoutPowerOfTwo(params->blockSize) || params->blockSize > largest)
            RESIZER_THROW(7, kErrFormatImpossible, "Format impossible");
        chosen = params->blockSize;
    } else if (const uint32_t kept = InPlaceClusterSize(from, source, params, length)) {
        chosen = kept;
    } else {
        const uint32_t preferredMinimum =
            params->alignment && params->alignment <= 128 && IsLayoutPowerOfTwo(params->alignment) ? params->alignment : 1;
        bool found = false;
        uint64_t bestSum = 0;
        for (uint32_t spc = largest; spc; spc /= 2) {
            // The trial size is the cluster size every count below reads:
            // the used clusters, the FAT size and the fit.
            sectorsPerBlock = spc;
            clusterSectors_ = spc;
            fsSectors = length;
            bool preferred = ComputeClusterCount(params);
            if (blockCount < minClusters_) continue;
            if (params->minimizeSize) {
                uint64_t sum = uint64_t(GetFATSize(minClusters_)) * fatCount_ + uint64_t(minClusters_) * spc;
                if (!found || sum <= bestSum) {
                    chosen = spc;
                    bestSum = sum;
                }
            } else if (!found || (preferred && spc >= preferredMinimum)) {
                chosen = spc;
            }
            found = true;
        }
    }
    sectorsPerBlock = chosen;
    clusterSectors_ = chosen;
    fsSectors = length;
    ComputeClusterCount(params);
    if (blockCount < minClusters_) {
        if (source) RESIZER_THROW(8, kErrResizeImpossible, "Resize impossible");
        RESIZER_THROW(9, kErrFormatImpossible, "Format impossible");
    }
    if (params->minimizeSize) blockCount = minClusters_;
    if (fatSource) fatSource->SetDestination(this);

    fatSize_ = GetFATSize(blockCount);
    firstDataSector_ = GetFirstDataSector();
    const uint32_t rootAsNeeded = rootSectors_;
    if (!params->minimizeSize) AlignDataArea(params);
    // A pass that clears room for a larger system area keeps the old
    // layout, and with it the FAT copy the old volume reads (its boot
    // sector says which): that copy takes the moved chains first.
    if (params->keepFirstBlocksFree && InPlaceAtSameStart(from, source, params)) activeFat_ = from->activeFat_;
    // A root that needs more room than the old one (a full root and a
    // label to place) takes the new layout.
    if (InPlaceAtSameStart(from, source, params) && rootAsNeeded <= from->rootSectors_)
        KeepSystemAreaOf(from, params);
    clearBeforeResize_ = 0;
    placedBehind_ = false;
    placedOverCopies_ = false;
    joining_ = false;
    numbersKeptInCopies_ = false;
    keepFrontFree_ = params->keepFirstBlocksFree;
    // A change of the entry width or of the cluster size takes the old
    // copies when the new system area fits there (no clearing first), else
    // the room behind.
    if (InPlaceAtSameStart(from, source, params) &&
        (ChangesEntryWidth(from) || from->clusterSectors_ != clusterSectors_ || fatCount_ < from->fatCount_))
        PlaceSystemAreaInCopies(from, params);
    if (InPlaceAtSameStart(from, source, params) && !placedBehind_ && !NumbersClustersAs(from))
        PlaceSystemAreaBehind(from, params);
    if (InPlaceAtSameStart(from, source, params) && !placedBehind_ && clearBeforeResize_ == 0 &&
        !NumbersClustersAs(from))
        PlaceSystemAreaInCopies(from, params);
    changesClustersInPlace_ = InPlaceAtSameStart(from, source, params) && !NumbersClustersAs(from) &&
                              length >= from->fsSectors &&
                              (clusterSectors_ != from->clusterSectors_ || fatCount_ != from->fatCount_);
    const uint64_t total = uint64_t(clusterSectors_) * blockCount + firstDataSector_;
    if (total > length) RESIZER_INTERNAL(10, "FAT layout beyond the partition");
    fsSectors = total;
    hiddenSectors_ = uint32_t(startSector) - params->extPartitionStart;
    const uint32_t used = GetUsedClusterCount();
    freeBlocks = blockCount > used ? blockCount - used : 0;

    // On the source's own disk the new system area must not cover a
    // cluster the source knows to be bad: FATs and boot sectors written
    // there could not be read back.
    if (fatSource && disk && disk == source->disk &&
        (fatSource->GetSectorState(startSector, firstDataSector_) & kSectorBad))
        RESIZER_THROW(11, kErrBadBlocks, "Unable to resize partition with bad blocks");
    if (from) {
        std::memcpy(volumeLabel, from->volumeLabel, sizeof volumeLabel);
        std::memcpy(label_.bytes, from->label_.bytes, sizeof label_.bytes);
        std::memcpy(bootLabel_, from->bootLabel_, sizeof bootLabel_);
        filesCount = source->filesCount;
        directoriesCount = source->directoriesCount;
        totalFileBytes = source->totalFileBytes;
        bootCodeKind_ = from->bootCodeKind_;
        std::memcpy(loaderName_, from->loaderName_, sizeof loaderName_);
        if (!params->newSerialNumber) std::memcpy(volumeId, from->volumeId, 4);
    }
    label_.present = (!source || params->setVolumeLabel) ? 1 : 0;
    if (params->setVolumeLabel) {
        SetLabelText(params->volumeLabel);
        if (from) from->SetLabelText(params->volumeLabel);
    }
    label_.dirtyRequest = params->markDirty;
    phase_ = 3;
}

bool FATProcessor::InPlaceAtSameStart(const FATProcessor* from, const FSProcessor* source,
                                      const OperationParameters* params) const {
    return from && static_cast<const FSProcessor*>(from) == source && disk && disk == source->disk &&
           startSector == from->startSector && !params->minimizeSize && from->GetKind() == GetKind();
}

// In place at the same start and with no cluster size asked for, the old
// cluster size is kept when the new length holds the used clusters at that
// size: the clusters then keep their numbers (KeepSystemAreaOf), or, where
// the FAT's entry width changes (12 and 16 bits), their places behind a
// system area of the new width (PlaceSystemAreaBehind).  0 when it does not
// apply.
uint32_t FATProcessor::InPlaceClusterSize(const FATProcessor* from, const FSProcessor* source,
                                          const OperationParameters* params, uint64_t length) {
    if (!InPlaceAtSameStart(from, source, params)) return 0;
    const uint32_t spc = from->clusterSectors_;
    sectorsPerBlock = spc;
    clusterSectors_ = spc;
    fsSectors = length;
    (void)ComputeClusterCount(params);
    const uint32_t limit = GetKind() == 13 ? kFat32Written : kFat16Written;
    if (blockCount < minClusters_ || blockCount >= limit) return 0;
    return spc;
}

// A resize in place that keeps its start keeps the old reserved area, FAT
// size and root directory, so the data area starts where it did and every
// cluster keeps its number: a FAT longer than its clusters need is read
// by every reader, and the old boot sector still describes a whole volume
// (its tail free) once the new FAT and root are written, until the new
// boot sector replaces it.  Kept only when the new clusters fit the old
// FAT with entries of the same width and the cluster size is the same.
void FATProcessor::KeepSystemAreaOf(const FATProcessor* from, const OperationParameters* params) {
    // What the caller asked for is not overridden.
    if ((params->reservedSectors && params->reservedSectors != from->reservedSectors_) ||
        (params->fatCount && params->fatCount != from->fatCount_) ||
        (params->rootSize && params->rootSize != from->rootSectors_))
        return;
    if (from->clusterSectors_ != clusterSectors_ || from->fatCount_ != fatCount_ ||
        from->activeFat_ != activeFat_)
        return;
    const uint32_t oldSize = fatSize_, oldFirst = firstDataSector_, oldCount = blockCount;
    const uint32_t oldReserved = reservedSectors_, oldRoot = rootSectors_;
    reservedSectors_ = from->reservedSectors_;
    rootSectors_ = from->rootSectors_;
    fatSize_ = from->fatSize_;
    firstDataSector_ = GetFirstDataSector();
    // fsSectors is the partition's length here.
    const uint64_t data = fsSectors > firstDataSector_ ? (fsSectors - firstDataSector_) / clusterSectors_ : 0;
    const uint32_t count = uint32_t(std::min<uint64_t>(blockCount, data));
    const bool twelve = GetKind() == 12 && count <= kFat12Clusters;
    const bool oldTwelve = GetKind() == 12 && from->blockCount <= kFat12Clusters;
    if (firstDataSector_ != from->firstDataSector_ || count < minClusters_ || count == 0 || twelve != oldTwelve ||
        GetFATSize(count) > fatSize_) {
        fatSize_ = oldSize;
        firstDataSector_ = oldFirst;
        blockCount = oldCount;
        reservedSectors_ = oldReserved;
        rootSectors_ = oldRoot;
        return;
    }
    blockCount = count;
}

// A resize in place at the same start whose FAT must grow would write its
// new FAT over the old one, and until its boot sector is written neither
// volume could be read.  So the new system area goes behind the old one
// instead: the reserved area takes the old FATs (and the old fixed root;
// on FAT32 only the first FAT, the new ones going over the other copies),
// the new FATs and root lie over the old volume's first clusters, and the
// data area starts a whole number of clusters later than the old one, so
// that every other cluster keeps its place (its number shifts by that
// count).  What the old volume holds in those first clusters is moved out
// first by a resize of its own that keeps the old layout
// (`RoomToClearFirst`); the system area is then written into free
// clusters, and the boot sector makes the new volume.  Taken only with the
// cluster size kept and no FAT copy dropped, entries of the same width on
// both sides, a reserved area the boot sector can hold, and room in the old
// volume for what the clearing moves (those clusters' data and every
// directory, which a resize always copies); else the layout stays as
// calculated.
// A volume too full for that room whose FATs are read through the first
// copy first joins its copies into one FAT (OperationParameters::
// joinFatCopies): that FAT covers more clusters, so the volume grows over
// the partition with every cluster in place, and the clearing and the
// layout behind follow from there, the FAT count restored.
// A change of the entry width (FAT12 to FAT16 or back) cannot keep the old
// FAT beside the new one either, whether the volume grows or shrinks: its
// system area goes behind the old one the same way, where it does not fit
// in the old copies after the first (PlaceSystemAreaInCopies, tried first),
// nor can a FAT copy more than the old volume has.  A shrink then moves the
// clusters past its end as any shrink does.
// Nor can a change of the cluster size or of the FAT count whose new FATs
// do not fit in the old copies after the first (into smaller clusters the
// FAT grows; a volume of one FAT has no such copy; fewer copies of a volume
// that grows): its system area goes behind the old one the same way, over
// the old volume's first clusters cleared first.  The new data area starts
// a whole number of new clusters behind the old one, so that into smaller
// clusters every old cluster maps onto whole new ones and its data stays;
// the other clusters move as in any change of the cluster size, before the
// FATs that point at them are written.  Without room for the clearing the
// layout stays as calculated.
void FATProcessor::PlaceSystemAreaBehind(const FATProcessor* from, const OperationParameters* params) {
    // From a volume whose copies were joined the count comes back.
    const bool joined = from->fatCount_ == 1 && countAfterJoin_ && fatCount_ == countAfterJoin_;
    // More copies than the old volume has cannot go where the old ones are.
    const bool addsCopies = !joined && fatCount_ > from->fatCount_;
    // Another cluster size, or fewer copies than the old copies after the
    // first could take (PlaceSystemAreaInCopies, tried first): the new
    // system area goes behind the old one whatever the FAT sizes.  Another
    // cluster size moves every cluster but those that map onto whole new
    // ones.
    const bool changes = !joined && (from->clusterSectors_ != clusterSectors_ || fatCount_ < from->fatCount_);
    if (params->reservedSectors ||
        (params->fatCount && params->fatCount != from->fatCount_ && !joined && !addsCopies && !changes))
        return;
    const bool widthChanges = ChangesEntryWidth(from);
    // An old volume that reads another copy than the first (mirroring off)
    // keeps it until the new boot sector: the new system area then goes
    // behind every old copy (see `reserved` below), and the new volume
    // mirrors its copies.
    if ((from->clusterSectors_ != clusterSectors_ && !changes) ||
        (from->fatCount_ != fatCount_ && !joined && !addsCopies && !changes) ||
        (from->activeFat_ != activeFat_ && activeFat_ != 0))
        return;
    if (!widthChanges && !addsCopies && !changes &&
        ((fatSize_ <= from->fatSize_ && !joined) || firstDataSector_ <= from->firstDataSector_))
        return;
    // A shrink keeps what fits (its data past the end moves), a grow every
    // cluster of the old volume.
    const bool shrinks = blockCount < from->blockCount;
    const uint32_t spc = clusterSectors_;
    const uint32_t oldSpc = from->clusterSectors_;
    const uint32_t oldData = from->firstDataSector_;
    const uint32_t limit = GetKind() == 13 ? kFat32Written : kFat16Written;
    const uint32_t root = GetKind() == 13 ? 0 : rootSectors_;
    // The layout behind a reserved area of at least `reserved` sectors:
    // its cluster count, FAT size, first data sector (0: none settles) and
    // the reserved area's padded length.
    auto behind = [&](uint64_t reserved, uint32_t& count, uint32_t& fat, uint64_t& first, uint64_t& padded) {
        first = 0;
        // Each step can only shrink the FAT, so the padding settles at once
        // or after a step or two.
        for (int step = 0; step < 8 && first == 0; ++step) {
            const uint64_t system = reserved + root;
            if (reserved > 0xFFFF || fsSectors <= system) return;
            count = std::min(FitClusters(fsSectors - system), limit);
            fat = GetFATSize(count);
            const uint64_t start = system + uint64_t(fatCount_) * fat;
            const uint32_t pad = uint32_t((spc - (start - oldData) % spc) % spc);
            if (pad == 0)
                first = start;
            else
                reserved += pad;
        }
        padded = reserved;
    };
    // The new system area lies over the old volume's first clusters up to
    // `first`: none of them may be bad, or the FATs and root written there
    // could not be read back (the layout then stays as calculated).
    auto overBad = [&](uint64_t first) {
        return first > oldData && (const_cast<FATProcessor*>(from)->GetSectorState(
                                       startSector + oldData, uint32_t(first - oldData)) & kSectorBad);
    };
    // What the clearing of the first `front` clusters moves (their data
    // and every directory), and the room it has behind them in the old
    // volume's clusters and `beyond` clusters more.
    auto clearing = [&](uint32_t front, uint32_t beyond, uint32_t& toMove, uint32_t& room, bool& frontUsed) {
        from->ClearingCounts(front, &toMove, &room, &frontUsed);
        room += beyond;
    };
    // The old volume is read through its first FAT (and, on FAT12/16, its
    // fixed root behind the last copy) until the new boot sector: on FAT32
    // with the first copy active the new FATs may begin right after it,
    // over the other copies, which leaves less of the old data area to
    // clear.
    uint64_t reserved = oldData;
    if (GetKind() == 13 && from->activeFat_ == 0 && fatCount_ > 1)
        reserved = uint64_t(from->reservedSectors_) + from->fatSize_;
    uint32_t count = 0, fat = 0;
    uint64_t first = 0;
    behind(reserved, count, fat, first, reserved);
    // A FAT32 volume whose first FAT alone is more than the reserved area
    // can hold (beside the old reserved sectors, more than 65,535 sectors:
    // some 8.4 million clusters) keeps its reserved area, and the new FATs go over the old
    // ones (placedOverCopies_): the second copy first, over the old second
    // copy's tail and the cleared clusters, while the old volume reads its
    // first copy.  The data area starts a whole number of clusters behind
    // the old one: the FATs are made longer than their clusters need where
    // that takes it there.
    bool over = false;
    if ((first == 0 || reserved > 0xFFFF) && GetKind() == 13 && !joined && !addsCopies && !changes &&
        !widthChanges && !shrinks && fatCount_ == 2 && from->fatCount_ == 2 && from->activeFat_ == 0 &&
        fsSectors > from->reservedSectors_) {
        reserved = from->reservedSectors_;
        first = 0;
        count = std::min(FitClusters(fsSectors - reserved), limit);
        fat = GetFATSize(count);
        if (fat > from->fatSize_) {
            const uint32_t unit = std::max(1u, spc / 2);
            fat = from->fatSize_ + (fat - from->fatSize_ + unit - 1) / unit * unit;
            const uint64_t start = reserved + uint64_t(fatCount_) * fat;
            if (fsSectors > start) {
                count = uint32_t(std::min<uint64_t>(count, (fsSectors - start) / spc));
                first = start;
                over = true;
            }
        }
    }
    // Into another cluster size the clusters are counted anew, and with
    // fewer copies a shrink moves what lies past its end: the used clusters
    // must fit (minClusters_).
    const bool keeps = joined ? uint64_t(count) + (first - oldData) / spc >= from->blockCount
                              : count >= from->blockCount || ((widthChanges || addsCopies) && shrinks) || changes;
    // The entries keep the width the layout calculated (the old one but
    // where it changes).
    if (first == 0 || reserved > 0xFFFF || count < minClusters_ || !keeps ||
        (GetKind() == 12 && (count == kFat12Clusters || (count <= kFat12Clusters) != (blockCount <= kFat12Clusters))))
        return;
    if (overBad(first)) return;
    // The old volume's clusters the new system area covers (the data area
    // starts on a whole number of new clusters behind the old one: into
    // smaller clusters each old cluster past it maps onto whole new ones).
    const uint32_t front = uint32_t((first - oldData + oldSpc - 1) / oldSpc);
    uint32_t toMove = 0, room = 0;
    bool frontUsed = false;
    clearing(front, 0, toMove, room, frontUsed);
    // Without room to clear, a change of the cluster size or the FAT count
    // keeps the layout calculated.
    if (toMove > room && (changes || over)) return;
    if (toMove > room) {
        // Too full to clear: a join of the copies first, when the layout
        // behind the joined volume then has its room.  The joined volume's
        // data starts where the old one's does, its reserved area ending
        // there on either FAT type.
        const uint32_t joinedCount = joined ? 0 : JoinedClusterCount(from, fsSectors);
        if (joinedCount <= from->blockCount || params->fatCount) return;
        uint32_t nextCount = 0, nextFat = 0;
        uint64_t nextFirst = 0, nextReserved = 0;
        behind(oldData, nextCount, nextFat, nextFirst, nextReserved);
        if (nextFirst == 0 || nextReserved > 0xFFFF || nextCount < minClusters_ ||
            uint64_t(nextCount) + (nextFirst - oldData) / spc < joinedCount || overBad(nextFirst))
            return;
        const uint32_t nextFront = uint32_t((nextFirst - oldData) / spc);
        clearing(nextFront, joinedCount - std::max(from->blockCount, nextFront), toMove, room, frontUsed);
        if (toMove > room) return;
        countAfterJoin_ = fatCount_;
        clearBeforeResize_ = nextFront;
        clearing_ = OperationParameters();
        clearing_.fs = from->GetKind();
        clearing_.joinFatCopies = 1;
        clearing_.extPartitionStart = params->extPartitionStart;
        clearing_.callback = params->callback;
        clearing_.callbackParent = params->callbackParent;
        return;
    }
    reservedSectors_ = uint32_t(reserved);
    fatSize_ = fat;
    blockCount = count;
    firstDataSector_ = uint32_t(first);
    placedBehind_ = true;
    placedOverCopies_ = over;
    if (!frontUsed) return;
    clearBeforeResize_ = front;
    clearing_ = OperationParameters();
    clearing_.fs = from->GetKind();
    clearing_.blockSize = oldSpc;
    clearing_.reservedSectors = from->reservedSectors_;
    clearing_.fatCount = from->fatCount_;
    clearing_.rootSize = uint16_t(from->rootSectors_);
    clearing_.allowSmallFat32 = 1;
    clearing_.extPartitionStart = params->extPartitionStart;
    clearing_.doNotFixGeometry = params->doNotFixGeometry;
    clearing_.callback = params->callback;
    clearing_.callbackParent = params->callbackParent;
    clearing_.keepFirstBlocksFree = front;
}

void FATProcessor::ClearingCounts(uint32_t front, uint32_t* toMove, uint32_t* freeBehind, bool* frontUsed) const {
    // Counted a bitmap word at a time: the used clusters before `front` and
    // behind it, and the directories' among the latter (their ranks follow
    // those of the front's).
    const uint32_t end = blockCount, split = std::min(front, end);
    const uint32_t bits = std::min(end, used_.Bits());
    const uint32_t usedFront = std::min(split, bits) ? CountBits(used_.Data(), 0, std::min(split, bits)) : 0;
    const uint32_t usedAll = usedFront + (split < bits ? CountBits(used_.Data(), split, bits) : 0);
    const uint32_t dirEnd = std::min(usedAll, dirBlocks_.Bits());
    const uint32_t dirsBehind = usedFront < dirEnd ? CountBits(dirBlocks_.Data(), usedFront, dirEnd) : 0;
    *frontUsed = usedFront != 0;
    *toMove = usedFront + dirsBehind;
    *freeBehind = (end - split) - (usedAll - usedFront);
}

// A resize in place at the same start that changes the cluster size or the
// FAT count (so that the system area cannot be kept) would write its first
// FAT over the old one.  Where the new system area fits in the old FAT
// copies after the first (which the old volume, reading its first copy,
// never reads), it goes there instead, with no clearing first: the
// reserved area takes the old first FAT, the new FATs (and the fixed root)
// follow it, and the boot sector makes the new volume once they are
// written.  Taken when the cost in clusters is no more than twice that of
// the larger reserved area; else the system area goes behind the old one
// (PlaceSystemAreaBehind).
void FATProcessor::PlaceSystemAreaInCopies(const FATProcessor* from, const OperationParameters* params) {
    if (params->reservedSectors || from->fatCount_ < 2 || from->activeFat_ != 0 || fatCount_ == 0) return;
    const uint32_t spc = clusterSectors_;
    const uint64_t reserved = uint64_t(from->reservedSectors_) + from->fatSize_;
    const uint64_t end = uint64_t(from->reservedSectors_) + uint64_t(from->fatCount_) * from->fatSize_;
    const uint32_t root = GetKind() == 13 ? 0 : rootSectors_;
    if (reserved > 0xFFFF || reserved + root >= end || fsSectors <= end) return;
    const uint32_t limit = GetKind() == 13 ? kFat32Written : kFat16Written;
    // The most clusters the partition holds behind that reserved area, as
    // many as the FATs the room up to `end` takes can hold.
    uint32_t count = std::min(FitClusters(fsSectors - reserved - root), limit);
    uint32_t fat = GetFATSize(count);
    if (root && reserved + uint64_t(fatCount_) * fat + root > end && fatCount_ < from->fatCount_ &&
        spc == from->clusterSectors_) {
        // Fewer copies of a FAT12/16 volume, the cluster size kept: the
        // FATs of the old size go into the last old copies, so the fixed root
        // and the data area stay where they are and every cluster keeps its
        // number (the old first FAT then takes the new chains beside the old
        // ones before the root is written, see WriteSystemArea).
        const uint64_t shifted =
            uint64_t(from->reservedSectors_) + uint64_t(from->fatCount_ - fatCount_) * from->fatSize_;
        const uint64_t bytes = uint64_t(from->fatSize_) * sectorSize;
        const uint64_t entries = from->blockCount <= kFat12Clusters ? bytes * 2 / 3 : bytes / 2;
        const uint32_t kept = uint32_t(std::min<uint64_t>(
            {blockCount, (fsSectors - from->firstDataSector_) / spc, entries > 2 ? entries - 2 : 0}));
        if (shifted > 0xFFFF || rootSectors_ != from->rootSectors_ || GetFATSize(kept) > from->fatSize_ ||
            kept < minClusters_ || kept == kFat12Clusters ||
            (kept <= kFat12Clusters) != (from->blockCount <= kFat12Clusters) ||
            uint64_t(kept) + (shifted - reservedSectors_ + spc - 1) / spc + 1 < blockCount)
            return;
        reservedSectors_ = uint32_t(shifted);
        fatSize_ = from->fatSize_;
        blockCount = kept;
        firstDataSector_ = GetFirstDataSector();
        if (firstDataSector_ != from->firstDataSector_) RESIZER_INTERNAL(15, "FATs in the old copies move the data area");
        placedBehind_ = true;
        numbersKeptInCopies_ = true;
        return;
    }
    if (reserved + uint64_t(fatCount_) * fat + root > end) {
        fat = uint32_t((end - reserved - root) / fatCount_);
        while (count > 0 && GetFATSize(count) > fat) {
            // The entries a FAT of `fat` sectors holds (FAT32, FAT16 or
            // FAT12 widths), less the two reserved ones.
            const uint64_t bytes = uint64_t(fat) * sectorSize;
            const uint64_t entries =
                GetKind() == 13 ? bytes / 4 : count <= kFat12Clusters ? bytes * 2 / 3 : bytes / 2;
            count = uint32_t(std::min<uint64_t>(count - 1, entries > 2 ? entries - 2 : 0));
        }
        if (count == 0) return;
        fat = GetFATSize(count);
    }
    const uint64_t first = reserved + uint64_t(fatCount_) * fat + root;
    if (first > end || fsSectors <= first) return;
    count = uint32_t(std::min<uint64_t>(count, (fsSectors - first) / spc));
    if (count < minClusters_ || count == kFat12Clusters || (GetKind() == 12 && (count <= kFat12Clusters) != (blockCount <= kFat12Clusters)))
        return;
    // What the larger reserved area costs, twice over at most (the FATs
    // held to the room of the old copies may cover fewer clusters than the
    // partition holds).
    const uint64_t cost = (reserved - reservedSectors_ + spc - 1) / spc + 1;
    if (uint64_t(count) + 2 * cost < blockCount) return;
    reservedSectors_ = uint32_t(reserved);
    fatSize_ = fat;
    blockCount = count;
    firstDataSector_ = uint32_t(first);
    placedBehind_ = true;
}

uint32_t FATProcessor::JoinedClusterCount(const FATProcessor* from, uint64_t length) const {
    if (from->fatCount_ < 2 || from->activeFat_ != 0 || from->startSector != startSector) return 0;
    const uint64_t fat = uint64_t(from->fatCount_) * from->fatSize_;
    if (GetKind() != 13 && fat > 0xFFFF) return 0;
    const uint64_t bytes = fat * sectorSize;
    const bool twelve = GetKind() == 12 && from->blockCount <= kFat12Clusters;
    const uint64_t entries = GetKind() == 13 ? bytes / 4 : twelve ? bytes * 2 / 3 : bytes / 2;
    const uint32_t limit = GetKind() == 13 ? kFat32Written : twelve ? kFat12Clusters - 1 : kFat16Written;
    const uint64_t data = length > from->firstDataSector_ ? (length - from->firstDataSector_) / from->clusterSectors_ : 0;
    return uint32_t(std::min<uint64_t>({entries > 2 ? entries - 2 : 0, limit, data}));
}

// The join of the FAT copies: the old layout with one FAT as long as all
// its copies, so the data area starts where it did and every cluster keeps
// its number and its chain.
void FATProcessor::CalculateJoinedLayout(const FATProcessor* from, const FSProcessor* source,
                                         const OperationParameters* params) {
    const uint64_t length = fsSectors;
    if (!InPlaceAtSameStart(from, source, params)) RESIZER_THROW(12, kErrResizeImpossible, "Resize impossible");
    const uint32_t count = JoinedClusterCount(from, length);
    if (count <= from->blockCount) RESIZER_THROW(13, kErrResizeImpossible, "Resize impossible");
    reservedSectors_ = from->reservedSectors_;
    rootSectors_ = from->rootSectors_;
    sectorsPerBlock = from->clusterSectors_;
    clusterSectors_ = from->clusterSectors_;
    fatCount_ = 1;
    activeFat_ = 0;
    fatSize_ = from->fatSize_ * from->fatCount_;
    firstDataSector_ = GetFirstDataSector();
    if (firstDataSector_ != from->firstDataSector_) RESIZER_INTERNAL(14, "joined FAT moves the data area");
    blockCount = count;
    fsSectors = firstDataSector_ + uint64_t(count) * clusterSectors_;
    hiddenSectors_ = from->hiddenSectors_;
    freeBlocks = from->freeBlocks + (count - from->blockCount);
    clearBeforeResize_ = 0;
    placedBehind_ = false;
    placedOverCopies_ = false;
    changesClustersInPlace_ = false;
    joining_ = true;
    phase_ = 3;
}

bool FATProcessor::RoomToClearFirst(OperationParameters* first) const {
    if (clearBeforeResize_ == 0) return false;
    *first = clearing_;
    return true;
}

bool FATProcessor::ChangesEntryWidth(const FATProcessor* old) const {
    return GetKind() == 12 && old->GetKind() == 12 && (blockCount <= kFat12Clusters) != (old->blockCount <= kFat12Clusters);
}

bool FATProcessor::NumbersClustersAs(const FATProcessor* old) const {
    if (!old || old->startSector != startSector || old->GetKind() != GetKind() ||
        old->clusterSectors_ != clusterSectors_ || old->firstDataSector_ != firstDataSector_ ||
        old->reservedSectors_ != reservedSectors_ || old->fatSize_ != fatSize_ || old->activeFat_ != activeFat_)
        return false;
    return GetKind() != 12 || (blockCount > kFat12Clusters) == (old->blockCount > kFat12Clusters);
}

void FATProcessor::AlignDataArea(const OperationParameters* params) {
    const uint32_t spc = clusterSectors_;
    const uint64_t used = uint64_t(firstDataSector_) + uint64_t(blockCount) * spc;
    const uint64_t spare = fsSectors > used ? fsSectors - used : 0;
    const uint32_t room = GetSystemAreaRoom();
    uint64_t maxShift = std::min<uint64_t>(room, spare);
    uint32_t saving = 0;
    if (blockCount > minClusters_) {
        saving = uint32_t((uint64_t(fatSize_ - GetFATSize(blockCount - 1)) * fatCount_) % spc);
        if (saving < room) maxShift = std::max<uint64_t>(maxShift, room - saving);
    }
    maxShift = std::min<uint64_t>(maxShift, spc - 1);
    uint32_t unit = params->alignment && spc % params->alignment == 0 ? params->alignment : 1;
    if (unit < 4096 / sectorSize && spc * sectorSize >= 4096) unit = 4096 / sectorSize;
    uint32_t shift = (unit - firstDataSector_ % unit) % unit;
    if (shift > maxShift) shift = 0;
    if (shift == 0) return;
    if (shift > spare) {
        // Giving up the last cluster makes the room; a FAT12/16 layout never
        // lands on 4085 clusters that way.
        if (GetKind() == 12 && blockCount - 1 == kFat12Clusters) return;
        --blockCount;
        shift = (shift + saving) % spc;
    }
    GrowSystemArea(shift);
    fatSize_ = GetFATSize(blockCount);
    firstDataSector_ = GetFirstDataSector();
}

}  // namespace resizer
