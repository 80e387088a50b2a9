// The operation-record list.
#include "da_api/state/da_records.h"

#include <vector>

#include "engine/disk.h"
#include "engine/holder.h"
#include "da_api/state/da_state.h"
#include "da_api/state/virt_fs.h"
#include "da_api/state/work_estimates.h"

namespace DaApi {

namespace {

// The list owns its records through unique_ptr, so a record's address stays the same when the
// vector grows and callers can hold plain pointers.
struct RecordList {
    std::vector<std::unique_ptr<OperationRecord>> records;
    uint32_t counter = 0;
};

RecordList& Records() {
    static RecordList list;
    return list;
}

// Linear search by address. A record that is not in the list, null included, gives the list's
// size, and both neighbour lookups rely on that value.
size_t IndexOf(const OperationRecord* record) {
    const auto& records = Records().records;
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i].get() == record) return i;
    return records.size();
}

}  // namespace

// Copies plain values out of the holder, so the image stays usable after the holder changes or
// goes away. Without a disk, the disk number and the disk figures stay 0.
std::unique_ptr<HolderImage> MakeHolderImage(const Engine::Holder& holder) {
    auto image = std::make_unique<HolderImage>();
    image->id = holder.GetId();
    image->diskNumber = holder.disk ? holder.disk->GetNumber() : 0;
    image->start = holder.start;
    image->length = holder.length;
    image->type = holder.GetType();
    image->restoreCode = holder.GetRestoreCode();
    image->primaryAndActive = holder.IsPrimary() && holder.IsActive() ? 1 : 0;
    image->slot = holder.index;
    image->holderNumber = holder.GetNumber(0);
    image->letter = holder.GetViewLetter(8);
    // The cast is valid only for partition holders; other kinds keep a flagByte of 0.
    if (holder.IsPartition()) image->flagByte = static_cast<const Engine::PartitionHolder&>(holder).flagByte;
    // The file system as it was: the report of the pending operations
    // shows its kind, label and sizes before and after the change.
    if (const VirtFs* fs = get_virt_fs(&holder)) image->parameters = *fs;
    if (const Engine::Disk* disk = holder.disk) {
        // Counts the tables of the whole disk, not just those around this holder.
        for (const Engine::Holder* h = disk->holders.First(); h; h = Engine::HolderList::Next(h))
            if (h->IsTable()) ++image->tableCount;
        image->diskSectorSize = disk->GetSectorSize();
        image->diskRate = disk->Throughput();
    }
    return image;
}

OperationRecord* BuildOperationRecord(uint32_t code, std::unique_ptr<HolderImage> before,
                                      std::unique_ptr<HolderImage> after, std::unique_ptr<HolderImage> third,
                                      uint64_t parameter, uint32_t wordA, uint32_t wordB) {
    auto record = std::make_unique<OperationRecord>();
    record->code = code;
    record->before = std::move(before);
    record->after = std::move(after);
    record->third = std::move(third);
    record->parameter = parameter;
    record->words[0] = wordA;
    record->words[1] = wordB;
    WorkEstimateValues values;
    values.size = parameter;
    values.wordA = wordA;
    values.wordB = wordB;
    values.loopRate = Module().backupLoopRate;
    // The images were moved into the record above, so the estimate must read them from there; the
    // parameters are null by now.
    record->duration = EstimateWorkMilliseconds(code, record->before.get(), record->after.get(),
                                                record->third.get(), values);
    // Incremented before use: the first record after a clear gets 1, the next 2.
    record->counter = ++Records().counter;
    Records().records.push_back(std::move(record));
    return Records().records.back().get();
}

OperationRecord* FirstOperationRecord() {
    return Records().records.empty() ? nullptr : Records().records.front().get();
}

OperationRecord* NextOperationRecord(const OperationRecord* record) {
    const size_t i = IndexOf(record);
    // For a missing record i equals the size, so i + 1 is out of range and the answer is null, as
    // it is for the last record.
    return i + 1 < Records().records.size() ? Records().records[i + 1].get() : nullptr;
}

OperationRecord* PreviousOperationRecord(const OperationRecord* record) {
    const size_t i = IndexOf(record);
    // The upper bound matters for a missing record: with three records i would be 3, and without
    // the check the last record would come back.
    return i > 0 && i < Records().records.size() ? Records().records[i - 1].get() : nullptr;
}

uint32_t OperationRecordCount() { return uint32_t(Records().records.size()); }

// Frees every record with its images, so pointers handed out earlier must not be used afterwards.
void ClearOperationRecords() {
    Records().records.clear();
    Records().counter = 0;
}

}  // namespace DaApi
