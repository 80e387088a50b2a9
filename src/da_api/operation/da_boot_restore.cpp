// The boot-record restore: before the commit it collects the computers and
// archive points that the pending operations touch and lets the boot fix-up
// take its snapshot; after the commit it lets the fix-up repair the
// installations on the computers changed.  It works only through the
// numbered commands and queries, and leaves the selection and the recording
// switch as it found them.
#include <initializer_list>

#include "da_api/operation/da_boot_restore.h"

#include <set>
#include <utility>

#include "da_api/da_api.h"
#include "da_api/state/da_pending.h"
#include "da_api/seams/inspection_seam.h"
#include "da_api/state/da_shared_values.h"

namespace DaApi {

namespace {

// One number can serve both ways: C(kSelectDisk, n) selects a disk, and Q(kSelectDisk) reads which
// one is selected.
enum Code : int32_t {
    kActive = 2,
    kIsArchiveComputer = 6,
    kChange = 8,
    kCopy = 11,
    kComputer = 48,
    kDiskCloneFirst = 51,
    kDiskCloneLast = 54,
    kBootAreaFirst = 56,
    kBootAreaLast = 59,
    kSelectDisk = 61,
    kSelectId = 74,
    kPop = 87,
    kPush = 88,
    kDiskOfImage = 112,
    kDiscardRedo = 154,
    kAnswerThird = 169,
    kLoopMode = 170,
    kNextRecord = 171,
    kAnswerAfter = 172,
    kReadOnly = 190,
    kArchivePoint = 228,
    kRecordCode = 314,
};

uint64_t Q(int32_t code) { return DaApiQuery(code); }
void C(int32_t code, uint64_t argument) { DaApiCommand64(code, argument); }

class da_api_boot_restore_impl : public DaApiBootRestore {
public:
    da_api_boot_restore_impl() : restore_(qzv::create_boot_restore()) {}
    // The identifiers are freed first, and the fix-up object that was given them last.
    ~da_api_boot_restore_impl() override {
        computersBefore_.clear();
        archivePoints_.clear();
        computersAfter_.clear();
        restore_.reset();
    }

    // Walks the pending records for the ids they touch, resolves partitions to disks and disks to
    // computers, then undoes the changes so that Prepare meets the old layout, and redoes them.
    // The sets keep an object touched by several records from being listed twice.
    Common::Error BeforeCommit() override {
        // The caller's view, restored last in reverse order.  The partition
        // is saved by id: a sector would find another partition after the
        // changes, or none on a disk that is not the saved one.
        C(kPush, kReadOnly);
        // Switched on only after the push, so that the value saved is the caller's own.
        C(kReadOnly, 1);
        for (int32_t code : std::initializer_list<int32_t>{kComputer, kSelectDisk, kSelectId, kSortNumbers, kSortLetters}) C(kPush, uint32_t(code));

        std::set<uint64_t> partitionsBefore, disksBefore, partitionsAfter, disksAfter;
        C(kLoopMode, 1);
        C(kNextRecord, 0);
        while (Q(kNextRecord) != 0) {
            const uint64_t code = Q(kRecordCode);
            if (code == kChange) {
                // The answer switches outlast a query, and a copy or clone record leaves
                // kAnswerAfter at 1, so each branch sets them again before it reads.
                C(kAnswerAfter, 0);
                C(kAnswerThird, 0);
                // One id serves for both sides of a change, unlike a copy, which is asked twice.
                const uint64_t id = Q(kSelectId);
                partitionsBefore.insert(id);
                partitionsAfter.insert(id);
            } else if (code == kCopy) {
                C(kAnswerAfter, 0);
                C(kAnswerThird, 0);
                partitionsBefore.insert(Q(kSelectId));
                // The same query now answers for the other side of the copy, which may be another
                // partition.
                C(kAnswerAfter, 1);
                partitionsAfter.insert(Q(kSelectId));
            } else if ((code >= kDiskCloneFirst && code <= kDiskCloneLast) ||
                       (code >= kBootAreaFirst && code <= kBootAreaLast)) {
                // These records lead to disks without a partition in between. Codes 51 to 54 and
                // 56 to 59 come here; 55 does not.
                C(kAnswerAfter, 0);
                C(kAnswerThird, 0);
                disksBefore.insert(Q(kDiskOfImage));
                C(kAnswerAfter, 1);
                disksAfter.insert(Q(kDiskOfImage));
            }
            C(kNextRecord, 1);
        }
        C(kLoopMode, 0);

        // An id leads to its disk through the selection: the partition is selected, then the
        // current disk is read.
        for (uint64_t id : partitionsBefore) {
            C(kSelectId, id);
            disksBefore.insert(Q(kSelectDisk));
        }
        std::set<uint64_t> computersBefore;
        for (uint64_t disk : disksBefore) {
            C(kSelectDisk, disk);
            computersBefore.insert(Q(kComputer));
        }
        // The 64-bit id is split into two words: 0x100000002 gives low 2 and high 1.
        for (uint64_t computer : computersBefore)
            computersBefore_.push_back(qzv::CreateComputerIdentifier(uint32_t(computer), uint32_t(computer >> 32)));
        std::set<std::pair<uint64_t, uint64_t>> points;
        for (uint64_t disk : disksBefore) {
            C(kSelectDisk, disk);
            // Only disks of archive computers add a point, and two disks of one computer at the
            // same point give a single entry.
            if (Q(kIsArchiveComputer) != 0) points.insert({Q(kComputer), Q(kArchivePoint)});
        }
        for (const auto& point : points)
            archivePoints_.push_back(qzv::CreatePitIdentifier(uint32_t(point.first), uint32_t(point.first >> 32),
                                                              uint32_t(point.second), uint32_t(point.second >> 32)));
        // The after side is resolved here, while the pending changes still stand in the model,
        // ahead of the undo below.
        for (uint64_t id : partitionsAfter) {
            C(kSelectId, id);
            disksAfter.insert(Q(kSelectDisk));
        }
        std::set<uint64_t> computersAfter;
        for (uint64_t disk : disksAfter) {
            C(kSelectDisk, disk);
            computersAfter.insert(Q(kComputer));
        }
        for (uint64_t computer : computersAfter)
            computersAfter_.push_back(qzv::CreateComputerIdentifier(uint32_t(computer), uint32_t(computer >> 32)));

        // With the redo list emptied first, the redo after Prepare brings back just the commands
        // undone here.
        C(kDiscardRedo, 0);
        DaApiUndoRedo(false, true, 0);
        C(kReadOnly, 1);
        Common::Error error;
        {
            // The inner scope ends the workspace before the redo changes the layout it was used
            // on.
            std::unique_ptr<qzv::computers_workspace> workspace = qzv::create_computers_workspace();
            error = restore_->Prepare(*workspace, computersBefore_, archivePoints_, computersAfter_);
        }
        if (!error.IsEmpty()) return error;
        DaApiUndoRedo(true, true, 0);
        C(kReadOnly, 1);

        // Read-only mode is popped last, so the selections and sort settings are put back while it
        // is still on.
        for (int32_t code : std::initializer_list<int32_t>{kSortLetters, kSortNumbers, kSelectId, kSelectDisk, kComputer, kReadOnly})
            C(kPop, uint32_t(code));
        return Common::Error();
    }

    // Relies on computersAfter_ as BeforeCommit filled it; the workspace is made anew, since the
    // one given to Prepare is gone.
    Common::Error AfterCommit() override {
        std::unique_ptr<qzv::computers_workspace> workspace = qzv::create_computers_workspace();
        return restore_->Apply(*workspace, computersAfter_);
    }

private:
    std::unique_ptr<qzv::boot_restore> restore_;
    qzv::ComputerIds computersBefore_;
    qzv::PitIds archivePoints_;
    qzv::ComputerIds computersAfter_;
};

}  // namespace

// The watcher lives through the whole commit, so the snapshot and the ids taken before the replay
// are still there for AfterCommit.
Common::Error run_da_api_boot_restore() {
    da_api_boot_restore_impl watcher;
    return DaApiCommit(&watcher);
}

}  // namespace DaApi
