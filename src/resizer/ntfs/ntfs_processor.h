// The NTFS processor (kind 10): opens the raw volume through its boot
// sector, reads the MFT records itself, proves the system files, the MFT
// bitmap and the cluster bitmap against the run lists of every file, and
// reports the clusters to copy, the totals, the label and the serial.  It
// never mounts the volume.  It lays out and formats new volumes, and copies,
// moves, grows and shrinks volumes at their own, a smaller or a larger
// cluster size, whole or with only the files a selection keeps.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "resizer/file_info.h"
#include "resizer/ntfs/ntfs_merge.h"
#include "resizer/ntfs/ntfs_records.h"
#include "resizer/ntfs/ntfs_remap.h"
#include "resizer/processor.h"

namespace resizer {

class NTFSProcessor : public FSProcessor {
public:
    // A record without the "FILE" signature, or a free one whose update
    // sequence does not check out: a scan of the MFT treats it as free.
    class NoFileRecordMagic : public Error {
    public:
        using Error::Error;
    };
    // The change cannot be made in place.
    class FullCopyingRequired : public Error {
    public:
        using Error::Error;
    };

    static constexpr uint32_t kKind = 10;
    static constexpr uint32_t kMaxClusters = 0xFFFFFF00u;
    // Condition flags reported to the caller.
    static constexpr uint32_t kUnownedClusters = 0x08;
    static constexpr uint32_t kUnsupportedCompression = 0x20;
    // A label holds at most this many UTF-16 units.
    static constexpr uint32_t kMaxLabelUnits = 32;
    // The scan totals in a partition record's kind-specific bytes: the
    // cluster-demand table (8 x u64), the work totals (7 x u64) and the
    // flag of a backup boot sector in the middle of the volume.
    static constexpr uint32_t kWorkTotalsOffset = 64;
    static constexpr uint32_t kMidBackupBootOffset = 120;

    NTFSProcessor();
    ~NTFSProcessor() override;

    uint32_t GetKind() const override { return kKind; }
    void ReadSuperblock() override;
    void ReadControlStructures(uint32_t mode, const PartitionInfo* cached) override;
    // Reads the control structures of a volume in use through its snapshot:
    // changed items first, everything else in disk order.
    void ReadControlStructuresOnSnapshot() override;
    void CalculateParameters(const OperationParameters* params, FSProcessor* source) override;
    void Resize(FSProcessor* source) override;
    void Format() override;
    void Finalize(const OperationParameters* params) override;
    void GetPartitionInfo(PartitionInfo* out) override;
    void SetPartitionInfo(const PartitionInfo* info) override;
    void SetVolumeLabel(const OperationParameters* params) override;
    void GetBitmap(Bitmap* out) override;
    // Per-file digests of the MFT records and the clusters of unchanged files.
    void GetBlockMaps(Bitmap* map, SectorBuffer* buffer, Bitmap* unchanged) override;
    // The records to keep (one bit per MFT record).
    void SetFileFilter(Bitmap* filter) override;
    // Walks the directory tree asking the callback about every file and keeps what it chooses.
    void SetFileCallback(FileCallback* callback, uint32_t value) override;
    void GetSystemBlocks(Bitmap* inOut) override { filterRecords.Swap(*inOut); }
    void SetExcludePagefiles(uint8_t exclude) override { excludePagefiles = exclude; }
    void SetExcludedFile(uint64_t file) override { excludedFile = file; }

    // One whole MFT record between a sector-aligned buffer and the volume.
    void TransferFileRecord(bool write, uint8_t* buffer, uint32_t number);
    // Item `index` of a file of equal items of `itemSectors` sectors.
    void TransferRunlistItem(bool write, uint8_t* buffer, const StoredRunlist& list, uint32_t index,
                             uint32_t itemSectors);
    // The first sector of that item when its clusters follow each other on
    // this volume, else kNone64 (it is then moved alone by the transfer).
    uint64_t RunlistItemSector(const StoredRunlist& list, uint32_t index, uint32_t itemSectors) const;

    // Records 0, 1, 7 and 3: the MFT's run list and size, the mirror, the
    // boot area and the label.
    void ReadSystemFiles();
    void ReadMftBitmap();
    // The clusters an attribute occupies; its counts leave the demand
    // table and, unless kept, its clusters leave the clusters to copy.
    uint32_t ExcludeAttrBlocks(Attrlist& file, bool keep, uint32_t type, const char16_t* name, uint32_t nameLength);
    bool RecordNeedsUpdate(FileRecord& record);
    void AddDataSize(const uint8_t* attribute, Attrlist& attrs);
    void AddDataSize(const uint8_t* attribute);
    void CheckFileName(const uint8_t* attribute, uint32_t recordNumber);
    // Writes the label into $Volume; false when it has no room or no name attribute.
    bool SetLabel(const char16_t* label);
    void MarkVolumeDirty();
    // Saves a record and, for the records the mirror holds, its mirror copy.
    void SaveSystemRecord(FileRecord& record);
    // Accounts for `count` records from the reference's on, read from
    // `buffer` (count records back to back) or through the record transfer.
    void SnapshotCheckRecords(uint64_t first, bool baseCheck, const uint8_t* buffer, uint32_t count);
    // The run list of an unnamed attribute holding `bits` bits, with its LCN index.
    void LoadBitmapRunlist(StoredRunlist& list, FileRecord& record, uint32_t type, uint32_t bits,
                           Common::ErrorRecord* error);

    class FileInfo;
    class FileFilterTraverser;

    // ---- index checks ----
    struct IndexShape {
        uint32_t blockBytes = 0;
        uint32_t units = 0;   // VCN units per index block
    };
    // The entries that point to child blocks; "Index corrupted" on damage.
    // `children` receives the child block numbers.
    uint32_t CheckIndexHeader(const uint8_t* header, uint32_t size, uint32_t units,
                              std::vector<uint32_t>* children = nullptr);
    uint32_t CheckIndexRoot(const uint8_t* attribute, IndexShape* shape = nullptr,
                            std::vector<uint32_t>* children = nullptr);
    // One index block read at VCN `vcn`: signature, VCN, update sequence, entries.
    uint32_t CheckIndexBlock(uint8_t* block, uint64_t vcn, uint32_t bytes, uint32_t units, bool leaf,
                             std::vector<uint32_t>* children);
    // The whole tree of one index root; leaf blocks under a root may be queued.
    void CheckIndexTree(const uint8_t* attribute, Attrlist& attrs);
    // Reads the queued leaf blocks in disk order, checks them and empties the queue.
    void CheckIndexBlocks();

    // A visitor of every entry of one index.
    class IndexTraverser {
    public:
        virtual ~IndexTraverser() = default;
        // Every entry of a node (node VCN, kNone32 for the root), the end entry included.
        virtual void OnEntry(uint32_t node, const uint8_t* entry) = 0;
        // After each batch of nodes; the entries handed over before stay valid until it returns.
        virtual void OnBatchEnd() {}
        // The root, the allocation and the bitmap attribute, before their nodes.
        virtual void OnAttribute(const uint8_t* attribute) {}
    };
    // Visits the root's entries, then those of every in-use block in VCN order.
    void TraverseIndex(Attrlist& attrs, const char16_t* name, uint32_t nameLength, IndexTraverser& traverser);
    // The file references a copy leaves out (page and hibernation files of the
    // root directory, the chosen file), sorted by record number.
    std::vector<uint64_t> BuildExcludedFileList();

    // ---- removal of the files a filter leaves out of a copy ----
    // The index work a filtered copy will cause for one selected file.
    void NoteFilteredIndexes(Attrlist& attrs);
    // On the copy: frees the records not selected, writes the MFT and cluster
    // bitmaps anew, empties the log and drops the entries of the files left
    // out from every directory index and from the object-id and reparse indexes.
    void ApplyFileFilter();
    // Writes `bitmap` over an attribute's value, the bits behind it set to
    // `fill` (a non-resident value: the clusters that hold it); `error` when
    // the attribute cannot hold it.
    void WriteAttrBitmap(const Bitmap& bitmap, uint8_t fill, Attrlist& attrs, uint32_t type, const char16_t* name,
                         uint32_t nameLength, Common::ErrorRecord* error);
    // Drops the entries of files not selected from an index root without
    // children; true when the record changed.  A root with children marks
    // the record for `RewriteIndexes` instead.
    bool PruneIndexRoot(FileRecord& record, uint8_t* root);
    void RewriteIndexes(Attrlist& attrs);
    // The same for record `number`, loaded from this volume.
    void RewriteRecordIndexes(uint32_t number);
    // Marks a loaded record free (in memory): its sequence number moves on.
    void FreeRecord(FileRecord& record);
    // The file reference an index entry names ("Index corrupted" when it names none).
    using ReferenceExtractor = uint64_t (*)(const uint8_t* entry);
    // Rebuilds one index from the entries of the selected files only, in
    // the index's own blocks.
    void RebuildIndex(Attrlist& attrs, const char16_t* name, uint32_t nameLength, ReferenceExtractor extract);
    // A record the filter keeps; the system records always stay.
    bool IsSelected(uint32_t record) const { return record < ntfs::kReservedRecords || filterRecords.Test(record); }
    // The processor whose disk holds the MFT records while record I/O is
    // redirected (this one otherwise).
    NTFSProcessor& RecordHolder();

    uint32_t RecordBytes() const { return recordSectors * sectorSize; }

    // "Journal contains unfinished transactions" when the log's restart
    // area has a client in use and no clean mark (read through the MFT).
    // Keeps the disk sectors the log takes (logSectors).
    void RefuseUnfinishedLog();

    // ---- where the clusters of a resize go (this is the source; recordSource the target) ----
    // Binds the target and counts the clusters to move; no zone yet.
    void BeginRemap(NTFSProcessor* target);
    // The target cluster of used source sub-cluster `subCluster`.
    uint32_t RemapBlock(uint32_t subCluster) const;
    // RemapBlock of `subCluster` into `block`, and how many of the `count`
    // sub-clusters from it on (at least one) map to the clusters following
    // `block`, each as RemapBlock maps it: a run inside the in-place zone is
    // mapped at once, up to a free cluster, the target's end or a
    // relocated cluster (there RemapBlock is asked again).
    uint32_t RemapSpan(uint32_t subCluster, uint32_t count, uint32_t& block) const;
    // The target cluster over the sectors of sub-cluster `subCluster` (one
    // the in-place zone keeps where it is).
    uint32_t KeptBlock(uint32_t subCluster) const;
    // The target cluster of the n-th packed cluster.
    uint32_t OrdinalToBlock(uint32_t ordinal) const;
    // Plans the in-place zone when source and target share a disk (split
    // mode); false when none fits.  UndoInPlaceZone takes the plan back.
    bool PlanInPlaceZone();
    void UndoInPlaceZone();
    // With the same start: narrows the planned zone to the clusters from
    // the boot area on that hold no more free clusters than the target has
    // to spare, so nothing is scattered into its gaps; false when no such
    // zone is left (the plan stays for UndoInPlaceZone).
    bool PlanZoneWithoutFill();
    // FullCopyingRequired when `records` records from cluster `first` would
    // not stay on consecutive target clusters; the MFT's head and the mirror.
    void CheckContiguous(uint32_t first, uint32_t records) const;
    void CheckMftContiguous() const;
    // Where new target clusters are handed out: after the system areas,
    // then the zone's free clusters.
    void SetBitmapWriteRanges();
    uint32_t AllocateTargetBlock();
    NtfsRemapPlan remap;

    // ---- the resize itself (this is the source) ----
    // Produces the volume the target planned: moves or copies every used
    // cluster, rewrites the records that name clusters, rebuilds the MFT
    // bitmap, the log and the cluster bitmap, writes the boot sectors and
    // the mirror.  FullCopyingRequired ("Resize impossible") when the
    // layout cannot be produced this way; raised before anything is written
    // unless a record fails while its clusters pass through memory.
    void ResizeInto(NTFSProcessor* target);
    // Rewrites one loaded record for the target in memory; true when it
    // changed.  An attribute that cannot be rewritten (a run list that no
    // longer fits, a system stream continued in another record) raises
    // FullCopyingRequired; with `dropped`, a system stream continued here
    // is removed from the record and counted instead.
    bool UpdateFileRecord(FileRecord& record, uint32_t* dropped = nullptr);
    // Tries every pending record once before the move; records that need no
    // change leave the pending set.  Records in `handled` are not tried
    // (and leave the pending set when `other` is given).
    void UpdatePendingRecords(Bitmap& handled, Bitmap* other);
    // Every record except the special files (0, 2, 6, 8) and their extension records.
    void MarkSpecialFiles(Bitmap& bitmap);
    // Lays a file that no longer fits its records out afresh: its
    // attributes, rewritten for the target and split to whole records, go
    // into the base, its old extension records and free records from 24 on,
    // under a new attribute list.  The records are queued, not written;
    // FullCopyingRequired when no free record is left.
    void RebuildFile(uint64_t baseReference);
    // Whole records kept until the new MFT exists (update sequence applied).
    void QueueRecordWrite(FileRecord& record);
    // An attribute list moved out of its record into target clusters: the
    // old list's clusters (its runs naming target clusters) are used first,
    // then new ones.  With `listNode`, the resident list attribute there
    // becomes a non-resident one and the answer is the patch's index in
    // attrlistPatches; without, every old cluster is released (kNoPatch).
    static constexpr size_t kNoPatch = ~size_t(0);
    size_t MakeAttrlistPatch(std::vector<uint8_t>* listNode, const uint8_t* oldList);
    // Writes the list patches and then the queued records through the
    // target's MFT, in queue order; the patches' released clusters are kept
    // for the cluster bitmap.
    void FlushPendingWrites();
    // The two halves of that: the list patches (their clusters, and the
    // clusters they release) and the queued records.
    void WriteAttrlistPatches();
    void WriteQueuedRecords();
    uint64_t PendingWriteSectors() const;
    void ClearPendingWrites() {
        queuedRecords.clear();
        attrlistPatches.clear();
    }
    struct QueuedRecord {
        uint32_t number;
        std::vector<uint8_t> image;
    };
    std::vector<QueuedRecord> queuedRecords;
    struct AttrlistPatch {
        uint32_t used = 0;               // clusters the list takes
        std::vector<uint32_t> slots;     // target clusters, ascending; those from `used` on are released
        std::vector<uint8_t> data;       // `used` clusters of list bytes
    };
    std::vector<AttrlistPatch> attrlistPatches;
    // Target clusters that lists no longer use, ascending; free in the new cluster bitmap.
    std::vector<uint32_t> releasedClusters;
    // The records the queue wrote: files laid out afresh.
    Bitmap laidOutRecords;
    uint64_t resizeExpected = 0;

    // ---- larger target clusters (merge mode; this is the source) ----
    // Lays out the file data in groups of merge-factor clusters (the merge
    // plan), fixes the target's data and free cluster counts and places
    // every group.  "Resize impossible" when the target cannot hold them.
    void PlanMerge();
    // Over the same disk: groups already at a target cluster's place (the
    // target's start moved by a few sectors) stay there; the others go
    // around them and the system areas (`zone` clusters).
    void PlanOnSameDisk(uint32_t zone);
    NtfsMergePlan::Placement MergePlacement(uint32_t zone) const;
    // Zeros over the hole slots of the clusters left in place.
    void ClearExactHoles();
    // The target's placement, kept to take back a plan that moved it.
    NtfsRemapPlan::TargetPlacement TargetPlacementNow() const;
    void RestoreTargetPlacement(const NtfsRemapPlan::TargetPlacement& saved);
    // Every attribute of the records to move as groups, in the plan.
    void BuildClusterSequence();
    // The attributes the resize writes itself: the MFT bitmap, the data of
    // the log and of the cluster bitmap, the bad-cluster stream.
    static bool IsSeparateSystemAttribute(uint32_t record, uint32_t type, const uint8_t* name, uint32_t nameLength);
    // The target cluster of used source cluster `cluster`: its group's.
    uint32_t RemapMerged(uint32_t cluster) const;
    // Data ordinals are groups; the system areas fill the hole after the boot area.
    uint32_t OrdinalToBlockMerged(uint32_t ordinal) const;
    void SetMergedWriteRanges();
    // Converts one extent's header and fills `encoder` with its runs in
    // target clusters; false when the extent holds no whole target cluster.
    bool RemapRunlistMerged(FileRecord& record, uint8_t* attribute, RunlistEncoder& encoder);
    // Copies every group into its target cluster, expanding the units the
    // plan marked and rewriting the pending MFT records on the way.
    void CopyToLargerClusters();
    // Reads the listed source clusters (kNone32 as zeros) and rewrites the
    // pending MFT records among them in the buffer; answers how many.
    uint32_t ReadClusterList(const uint32_t* list, uint32_t count, uint8_t* buffer);
    // The used source cluster of rank `rank`, searched on from the last one asked.
    uint32_t RankToCluster(uint32_t rank);
    // The source clusters of `count` groups from `first` (kNone32 for holes).
    void FillGroupSlots(uint32_t first, uint32_t count, uint32_t* list);
    // How many groups from `first` fit `room` without splitting a unit.
    uint32_t GroupsThatFit(uint32_t first, uint32_t room) const;
    // Over the source itself: how many groups the writes must trail the reads.
    uint32_t MergedWriteGap() const;
    void CopyOverSource(uint32_t batch);
    // The boot code the copy puts into the target's boot area: one of the
    // loader builds when the source's boot area holds that build and the
    // root's index blocks become smaller than a cluster, else none (the
    // boot clusters are copied as they are).  "Internal error: index root
    // disappeared" when the root has no directory index.
    void ChooseBootImage();
    // Replaces the chosen boot code in the boot groups among `count` groups
    // from `first` (their slots and data as read): the image outside the
    // parameter block, zeros after it.  "Internal error: boot code
    // incorrectly relocated" when a boot group holds other clusters.
    void ReplaceBootGroups(uint32_t first, uint32_t count, const uint32_t* slots, uint8_t* data) const;
    const uint8_t* bootImage = nullptr;
    uint32_t bootImageBytes = 0;
    uint32_t bootGroups = 0;   // target clusters of the boot area the image fills
    // The sectors of index blocks one sector long that the rescaling of
    // index VCNs after the move writes again.
    uint64_t SingleSectorIndexSectors();
    NtfsMergePlan merge;
    struct {
        uint32_t rank = kNone32;
        uint32_t cluster = 0;
    } rankCache;

    // ---- structures whose bytes change with the cluster size, in place (this is the source) ----
    // In place (the start asked for is the source's), the MFT (records
    // with run lists in the new units), the mirror, the index blocks and
    // the attribute lists whose VCNs are rescaled, and the MFT bitmap, log
    // and cluster bitmap when their places hold clusters the old layout
    // uses, go to target clusters that the source does not use (nor its
    // log, its bitmaps or its bad clusters) and the new layout leaves free,
    // each in one run: the old layout stays whole until the boot sector
    // names the new one, and the clusters they leave are free in the new
    // bitmap.  A move keeps the placement as it is.
    // Planned after the placement, before the records are tried; false
    // when the MFT finds no such run (then nothing moves aside and the
    // structures are rewritten in their places).  An index or a list that
    // finds no run stays in its place.
    // Into larger clusters the groups of file data whose places hold
    // clusters the old layout reads go aside as well, after the structures;
    // FullCopyingRequired ("Resize impossible") when the room left cannot
    // take them all, or when the MFT could go aside but finds no run.
    bool PlanRelocation();
    // Whether target cluster `t` lies over a cluster of `old` (what the old
    // layout reads), before the source's clusters or over its backup boot
    // sector.
    bool OverOldLayout(const Bitmap& old, uint32_t t) const;
    void UndoRelocation();
    // Where a target cluster of the placement goes (itself when it stays).
    uint32_t Relocated(uint32_t block) const;
    // Whether the placement fills target cluster `t` (the padding past the
    // last cluster counts), before the relocation and the released clusters.
    bool PlannedTargetUsed(uint64_t t) const;
    struct Relocation {
        std::vector<uint32_t> from;      // target clusters of the placement, ascending
        std::vector<uint32_t> to;        // where each goes
        std::vector<uint32_t> taken;     // `to` ascending
        // Split mode: the source sub-clusters that move aside, in VCN order
        // per structure, moved before all others; `moving` marks them.
        std::vector<uint32_t> subClusters;
        Bitmap moving;
        // The sectors of the new boot area over clusters the old layout
        // reads (its first sector excepted): written after all else; the
        // first sector as copied, the template of the new boot sector.
        std::vector<std::pair<uint64_t, uint32_t>> bootRuns;   // (target sector, count)
        std::vector<uint8_t> bootData;
        std::vector<uint8_t> bootTemplate;
    } relocation;
    // Writes `count` whole target clusters from `data` as WriteBlocks does,
    // but keeps back the sectors of the boot area that lie over clusters the
    // old layout reads (from the first such sector of each cluster on) for
    // WriteDeferredBootArea; the first sector, kept back, is written by the
    // boot sector alone.
    void WriteBlocksBesideOldLayout(const uint32_t* list, uint32_t count, const uint8_t* data);
    void WriteDeferredBootArea();

    // ---- the interim volume of a change that rewrites the MFT's first records in place ----
    // Where the old first records and their mirror wait (clusters of this,
    // the source, past the target's end); kNone32 when the change needs no
    // interim volume.
    struct InterimHead {
        uint32_t headLcn = kNone32;
        uint32_t headClusters = 0;
        uint32_t mirrorLcn = kNone32;
        uint32_t mirrorClusters = 0;
    } interim;
    // Before anything is written: whether the change keeps the first
    // records in place while the mirror moves, and where the interim copies
    // go; "Resize impossible" when the old volume leaves no room for them.
    bool PlanInterimHead();
    // What the old layout reads: every cluster its own bitmap marks (its
    // log, its bitmaps, its bad clusters and the files a copy leaves out
    // among them), every cluster the scan found in use and the middle
    // backup boot sector's; false when its bitmap is too short.
    bool ReadOldLayoutClusters(Bitmap& old);
    // Writes the interim copies, then the interim boot sector, each flushed.
    void WriteInterimVolume();

    // ---- VCNs outside the run lists when the cluster size changes (this is the source) ----
    // A VCN of the source's cluster size in the target's, rounded up.
    uint64_t RescaleVcn(uint64_t vcn) const;
    // Rescales every non-zero starting VCN of a run of attribute-list
    // entries in memory; "Attribute list corrupted" on a bad entry.  True
    // when one changed.
    bool RescaleAttrlistEntries(uint8_t* entries, uint32_t length) const;
    // Rewrites, on the target, the starting VCNs of a non-resident attribute
    // list that names later extents (the list was moved as data; its record
    // already names the target's clusters).
    void RewriteAttrlistVcns(Attrlist& attrs);
    // Gives an index root of a record being rewritten the target's VCN unit
    // and rescales its child pointers; the base record joins
    // `resizeRecords` when index blocks below it need the same.  Always
    // changes the record.
    bool RescaleIndexRoot(FileRecord& record, uint8_t* root);
    // On the target, after the move: rewrites the VCNs of every in-use
    // block of the index below `root` from the source's unit to the one the
    // root now holds.
    void RescaleIndexVcns(const uint8_t* root, Attrlist& attrs, const NTFSProcessor& source);
    // The list and the index blocks of one record of `resizeRecords`, read
    // through the target; the list of a file laid out afresh already holds
    // the new VCNs (`rewriteList` false).
    void RescaleRecordVcns(uint32_t number, bool rewriteList = true);
    // Records whose attribute list or index blocks live in clusters and hold
    // VCNs the move has to rescale.
    Bitmap resizeRecords;

private:
    void MoveClusters();
    void MoveClusterBatch(uint32_t* list, uint32_t count, uint8_t* buffer);
    // Reads the listed source clusters, updates the pending MFT records
    // among them in the buffer and turns the list into target clusters;
    // answers the records updated.
    uint32_t ReadClusterBatch(uint32_t* list, uint32_t count, uint8_t* buffer);
    void UpdateRecordBatch(const uint32_t* list, uint32_t count, uint8_t* buffer);
    // The new boot sector at the target's first sector, its last, or both
    // (in that order), built once from the boot sector the target holds
    // before the call: never from one this resize already wrote.
    void WriteNewBootSector(bool primary, bool backup);
    void WriteSystemAreas();
    void WriteMirror();
    // Whether `count` sectors from target sector `first` lie where the source
    // keeps no cluster in use: on another disk, outside the source, or over
    // clusters free in its cluster bitmap (the old log and bitmaps count as
    // free: they are written afresh).
    bool FreeInSource(uint64_t first, uint64_t count) const;
    // The same for every cluster of the new system areas and of the moved
    // attribute lists.
    bool SystemAreasFreeInSource() const;

public:

    // Whole clusters of `clusterBytes` bytes that a bitmap of `bits` bits takes; 0 for none.
    static uint64_t BitmapClusters(uint64_t bits, uint32_t clusterBytes);

    // ---- a new volume (format) ----
    // The time stamp of everything a format writes (100 ns units since
    // 1601), taken from the clock on first use.
    uint64_t GetFormatTime();
    // The length of the file-name value of system record `record` (0..10);
    // with a destination, also the value itself.
    uint32_t GetFileNameStream(uint32_t record, uint8_t* destination);
    // The first cluster and the size in bytes of a system file's data.
    uint32_t FileFirstBlock(uint32_t record) const;
    uint64_t SystemFileSize(uint32_t record) const;
    // Fills a freshly created record with the attributes of system record
    // `record` (records from 16 on become free records).
    void InitSystemRecord(FileRecord& record);
    // Appends at `position` a non-resident attribute with one run of
    // ceil(size / cluster bytes) clusters from `firstCluster`.
    void AddNonResidentAttr(FileRecord& record, uint8_t* position, uint32_t type, const char* name,
                            uint32_t firstCluster, uint64_t size);

    // ---- members, defaults as constructed ----
    uint32_t recordSectors = 0;
    uint32_t recordCount = 0;
    StoredRunlist mftRunlist;
    Bitmap blockBitmap;
    uint8_t excludePagefiles = 0;
    uint64_t excludedFile = 0;
    uint32_t mftLcn = 0;
    uint32_t mirrLcn = 0;
    uint32_t mirrRecordCount = 0;
    uint32_t freeRecordCount = 0;
    uint32_t hiddenSectors = 0;
    Bitmap processedItems;
    NumberArray recordStates;
    uint32_t extraNameCount = 0;
    NTFSProcessor* recordSource = nullptr;
    uint8_t useRecordSource = 0;
    uint32_t reqBlocks[8] = {};
    Bitmap mftBitmap;
    Bitmap pendingRecords;
    uint32_t bootClusters = 0;
    uint32_t mftHeadRecords = 0;
    uint32_t logClusters = 0;
    // The disk sectors [first, end) of the log before a change in place,
    // in order: an empty log the new one lands on needs no writing again.
    std::vector<std::pair<uint64_t, uint64_t>> logSectors;
    uint8_t midBackupBoot = 0;
    // The volume's dirty flag ($Volume's information): a check is scheduled.
    bool checkScheduled = false;
    uint8_t haveCachedTotals = 0;
    uint64_t workTotals[7] = {};
    Bitmap filterRecords;
    uint8_t filterActive = 0;
    uint32_t objIdRecord = kNone32;
    uint32_t reparseRecord = kNone32;
    uint32_t indexBlockSectors = 0;
    // The resize may not shift the start to the source's cluster grid.
    uint8_t keepStart = 1;
    // The written volume is marked for a consistency check.
    uint8_t markDirtyFlag = 0;
    uint64_t formatTime = 0;
    // Records whose indexes a filtered copy rebuilds afterwards.
    Bitmap rewriteRecords;
    // Sectors of index structures a filtered copy rewrites (entry 0), and in
    // entries 1..7 those that round each non-resident index bitmap up to
    // 2^(i-1) sectors.
    uint64_t filterIndexTotals[8] = {};
    // Leaf blocks waiting for their check during a full scan.
    struct IndexQueueEntry {
        uint64_t vcn;
        uint64_t sector;
    };
    static constexpr size_t kIndexQueueEntries = 0x8000;
    std::vector<IndexQueueEntry> indexQueue;

private:
    // The records from `n` on that one read can take: their first sector and
    // the record past them (at most `limit` records, within one MFT run);
    // kNone64 as the sector when record n must be read alone through the
    // record transfer (split over two runs).
    uint32_t MftBatch(uint32_t n, uint32_t limit, uint64_t& sector);
    void ResetLogFile(uint32_t bufferBytes);
    void FilterRecord(FileRecord& record);
    struct HashContext;
    void HashFile(HashContext& context);
    void HashRecord(HashContext& context, FileRecord& record);
    void LoadExtensionRecord(HashContext& context, FileRecord& record, uint64_t reference);
    void MarkFileClusters(FileRecord& record);
    // One cluster of the MFT bitmap or of the cluster bitmap, read through a snapshot.
    void SnapshotMftBitmapCluster(uint32_t cluster, const uint8_t* data);
    void SnapshotBlockBitmapCluster(uint32_t cluster, const uint8_t* data);
    // The first sector of an item whose sectors are contiguous; false for a fragmented one.
    bool ContiguousItem(const StoredRunlist& list, uint32_t index, uint32_t itemSectors, uint64_t& sector) const;
    void FullScan(const PartitionInfo* cached);
    void ScanRecord(FileRecord& record, uint32_t number, const uint8_t* slice, RunSet& referenced);
};

// One file of the volume as a file callback sees it, answered from its
// directory entry; the short name and the link count come from its record.
class NTFSProcessor::FileInfo : public BackupFileInfo {
public:
    // `key` is the entry's file-name value; `dosKey` that of the same file's
    // DOS-name entry when the walk found it beside this one.
    FileInfo(uint64_t reference, const char16_t* path, const char16_t* name, const uint8_t* key,
             const uint8_t* dosKey, FileRecord* scratch, uint32_t value);

    void next() override { not_supported(); }
    file_identifier* identifier() override { return nullptr; }
    const char16_t* name() override { return name_; }
    const char16_t* short_name() override;
    uint64_t size() override { return Key().dataSize; }
    uint64_t allocated_size() override { return Key().allocatedSize; }
    uint32_t kind() override;
    int64_t write_time() override { return Millis(Key().times[1]); }
    int64_t change_time() override { return 0; }
    int64_t creation_time() override { return Millis(Key().times[0]); }
    int64_t access_time() override { return Millis(Key().times[3]); }
    uint32_t attributes() override;
    uint32_t mode() override { return 0xFFFFFFFFu; }
    bool is_hidden() override { return Key().fileAttributes & 0x2; }
    uint32_t user_id() override { return 0xFFFFFFFFu; }
    uint32_t group_id() override { return 0xFFFFFFFFu; }
    uint32_t link_count() override;
    uint32_t entry_class() override { return 1; }
    uint64_t file_index() override { return reference_; }
    uint32_t GetCallbackValue() override { return value_; }
    const char16_t* GetPath() override { return path_; }

    // Takes the name of a DOS-name value of the same parent; false otherwise.
    bool CopyShortName(const uint8_t* value, uint32_t valueLength);
    bool CopyShortNameFromAttr(const uint8_t* attribute);

private:
    ntfs::FileNameValue Key() const { return ntfs::HeaderAt<ntfs::FileNameValue>(key_); }
    // Milliseconds since 1970 of a stored time (100 ns units since 1601); 0 before 1970.
    static int64_t Millis(uint64_t time);
    void LoadRecord();

    uint64_t reference_;
    const char16_t* path_;
    const char16_t* name_;
    const uint8_t* key_;
    char16_t shortName_[16] = {};
    bool shortNamePending_ = false;
    int32_t links_ = -1;
    FileRecord* scratch_;
    uint32_t value_;
};

FSProcessor* CreateNTFSProcessor();
// Stores the factory in slot 10.
void RegisterNTFSProcessor();

}  // namespace resizer
