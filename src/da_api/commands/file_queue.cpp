// The file-replacement queue (commands 68, 69 and 19): a client names
// files inside partitions to be deleted or replaced; the commit carries
// the queue out in the root directories of the partitions' file systems.
//
// A replacement deletes the original only when its replacement exists, so
// a missing new file never costs the old one; an entry without a second
// text is a plain delete.  Failures are reported and leave error word 8.
#include <memory>
#include <string>
#include <vector>

#include "da_api/state/da_callbacks.h"
#include "da_api/commands/da_handlers.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_saved_values.h"
#include "da_api/state/da_state.h"
#include "da_api/commands/disk_commands.h"
#include "da_api/commands/file_queue.h"
#include "da_api/seams/inspection_seam.h"
#include "engine/computer.h"
#include "engine/engine_state.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/system_volume.h"
#include "file/file_object.h"
#include "fsdriver/driver.h"
#include "fsdriver/probe.h"

namespace DaApi {

namespace {

constexpr uint32_t kCodeFileStart = 19;
// The system volume is asked for write access without questions before the
// queue may touch files the running system holds.
constexpr uint32_t kSystemVolumeAccess = 0x2;

struct FileQueueEntry {
    uint32_t partitionId = 0;
    std::u16string first;
    std::u16string second;
    bool hasSecond = false;
};

std::vector<FileQueueEntry>& Queue() {
    static std::vector<FileQueueEntry> queue;
    return queue;
}

// Drivers mounted by the default opener for one run of the queue.
std::vector<FsDriver::FileSystemDriver*>& DefaultMounts() {
    static std::vector<FsDriver::FileSystemDriver*> mounts;
    return mounts;
}

uint32_t NextMountKey() {
    static uint32_t key = 0x7DB00000;
    return ++key;
}

rio_dir* OpenWithOwnDrivers(uint64_t partitionId) {
    Engine::Holder* partition = FindHolderById(uint32_t(partitionId));
    if (!partition || !partition->IsPartition() || !partition->disk) return nullptr;
    FsDriver::FileSystemDriver* driver = FsDriver::kFileSystemProbe.open(partition->disk, partition->start,
                                                                         partition->length, NextMountKey(), nullptr,
                                                                         nullptr, 0);
    if (!driver) return nullptr;
    driver->AddRef();
    DefaultMounts().push_back(driver);
    return driver->OpenRoot();
}

// Writes back what the default opener's drivers changed and lets them go;
// the first failure is the answer.
Common::Error ReleaseDefaultMounts() {
    Common::Error first;
    for (FsDriver::FileSystemDriver* driver : DefaultMounts()) {
        try {
            driver->Flush();
        } catch (const Common::Error& error) {
            if (first.IsEmpty()) first = error;
        }
        driver->Release();
    }
    DefaultMounts().clear();
    return first;
}

PartitionFileSystemOpener& Opener() {
    static PartitionFileSystemOpener opener = nullptr;
    return opener;
}

// The partition's root directory: through the inspection's mount cache,
// writable, so that the queue shares the drivers the rest of the program
// has mounted on the partition; the program's own drivers for this run
// when no cache is connected.
rio_dir* OpenRoot(uint32_t partitionId) {
    if (Opener()) return Opener()(partitionId);
    bool connected = false;
    rio_dir* root = qzv::open_holder_file_system(partitionId, true, connected);
    return connected ? root : OpenWithOwnDrivers(partitionId);
}

void ReportFailure(uint32_t partitionId, const Common::Error& error) {
    DaOperationContext& context = Context();
    DaFailureRecord record;
    record.errorWord = kDaOperationFailed;
    record.objectId = partitionId;
    record.operationCode = kCodeFileStart;
    record.error = error;
    DaApiReportError(record);
    if (context.error == kDaOk) context.lastError = error;
    context.error = kDaOperationFailed;
}

bool Exists(rio_dir& root, const std::u16string& name) {
    std::unique_ptr<i_dir::iterator> entry(root.iterate_name(name.c_str()));
    return entry && root.ok();
}

// One entry on the partition's root directory; the error of the step that
// failed.
Common::Error Replace(rio_dir& root, const FileQueueEntry& entry) {
    try {
        if (!entry.hasSecond) {
            root.delete_file(entry.first.c_str());
            return root.take_error();
        }
        if (!Exists(root, entry.second)) {
            root.clear_error();
            return Common::Error(0x7E, 10, Common::kErrorNotFound, file_error_text(Common::kErrorNotFound));
        }
        if (Exists(root, entry.first)) {
            root.delete_file(entry.first.c_str());
            Common::Error deleted = root.take_error();
            if (!deleted.IsEmpty()) return deleted;
        }
        root.clear_error();
        root.move(entry.second.c_str(), entry.first.c_str());
        return root.take_error();
    } catch (const Common::Error& error) {
        return error;
    }
}

}  // namespace

void SetPartitionFileSystemOpener(PartitionFileSystemOpener opener) { Opener() = opener; }

uint32_t FileQueueLength() { return uint32_t(Queue().size()); }

void ClearFileQueue() { Queue().clear(); }

void CmdFileDelete(CommandCall& call) {
    const DaOperationContext& context = Context();
    if (!context.recordOperations && !context.direct) return;  // the dispatcher frees or keeps the text
    const char16_t* text = ArgumentText(call.argument);
    FileQueueEntry entry;
    entry.partitionId = context.CurrentHolder() ? context.CurrentHolder()->GetId() : 0;
    // The recorded command keeps its own text: the queue holds a copy.
    if (text) entry.first = text;
    Queue().push_back(std::move(entry));
}

void CmdFileRename(CommandCall& call) {
    const DaOperationContext& context = Context();
    if (!context.recordOperations && !context.direct) return;
    if (Queue().empty() || Queue().back().hasSecond) return;
    const char16_t* text = ArgumentText(call.argument);
    Queue().back().second = text ? text : u"";
    Queue().back().hasSecond = true;
}

void CmdFileStart(CommandCall&) {
    DaOperationContext& context = Context();
    // A refusal shows as the failures of the single files.
    if (!context.readOnly)
        static_cast<void>(Engine::LockSystemVolume(Engine::GetPlainComputer(), true, kSystemVolumeAccess));
    if (!context.recordOperations && !context.direct) return;
    if (Queue().empty() || !Engine::GetPlainComputer()) return;
    if (context.recordOperations) {
        BuildOperationRecord(kCodeFileStart, nullptr, nullptr, nullptr, Queue().size());
        Queue().clear();
        return;
    }
    DaApiStepStarted(kCodeFileStart);
    std::vector<FileQueueEntry> entries;
    entries.swap(Queue());
    const int32_t count = int32_t(entries.size());
    std::unique_ptr<rio_dir> root;
    uint32_t openId = 0;
    bool opened = false;
    for (int32_t i = 0; i < count; ++i) {
        const FileQueueEntry& entry = entries[size_t(i)];
        DaApiReportProgress(i, count, 0, 0, 0, 0, 0, 0);
        if (!opened || entry.partitionId != openId) {
            root.reset(OpenRoot(entry.partitionId));
            openId = entry.partitionId;
            opened = true;
        }
        if (!root) {
            ReportFailure(entry.partitionId,
                          Common::Error(0x7E, 11, Common::kErrorOpenFailed, file_error_text(Common::kErrorOpenFailed)));
            continue;
        }
        Common::Error error = Replace(*root, entry);
        if (!error.IsEmpty()) ReportFailure(entry.partitionId, error);
    }
    root.reset();
    Common::Error flushed = ReleaseDefaultMounts();
    if (!flushed.IsEmpty()) ReportFailure(0, flushed);
    DaApiReportProgress(count, count, 0, 0, 0, 0, 0, 0);
}

}  // namespace DaApi
