#define WZT_SOURCE_ID 0x00F7020A
// The resize, copy and move of a FAT volume: this processor is the new
// layout, the source hands out its blocks; placement first, then the copy.
#include <algorithm>
#include <cstring>
#include <vector>

#include "resizer/fat/fat_processor.h"

namespace resizer {

namespace {

// The units the placement looks ahead over (a list of numbers only: what it
// decides depends on how far the source has handed out).
constexpr size_t kCopyBufferBytes = size_t(16) << 20;
// The data the copy holds at once; a batch that full with nothing it may
// write yet (or a directory larger than it) makes it take twice as much, up
// to the placement's look-ahead.
constexpr size_t kCopyBatchBytes = size_t(4) << 20;
// Clusters whose source states the placement asks for at once.
constexpr uint32_t kStateRun = 4096;
// Candidates for exact blocks handed to the source at once.
constexpr uint32_t kExactRun = 65536;

}  // namespace

void FATProcessor::CopyReservedSectors(FATProcessor* source, uint32_t count, uint8_t* buffer) {
    if (count) source->ReadArea(0, count, buffer);
}

void FATProcessor::Resize(FSProcessor* sourceBase) {
    auto* source = dynamic_cast<FATSourceProcessor*>(sourceBase);
    if (!source) RESIZER_THROW(40, kErrResizeImpossible, "Resize impossible");
    if (joining_) {
        JoinFATCopies(source->GetFATProcessor());
        return;
    }
    InitNewLayout();
    source->PrepareChains();
    FATProcessor* from = source->GetFATProcessor();
    if (from->GetKind() == GetKind())
        CopyReservedSectors(from, std::min(from->reservedSectors_, reservedSectors_), reservedArea_.Data());

    const bool inPlace = sourceBase->disk == disk;
    uint32_t needed = blockCount > freeBlocks ? blockCount - freeBlocks : 0;
    uint32_t freeCounted = 0;
    bool exact = false;
    badDestination_.clear();
    // The clusters an exact source block may fill, a bit each (a list of
    // them took four bytes for every cluster kept in place).
    exactCandidates_.Resize(inPlace ? blockCount : 0);
    // Clusters to leave free (see PlaceSystemAreaBehind): taken out of the
    // placement for its duration, so that nothing stays or lands there.
    std::vector<uint32_t> keptFree;
    if (inPlace) {
        for (uint32_t j = 0; j < std::min(keepFrontFree_, blockCount); ++j) {
            if (used_.Test(j)) continue;
            used_.Set(j, true);
            keptFree.push_back(j);
        }
        // What the source holds where each cluster of this layout lies,
        // asked a run of clusters at a time.
        std::vector<uint8_t> states(std::min(blockCount, kStateRun));
        for (uint32_t j = 0; j < blockCount; ++j) {
            if (j % kStateRun == 0) {
                const uint32_t run = std::min(blockCount - j, kStateRun);
                source->GetSectorStates(startSector + firstDataSector_ + uint64_t(j) * clusterSectors_, clusterSectors_,
                                        run, states.data());
                // A run where the source holds nothing and this layout uses
                // nothing (beyond the old volume's end, above all): free.
                if (std::all_of(states.begin(), states.begin() + run, [](uint8_t v) { return v == 0; }) &&
                    CountBits(used_.Data(), j, j + run) == 0) {
                    freeCounted += run;
                    j += run - 1;
                    continue;
                }
            }
            if (used_.Test(j)) continue;
            const uint8_t state = states[j % kStateRun];
            if (state & kSectorBad) {
                if (freeBlocks == 0) RESIZER_THROW(41, kErrBadBlocks, "Unable to resize partition with bad blocks");
                used_.Set(j, true);
                --freeBlocks;
                ++badBlocks;
                badDestination_.push_back(j);
            } else if (state & kSectorExact) {
                if (needed == 0) RESIZER_INTERNAL(42, "too many exact mapped blocks");
                --needed;
                used_.Set(j, true);
                exactCandidates_.Set(j, true);
                exact = true;
            } else if (!(state & kSectorUsed)) {
                ++freeCounted;
            }
        }
    }
    const bool unrestricted = !inPlace || freeCounted >= needed;
    // Clearing room for a larger system area is only done where everything
    // it moves lands in clusters the old volume leaves free.
    if (!keptFree.empty() && !unrestricted) RESIZER_THROW(55, kErrResizeImpossible, "Resize impossible");
    // Nor is a change of the cluster size or of the FAT count at the same
    // start that numbers the clusters anew carried out when the clusters to
    // move do not fit in the room the old volume leaves free: they would be
    // copied over clusters the old volume still reads, and a failed write
    // there would cost files in both layouts.  Copied to another place, the
    // same volume changes.
    if (inPlace && !unrestricted && changesClustersInPlace_)
        RESIZER_THROW(58, kErrResizeImpossible, "Resize impossible");
    expectedSectors = uint64_t(needed) * clusterSectors_ + firstDataSector_;
    progress.Start(expectedSectors, sectorSize);
    source->StartCoping(unrestricted ? nullptr : this);

    NumberArray remap;
    remap.Init(std::max(1u, source->destinationBlocks), blockCount + 2);
    NumberArray rootMap;
    const bool rootInClusters = rootBlock_ != kFixedRoot;
    if (rootInClusters) rootMap.Init(source->GetRootBlockCount() / CopyUnitsPerCluster(source), blockCount);
    PlaceAndCopyBlocks(source, &remap, exact, unrestricted, rootInClusters ? &rootMap : nullptr);
    exactCandidates_.Resize(0);
    for (uint32_t j : keptFree) used_.Set(j, false);
    progress.Advance(writtenSectors);
    progress.Report();

    rank_.Build(&used_);
    usedCount_ = CountBits(used_.Data(), 0, blockCount);
    if (uint64_t(freeBlocks) + usedCount_ != blockCount)
        RESIZER_INTERNAL(43, "used block count precalculated incorrectly");
    TranslateChains(source, remap, rootInClusters ? &rootMap : nullptr);

    for (uint64_t& tracked : trackedSectors) tracked = TranslateSector(source, remap, tracked);
    bootSectDos_ = TranslateSector(source, remap, from->bootSectDos_);
    bootSectDat_ = TranslateSector(source, remap, from->bootSectDat_);

    UpdateMinimumSizeHint();
    chainsBuilt_ = true;
    // The data and the directories are on the medium before anything that
    // points at them is written.
    if (writeIssued) FlushDisk();
    const bool overlapping = inPlace && startSector < from->startSector + from->fsSectors &&
                             from->startSector < startSector + fsSectors;
    WriteSystemArea(overlapping ? from : nullptr);
    if (trackedSectors[0] && !PatchBootSectorCopy(trackedSectors[0], from)) trackedSectors[0] = 0;
    if (bootSectDos_) (void)PatchBootSectorCopy(bootSectDos_, from);
    if (bootSectDat_) (void)PatchBootSectorCopy(bootSectDat_, from);
}

void FATProcessor::JoinFATCopies(FATProcessor* from) {
    ResetCancelFlag();
    if (from->startSector != startSector || from->disk != disk || from->fatSize_ * from->fatCount_ != fatSize_)
        RESIZER_INTERNAL(57, "FAT copies joined over another volume");
    const bool fat32 = GetKind() == 13;
    const bool fat12 = !fat32 && from->blockCount <= kFat12Clusters;
    // The bytes of the entries up to the old volume's last cluster stay;
    // from the first entry past it on the FAT is free.  On FAT12 an entry
    // that starts in the middle of a byte leaves that byte's low half.
    const uint64_t firstFree = uint64_t(from->blockCount) + 2;
    const uint64_t kept = fat32 ? firstFree * 4 : fat12 ? firstFree * 3 / 2 : firstFree * 2;
    const bool halfByte = fat12 && (firstFree & 1);
    const uint32_t pieceSectors = std::max(1u, std::min(fatSize_, 0x40000u / sectorSize));
    SectorBuffer onDisk(size_t(pieceSectors) * sectorSize, sectorSize, false);
    SectorBuffer piece(size_t(pieceSectors) * sectorSize, sectorSize, false);
    // Only the sectors whose bytes change are written, a run by one
    // request: the other copies first (the old volume reads its first FAT
    // only), then the first copy's tail, which the old volume does not read.
    auto writeChanged = [&](uint32_t begin, uint32_t end) {
        for (uint32_t done = begin; done < end;) {
            const uint32_t n = std::min(pieceSectors, end - done);
            const size_t bytes = size_t(n) * sectorSize;
            ReadSectors(uint64_t(reservedSectors_) + done, n, onDisk.Data());
            uint8_t* f = piece.Data();
            std::memcpy(f, onDisk.Data(), bytes);
            const uint64_t base = uint64_t(done) * sectorSize;
            for (size_t b = 0; b < bytes; ++b) {
                const uint64_t at = base + b;
                if (at < kept) continue;
                if (halfByte && at == kept)
                    f[b] &= 0x0F;
                else
                    f[b] = 0;
            }
            for (uint32_t i = 0; i < n;) {
                auto same = [&](uint32_t k) {
                    return std::memcmp(f + size_t(k) * sectorSize, onDisk.Data() + size_t(k) * sectorSize, sectorSize) == 0;
                };
                if (same(i)) {
                    ++i;
                    continue;
                }
                uint32_t stop = i + 1;
                while (stop < n && !same(stop)) ++stop;
                WriteSectors(uint64_t(reservedSectors_) + done + i, stop - i, f + size_t(i) * sectorSize);
                i = stop;
            }
            done += n;
        }
    };
    writeChanged(from->fatSize_, fatSize_);
    writeChanged(0, from->fatSize_);
    FlushDisk();

    // The boot sector as it is but for the FAT count, the FAT's size and
    // the volume's length: the commit point of the join.
    SectorBuffer area(size_t(2) * sectorSize, sectorSize);
    uint8_t* boot = area.Data();
    ReadSectors(0, 1, boot);
    boot[16] = 1;
    if (fat32) {
        PutLe32(boot + 36, fatSize_);
        PutLe16(boot + 40, 0);
    } else {
        PutLe16(boot + 22, uint16_t(fatSize_));
    }
    if (fsSectors < 0x10000 && !fat32) {
        PutLe16(boot + 19, uint16_t(fsSectors));
        PutLe32(boot + 32, 0);
    } else {
        PutLe16(boot + 19, 0);
        PutLe32(boot + 32, uint32_t(fsSectors));
    }
    WriteSectors(0, 1, boot);
    if (!fat32) return;
    FlushDisk();
    // Then the information sector's free count and the boot sector's copy
    // with its information sector, where the boot sector names them.
    uint8_t* info = boot + sectorSize;
    const uint32_t infoSector = GetLe16(boot + 48);
    const bool hasInfo = infoSector > 0 && infoSector < reservedSectors_;
    if (hasInfo) {
        ReadSectors(infoSector, 1, info);
        if (GetLe32(info) == 0x41615252u && GetLe32(info + 484) == 0x61417272u) {
            PutLe32(info + 488, freeBlocks);
            WriteSectors(infoSector, 1, info);
        }
    }
    const uint32_t copy = GetLe16(boot + 50);
    if (copy > 0 && copy < reservedSectors_ && copy != infoSector) {
        WriteSectors(copy, 1, boot);
        if (hasInfo && copy + infoSector < reservedSectors_ && GetLe32(info) == 0x41615252u)
            WriteSectors(copy + infoSector, 1, info);
    }
}

void FATProcessor::PlaceAndCopyBlocks(FATSourceProcessor* source, NumberArray* remap, bool exact, bool unrestricted,
                                      NumberArray* rootMap) {
    const bool inPlace = source->disk == disk;
    const uint32_t k = CopyUnitsPerCluster(source);
    const uint32_t unit = clusterSectors_ / k;
    const size_t unitBytes = size_t(unit) * sectorSize;
    uint32_t capacity = uint32_t(kCopyBufferBytes / (unitBytes + 4));
    capacity = std::max(k, capacity / k * k);
    const uint32_t batch = std::min(capacity, std::max(k, uint32_t(kCopyBatchBytes / unitBytes) / k * k));
    // Every unit is read into the buffer before it is written out: the
    // buffer is not cleared, so only the part the batches fill is touched.
    SectorBuffer data;
    std::vector<uint32_t> list(capacity);
    std::vector<uint32_t> targets(capacity / k);
    const uint32_t rootUnits = source->GetRootBlockCount();
    auto sectorOf = [&](uint32_t block) { return startSector + firstDataSector_ + uint64_t(block) * clusterSectors_; };
    auto special = [](uint32_t v) { return v == kNoBlock || v == kFixedRoot || v == kUnknownBlock; };

    // In place, a block is first looked for where the old volume has only
    // free clusters: until the boot sector is rewritten the old volume must
    // read as it was, so nothing it uses (its system area, or data already
    // copied away) is written over while such room lasts.
    // (A single volume's source also leaves everything after its last
    // cluster and before its start alone.)
    FATProcessor* from = source->GetFATProcessor();
    const uint64_t sourceStart = from->startSector;
    const uint64_t sourceEnd = sourceStart + from->firstDataSector_ + uint64_t(from->blockCount) * from->clusterSectors_;
    auto freeInSource = [&](uint32_t block) {
        const uint64_t first = sectorOf(block);
        if (source == from && (first >= sourceEnd || first + clusterSectors_ <= sourceStart)) return true;
        return source->GetSectorState(first, clusterSectors_) == kSectorFree;
    };
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t c = 0;
        uint32_t cf = inPlace ? 0 : blockCount;   // the cursor over the old volume's free room
        bool wrapped = false;
        uint32_t count = 0;   // units in the list
        uint32_t read = 0;    // of them, already read into the buffer (pass 1)
        int64_t rootStart = 0;
        bool rootKnown = false;
        bool restricting = !unrestricted;
        // The units the list takes: the placement's look-ahead, the copy's batch.
        uint32_t limit = capacity;
        auto widen = [&]() {
            if (limit == capacity) return false;
            limit = std::min(capacity, 2 * limit);
            SectorBuffer wider(size_t(limit) * unitBytes, sectorSize, false);
            std::memcpy(wider.Data(), data.Data(), size_t(read) * unitBytes);
            data.Swap(wider);
            return true;
        };
        if (pass == 1) {
            if (rootBlock_ == kUnknownBlock) RESIZER_INTERNAL(44, "no root block");
            source->StartCoping(nullptr);
            restricting = false;
            limit = batch;
            data.Allocate(size_t(limit) * unitBytes, sectorSize, false);
        }
        if (exact) {
            // The candidates handed to the source in rising order, a bounded
            // list at a time.
            std::vector<uint32_t> at(kExactRun), taken(kExactRun);
            SetBitWalk walk(exactCandidates_, blockCount, 0);
            for (uint32_t j = walk.Next(); j < blockCount;) {
                uint32_t n = 0;
                for (; n < kExactRun && j < blockCount; j = walk.Next()) at[n++] = j;
                source->TakeExactBlocks(sectorOf(0), clusterSectors_, at.data(), n, taken.data());
                for (uint32_t i = 0; i < n && pass == 0; ++i)
                    if (taken[i] != kUnknownBlock) remap->Set(source->GetFirstBlockIndex(taken[i]), at[i] + 3);
            }
        }
        auto inRoot = [&](uint32_t p) {
            return rootKnown && int64_t(p) >= rootStart && int64_t(p) < rootStart + int64_t(rootUnits);
        };
        for (;;) {
            uint32_t position = kUnknownBlock;
            uint32_t got = 0;
            if (count < limit) {
                try {
                    got = source->GetBlocks(restricting ? this : nullptr, list.data() + count, limit - count,
                                            &position);
                } catch (const GetBlocksError&) {
                    if (pass == 0) RESIZER_THROW(45, kErrNoMemory, "Not enough memory");
                    if (widen()) continue;
                    throw;
                }
            }
            if (got == 0 && restricting) {
                restricting = false;
                c = 0;
                wrapped = false;
                continue;
            }
            if (position != kUnknownBlock) {
                rootStart = int64_t(count) + position;
                rootKnown = true;
            }
            count += got;
            if (count == 0) break;

            uint32_t done = 0;
            if (pass == 0) {
                const uint64_t next = source->GetNextCopySector();
                while (done < count) {
                    const uint32_t v = list[done];
                    if (inRoot(done) && rootBlock_ == kFixedRoot) {
                        for (uint32_t t = 0; t < rootUnits; t += k) {
                            const uint32_t w = list[rootStart + t];
                            if (!special(w)) remap->Set(source->GetFirstBlockIndex(w), t == 0 ? 1 : 2);
                        }
                        done = uint32_t(rootStart + rootUnits);
                        continue;
                    }
                    uint32_t found = kNoBlock;
                    while (cf < blockCount) {
                        if (used_.Test(cf)) {
                            // A run of clusters this layout uses: passed a
                            // bitmap word at a time.
                            cf = std::min(FindNthClearBit(used_.Data(), cf, blockCount, 0), blockCount);
                            continue;
                        }
                        if (freeInSource(cf)) break;
                        ++cf;
                    }
                    if (cf < blockCount) found = cf;
                    while (found == kNoBlock) {
                        if (c >= blockCount) {
                            if (unrestricted) RESIZER_INTERNAL(46, "not enough blocks on destination");
                            if (wrapped) break;
                            wrapped = true;
                            c = 0;
                        }
                        if (wrapped && sectorOf(c) > next) break;
                        if (!used_.Test(c) && (!inPlace || !(source->GetSectorState(sectorOf(c), clusterSectors_) &
                                                             kSectorPending))) {
                            found = c;
                            break;
                        }
                        ++c;
                    }
                    if (found == kNoBlock) break;
                    used_.Set(found, true);
                    if (inRoot(done)) {
                        const uint32_t index = uint32_t((done - rootStart) / k);
                        rootMap->Set(index, found);
                        if (index == 0) {
                            if (rootBlock_ != kUnknownBlock) RESIZER_INTERNAL(47, "too many root blocks");
                            rootBlock_ = found;
                        }
                    } else if (special(v)) {
                        RESIZER_INTERNAL(48, "unexpected free block");
                    } else {
                        remap->Set(source->GetFirstBlockIndex(v), found + 3);
                    }
                    done += k;
                }
            } else {
                if (read < count) source->ReadBlocks(data.Data() + size_t(read) * unitBytes, list.data() + read,
                                                     count - read, 0, remap, 0);
                read = count;
                uint32_t n = 0;
                while (done < count) {
                    const uint32_t v = list[done];
                    uint32_t target;
                    if (inRoot(done)) {
                        if (rootBlock_ == kFixedRoot)
                            target = int64_t(done) == rootStart ? kFixedRoot : kNoBlock;
                        else
                            target = rootMap->Get(uint32_t((done - rootStart) / k));
                    } else if (v == kNoBlock || v == kFixedRoot) {
                        target = v;
                    } else {
                        const uint32_t value = remap->Get(source->GetFirstBlockIndex(v));
                        if (value < 3) RESIZER_INTERNAL(49, "block not placed");
                        target = value - 3;
                    }
                    // Source data that is not read yet stays where it is.
                    if (inPlace && target < blockCount &&
                        (source->GetSectorState(sectorOf(target), clusterSectors_) & kSectorPending))
                        break;
                    targets[n++] = target;
                    done += k;
                }
                if (n) {
                    WriteBlockList(data.Data(), targets.data(), n);
                    progress.Advance(writtenSectors);
                }
            }
            if (done == 0 && pass == 1 && widen()) continue;
            if (done == 0) RESIZER_THROW_KIND(GetBlocksError, 50, kErrInternal, "Internal error: error during second pass");
            if (done < count) {
                std::memmove(list.data(), list.data() + done, size_t(count - done) * 4);
                if (pass == 1) std::memmove(data.Data(), data.Data() + size_t(done) * unitBytes, size_t(count - done) * unitBytes);
            }
            count -= done;
            read = read > done ? read - done : 0;
            rootStart -= done;
            if (rootStart + int64_t(rootUnits) <= 0) rootKnown = false;
            if (got == 0 && count == 0) break;
        }
        if (count) RESIZER_THROW_KIND(GetBlocksError, 51, kErrInternal, "Internal error: error during second pass");
    }
}

uint32_t FATProcessor::CopyUnitsPerCluster(FATSourceProcessor* source) const {
    // A volume hands out parts of its clusters; a merge of two volumes
    // units of the smaller of their cluster sizes.
    FATProcessor* from = source->GetFATProcessor();
    const uint32_t sourceSectors = source == from ? from->clusterSectors_ : source->sectorsPerBlock;
    return clusterSectors_ / std::max(1u, std::min(sourceSectors, clusterSectors_));
}

void FATProcessor::TranslateChains(FATSourceProcessor* source, const NumberArray& remap, const NumberArray* rootMap) {
    links_.Init(usedCount_, usedCount_ + 2);
    for (uint32_t j : badDestination_) links_.Set(RankOf(j), 1);
    if (rootMap) {
        const uint32_t n = rootMap->Count();
        for (uint32_t i = n; i-- > 0;)
            links_.Set(RankOf(rootMap->Get(i)), i + 1 < n ? RankOf(rootMap->Get(i + 1)) + 3 : 2);
    }
    // A volume handed out cluster by cluster numbers its blocks by compact
    // index: asked directly.  The clusters placed one after another in
    // order (those kept in place above all) have ranks one after another.
    FATProcessor* from = source->GetFATProcessor();
    const bool plain = source == from && from->splitFactor_ == 1 && from->groupFactor_ == 1;
    uint32_t lastCluster = kNoBlock, lastRank = 0;
    auto rankOf = [&](uint32_t cluster) {
        if (lastCluster != kNoBlock && cluster == lastCluster + 1 && used_.Test(lastCluster)) return lastRank + 1;
        return RankOf(cluster);
    };
    for (uint32_t i = 0; i < remap.Count(); ++i) {
        const uint32_t value = remap.Get(i);
        if (value < 3) continue;
        const uint32_t c = value - 3;
        const uint32_t rank = rankOf(c);
        lastCluster = c;
        lastRank = rank;
        uint32_t next;
        if (plain) {
            // GetNextBlock of a cluster its own block: its link.
            const uint32_t own = from->links_.Get(i);
            next = own == 2                                   ? kNoBlock
                   : own >= 3 && own - 3 < from->blockCount ? own - 3
                                                             : from->FATProcessor::GetNextBlock(i);
        } else {
            next = source->GetNextBlock(source->GetBlockByIndex(i));
        }
        uint32_t link = 2;
        if (next != kNoBlock) {
            const uint32_t w = remap.Get(plain ? next : source->GetFirstBlockIndex(next));
            if (w >= 3) link = rankOf(w - 3) + 3;
        }
        if (link == 2 && links_.Get(rank) >= 3) continue;
        links_.Set(rank, link);
    }
}

uint64_t FATProcessor::TranslateSector(FATSourceProcessor* source, const NumberArray& remap, uint64_t sector) {
    FATProcessor* from = source->GetFATProcessor();
    if (sector == 0) return 0;
    if (sector == from->startSector) return startSector;
    const uint64_t dataStart = from->startSector + from->firstDataSector_;
    if (sector < dataStart) return 0;
    const uint64_t r = sector - dataStart;
    if (r % from->clusterSectors_) return 0;
    const uint64_t cluster = r / from->clusterSectors_;
    if (cluster >= from->blockCount || !from->used_.Test(uint32_t(cluster))) return 0;
    const uint32_t rank = from->RankOf(uint32_t(cluster));
    uint32_t index;
    if (from->groupFactor_ == 1) {
        index = rank * from->splitFactor_;
    } else {
        if (!from->heads_.Test(rank)) return 0;
        index = source->GetFirstBlockIndex(rank);
    }
    if (index >= remap.Count()) return 0;
    const uint32_t value = remap.Get(index);
    if (value < 3) return 0;
    return startSector + firstDataSector_ + uint64_t(value - 3) * clusterSectors_;
}

bool FATProcessor::PatchBootSectorCopy(uint64_t sector, FATProcessor* source) {
    if (sector == startSector) return true;
    if (sector < startSector + firstDataSector_ || sector >= startSector + fsSectors) return false;
    SectorBuffer buffer(sectorSize, sectorSize);
    uint8_t* boot = buffer.Data();
    ReadSectors(sector - startSector, 1, boot);
    if ((boot[0] != 0xE9 && boot[0] != 0xEB) || GetLe16(boot + 510) != 0xAA55) return false;
    // Another FAT type needs its own boot code of the same kind.
    if (source->GetKind() != GetKind() && !ConvertBootCode(boot, source)) return false;
    const uint8_t* fresh = reservedArea_.Data();
    if (GetKind() == 13)
        std::memcpy(boot + 11, fresh + 11, 79);
    else
        std::memcpy(boot + 11, fresh + 11, 51);
    PutLe32(boot + 28, uint32_t(startSector));
    WriteSectors(sector - startSector, 1, boot);
    return true;
}

uint64_t FATProcessor::FatDigest(const uint8_t* data, size_t bytes) {
    // A 64-bit multiply-rotate digest of whole words (not for adversaries:
    // it tells a rebuilt FAT piece from a different one on disk).
    uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes;
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t w;
        std::memcpy(&w, data + i, 8);
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        h = (h << 29) | (h >> 35);
    }
    for (; i < bytes; ++i) h = (h ^ data[i]) * 0x100000001B3ull;
    return h ^ (h >> 31);
}

bool FATProcessor::FillFatPiece(FatCursor& at, uint8_t* f, uint32_t n, bool rebuilding) const {
    const bool fat32 = GetKind() == 13;
    const bool fat12 = !fat32 && blockCount <= kFat12Clusters;
    const uint32_t endMark = fat32 ? 0x0FFFFFFFu : fat12 ? 0xFFFu : 0xFFFFu;
    const uint32_t badMark = fat32 ? 0x0FFFFFF7u : fat12 ? 0xFF7u : 0xFFF7u;
    const uint64_t bytes = uint64_t(n) * sectorSize;
    const uint64_t perPiece = fat32 ? bytes / 4 : fat12 ? bytes * 2 / 3 : bytes / 2;
    std::memset(f, 0, size_t(bytes));
    bool whole = true;
    const uint64_t last = uint64_t(blockCount) + 2;
    const uint32_t entries = uint32_t(std::min<uint64_t>(perPiece, last - std::min(at.cluster, last)));
    auto put = [&](uint32_t e, uint32_t value) {
        if (fat32) {
            PutLe32(f + size_t(e) * 4, value);
        } else if (fat12) {
            uint8_t* p = f + size_t(e) * 3 / 2;
            const uint16_t was = GetLe16(p);
            PutLe16(p, (e & 1) ? uint16_t((was & 0x000F) | (value << 4)) : uint16_t((was & 0xF000) | value));
        } else {
            PutLe16(f + size_t(e) * 2, uint16_t(value));
        }
    };
    uint32_t e = 0;
    for (; e < entries && at.cluster < 2; ++e, ++at.cluster)
        put(e, at.cluster == 0 ? (fat32 ? 0x0FFFFFF8u : fat12 ? 0xFF8u : 0xFFF8u) : endMark);
    if (e == entries) return whole;
    // The used clusters of the piece found a word of the bitmap at a time
    // (a free cluster's entry stays 0); the next used one in the piece is
    // known ahead, for a link to it (a chain laid out in order).  The walk
    // ends with the piece: a link to a cluster past it is found by its
    // rank, once a piece, not by looking through the free clusters up to it
    // (which, for every piece of a long free area, went to the area's end).
    const uint32_t firstBlock = uint32_t(at.cluster - 2), endBlock = firstBlock + (entries - e);
    SetBitWalk walk(used_, endBlock, firstBlock);
    uint32_t block = walk.Next();
    uint32_t rank = at.rank;
    uint8_t* const firstEntry = f + size_t(e) * 4;
    while (block < endBlock) {
        const uint32_t following = walk.Next();
        const uint32_t link = links_.Get(rank++);
        if (fat32 && link == rank + 3 && following < endBlock) {
            // FAT32 and a chain laid out in order: the common case, stored
            // as it is found.
            PutLe32(firstEntry + size_t(block - firstBlock) * 4, following + 2);
            block = following;
            continue;
        }
        uint32_t value;
        if (link == 2) {
            value = endMark;
        } else if (link == 1) {
            value = badMark;
        } else if (link >= 3) {
            value = (link - 3 == rank && following < endBlock ? following : BlockOfRank(link - 3)) + 2;
        } else if (phase_ == 4 || rebuilding) {
            // A chain the final fix-up of a selection left out; rebuilt:
            // a value the table does not keep.
            value = 0;
            whole = whole && !rebuilding;
        } else if (fat32) {
            RESIZER_INTERNAL(52, "invalid internal FAT32 cluster value");
        } else {
            RESIZER_INTERNAL(53, "invalid internal FAT16 cluster value");
        }
        put(e + (block - firstBlock), value);
        block = following;
    }
    at.rank = rank;
    at.cluster += entries - e;
    return whole;
}

void FATProcessor::WriteFATs(uint32_t onlyCopy, bool keep, bool changedOnly, uint64_t at, const FATProcessor* old,
                             uint32_t fromSector) {
    const bool fat32 = GetKind() == 13;
    const bool fat12 = !fat32 && blockCount <= kFat12Clusters;
    // Pieces of whole entry pairs: a multiple of three sectors for FAT12.
    uint32_t pieceSectors = std::max(1u, std::min(fatSize_, 0x40000u / sectorSize));
    if (fat12 && pieceSectors < fatSize_) pieceSectors = std::max(3u, pieceSectors / 3 * 3);
    // Each piece is cleared before its entries are set.
    SectorBuffer piece(size_t(pieceSectors) * sectorSize, sectorSize, false);
    SectorBuffer onDisk(keep || changedOnly ? size_t(pieceSectors) * sectorSize : 0, sectorSize, false);
    if (keep && onlyCopy == kAllFatCopies) RESIZER_INTERNAL(54, "old chains kept in every copy");
    if (changedOnly && onlyCopy == kAllFatCopies) RESIZER_INTERNAL(56, "changed sectors of every copy at once");
    if (fromSector && (keep || changedOnly || fromSector >= fatSize_ || (fat12 && fromSector % 3)))
        RESIZER_INTERNAL(61, "FAT copy written from a sector it cannot start at");
    const uint64_t copyStart = at != kOwnPlace ? at : uint64_t(reservedSectors_) + uint64_t(onlyCopy) * fatSize_;

    // The copy of `old` this one goes over, when its content can be rebuilt
    // rather than read: a FAT32 copy at the same place whose digests were
    // taken, in pieces on digest boundaries.
    int32_t oldCopy = -1;
    if ((keep || changedOnly) && old && old != this && old->disk == disk && old->startSector == startSector &&
        fat32 && old->GetKind() == 13 && old->sectorSize == sectorSize && old->fatSize_ == fatSize_ &&
        uint64_t(pieceSectors) * sectorSize % kFatDigestBytes == 0 && copyStart >= old->reservedSectors_ &&
        (copyStart - old->reservedSectors_) % old->fatSize_ == 0) {
        const uint64_t k = (copyStart - old->reservedSectors_) / old->fatSize_;
        if (k < old->fatDigests_.size() && !old->fatDigests_[k].empty()) oldCopy = int32_t(k);
    }
    uint8_t state = 0;
    if (oldCopy >= 0) {
        auto& states = old->oldCopyState_;
        if (states.size() <= size_t(oldCopy)) states.resize(size_t(oldCopy) + 1, 0);
        state = states[size_t(oldCopy)];
    }
    SectorBuffer rebuilt(oldCopy >= 0 && state != 2 ? size_t(pieceSectors) * sectorSize : 0, sectorSize, false);
    // Where a piece's entries start in a chain table.
    auto cursorAt = [](const FATProcessor& table, uint32_t done, uint32_t sectorBytes) {
        FatCursor at;
        at.cluster = uint64_t(done) * sectorBytes / 4;
        if (at.cluster > 2) at.rank = table.RankOf(uint32_t(std::min<uint64_t>(at.cluster - 2, table.blockCount)));
        return at;
    };
    FatCursor self, before;
    // Pieces an earlier call over the old copy found the same in both
    // tables (this call's copy holds the same bytes there when its digests
    // are that copy's, or it was that copy): nothing to write, nothing to
    // build.  A copy the new chains were written to whole: the same.
    const bool pass = oldCopy >= 0 && changedOnly && sameOld_ == old && samePieceSectors_ == pieceSectors &&
                      sameOldCopy_ >= 0;
    auto unchanged = [&](uint32_t i, uint32_t done, uint32_t n) {
        if (oldCopy < 0 || !changedOnly) return false;
        if (state == 2) return true;
        if (!pass || i >= samePieces_.size() || !samePieces_[i]) return false;
        if (oldCopy == sameOldCopy_) return state == 1 || state == 0;
        if (state != 0) return false;
        const auto& mine = old->fatDigests_[size_t(oldCopy)];
        const auto& theirs = old->fatDigests_[size_t(sameOldCopy_)];
        const uint64_t first = uint64_t(done) * sectorSize, end = first + uint64_t(n) * sectorSize;
        if (end > old->fatDigestBytes_ || theirs.size() != mine.size()) return false;
        for (uint64_t b = first; b < end; b += kFatDigestBytes)
            if (mine[size_t(b / kFatDigestBytes)] != theirs[size_t(b / kFatDigestBytes)]) return false;
        return true;
    };
    if (oldCopy >= 0 && state == 0 && (sameOldCopy_ < 0 || sameOld_ != old)) {
        // This pass learns which pieces the two tables give alike.
        sameOld_ = old;
        sameOldCopy_ = oldCopy;
        samePieceSectors_ = pieceSectors;
        samePieces_.assign((fatSize_ + pieceSectors - 1) / pieceSectors, 0);
    }
    const bool learning = oldCopy >= 0 && state == 0 && sameOld_ == old && sameOldCopy_ == oldCopy &&
                          samePieceSectors_ == pieceSectors;
    // What the copy on disk holds in the piece from sector `done` on: the
    // bytes it was read as, rebuilt and checked, or else read.
    auto readOnDisk = [&](uint32_t done, uint32_t n) {
        bool known = false;
        const uint64_t first = uint64_t(done) * sectorSize, bytes = uint64_t(n) * sectorSize;
        if (oldCopy >= 0 && state == 2) {
            // Written whole by an earlier call: the new chains alone.
            std::memcpy(onDisk.Data(), piece.Data(), size_t(bytes));
            known = true;
        } else if (oldCopy >= 0) {
            old->FillFatPiece(before, rebuilt.Data(), n, true);
            // The entries whose bytes the table does not give, as read.
            const auto& exceptions = old->fatExceptions_[size_t(oldCopy)];
            auto e = std::lower_bound(exceptions.begin(), exceptions.end(), first / 4,
                                      [](const FatException& x, uint64_t slot) { return x.slot < slot; });
            for (; e != exceptions.end() && e->slot < (first + bytes) / 4; ++e)
                PutLe32(rebuilt.Data() + (e->slot * 4 - first), e->raw);
            const std::vector<uint64_t>& digests = old->fatDigests_[size_t(oldCopy)];
            known = first + bytes <= old->fatDigestBytes_;
            for (uint64_t b = first; known && b < first + bytes; b += kFatDigestBytes)
                known = old->FatDigest(rebuilt.Data() + (b - first), size_t(std::min<uint64_t>(kFatDigestBytes, first + bytes - b))) ==
                        digests[size_t(b / kFatDigestBytes)];
            if (known && state == 1) {
                // Written by an earlier call with the old chains kept: the
                // new entries, the old ones where the new are free.
                for (uint64_t b = 0; b < bytes; b += 4) {
                    if (GetLe32(piece.Data() + b) == 0) std::memcpy(onDisk.Data() + b, rebuilt.Data() + b, 4);
                    else std::memcpy(onDisk.Data() + b, piece.Data() + b, 4);
                }
            } else if (known) {
                std::memcpy(onDisk.Data(), rebuilt.Data(), size_t(bytes));
            }
        }
        if (!known) ReadSectors(copyStart + done, n, onDisk.Data());
    };
    bool skipped = false;
    if (fromSector) self = cursorAt(*this, fromSector, sectorSize);
    for (uint32_t done = fromSector; done < fatSize_;) {
        const uint32_t n = std::min(pieceSectors, fatSize_ - done);
        const uint32_t i = done / pieceSectors;
        if (unchanged(i, done, n)) {
            skipped = true;
            done += n;
            continue;
        }
        if (skipped) {
            self = cursorAt(*this, done, sectorSize);
            if (oldCopy >= 0) before = cursorAt(*old, done, sectorSize);
            skipped = false;
        }
        uint8_t* f = piece.Data();
        FillFatPiece(self, f, n, false);
        if (keep || changedOnly) readOnDisk(done, n);
        if (learning && i < samePieces_.size())
            samePieces_[i] = std::memcmp(f, onDisk.Data(), size_t(n) * sectorSize) == 0;
        if (keep) {
            // The old chains: every entry left free here takes its value
            // from the copy on disk (no cluster is used by both volumes).
            uint8_t* o = onDisk.Data();
            const size_t bytes = size_t(n) * sectorSize;
            if (fat12) {
                // Entries of 12 bits, two to three bytes (a piece starts on
                // such a pair): each entry on its own.
                for (size_t e = 0; e * 3 / 2 + 2 <= bytes; ++e) {
                    uint8_t* p = f + e * 3 / 2;
                    const uint16_t both = GetLe16(p);
                    const uint16_t value = (e & 1) ? uint16_t(both >> 4) : uint16_t(both & 0x0FFF);
                    if (value) continue;
                    const uint16_t was = GetLe16(o + e * 3 / 2);
                    PutLe16(p, (e & 1) ? uint16_t((both & 0x000F) | (was & 0xFFF0))
                                       : uint16_t((both & 0xF000) | (was & 0x0FFF)));
                }
                // The bits of an entry the copy ends in the middle of: as
                // they are on disk.
                if (bytes % 3 == 1) f[bytes - 1] = o[bytes - 1];
                if (bytes % 3 == 2) f[bytes - 1] = uint8_t((f[bytes - 1] & 0x0F) | (o[bytes - 1] & 0xF0));
            } else {
                const size_t width = fat32 ? 4 : 2;
                for (size_t b = 0; b < bytes; b += width) {
                    const uint32_t value = fat32 ? GetLe32(f + b) : GetLe16(f + b);
                    if (value == 0) std::memcpy(f + b, o + b, width);
                }
            }
        }
        if (changedOnly) {
            // Over a copy that mostly stays as it is: only the runs of
            // sectors whose bytes change, a run by one request (a 12-bit
            // entry changing on both sides of a sector boundary goes to
            // the disk in one request).
            const uint64_t first = copyStart + done;
            auto same = [&](uint32_t i) {
                return std::memcmp(f + size_t(i) * sectorSize, onDisk.Data() + size_t(i) * sectorSize, sectorSize) == 0;
            };
            for (uint32_t i = 0; i < n;) {
                if (same(i)) {
                    ++i;
                    continue;
                }
                uint32_t end = i + 1;
                while (end < n && !same(end)) ++end;
                WriteSectors(first + i, end - i, f + size_t(i) * sectorSize);
                i = end;
            }
        } else {
            for (uint32_t copy = 0; copy < fatCount_; ++copy)
                if (onlyCopy == kAllFatCopies || copy == onlyCopy)
                    WriteSectors(uint64_t(reservedSectors_) + uint64_t(copy) * fatSize_ + done, n, f);
        }
        done += n;
    }
    // What the copy holds now, for a later call over it.
    if (oldCopy >= 0 && (changedOnly || onlyCopy != kAllFatCopies))
        old->oldCopyState_[size_t(oldCopy)] = keep ? (state == 2 ? 2 : 1) : 2;
}

}  // namespace resizer
