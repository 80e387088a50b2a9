// Holder images and operation records: what a change looked like before and
// after, kept while the emulated state is rebuilt with records so that the
// commit's watcher and the clients can walk the changes.
#pragma once

#include <cstdint>
#include <memory>

#include "da_api/seams/partition_parameters.h"

namespace Engine {
class Holder;
}

namespace DaApi {

// A copy of a holder's identity and table values.
struct HolderImage {
    uint32_t id = 0;
    int32_t diskNumber = 0;
    uint64_t start = 0;
    uint64_t length = 0;
    uint8_t type = 0;
    uint32_t restoreCode = 0;
    uint8_t primaryAndActive = 0;
    uint8_t slot = 0;
    uint32_t holderNumber = 0;
    uint8_t letter = 0;
    uint8_t flagByte = 0;
    PartitionParameters parameters;
    // The holder's disk as the work estimate times it: its partition
    // tables, bytes per sector and transfer rate (bytes a second); zeros
    // without a disk.
    uint32_t tableCount = 0;
    uint32_t diskSectorSize = 0;
    uint32_t diskRate = 0;
};

std::unique_ptr<HolderImage> MakeHolderImage(const Engine::Holder& holder);

struct OperationRecord {
    uint32_t code = 0;
    std::unique_ptr<HolderImage> before;
    std::unique_ptr<HolderImage> after;
    std::unique_ptr<HolderImage> third;
    uint64_t parameter = 0;   // the record's 64-bit data value
    uint32_t words[2] = {0, 0};
    uint32_t rangeBefore[2] = {0, 0};
    uint32_t rangeAfter[2] = {0, 0};
    uint64_t duration = 0;    // estimated milliseconds, at least 1 (query 315)
    uint32_t counter = 0;     // running count of records built
};

// Builds a record with its work estimate and appends it to the list; the
// images pass to it.  The two words are the record's extra values.
OperationRecord* BuildOperationRecord(uint32_t code, std::unique_ptr<HolderImage> before,
                                      std::unique_ptr<HolderImage> after, std::unique_ptr<HolderImage> third,
                                      uint64_t parameter, uint32_t wordA = 0, uint32_t wordB = 0);
OperationRecord* FirstOperationRecord();
OperationRecord* NextOperationRecord(const OperationRecord* record);
OperationRecord* PreviousOperationRecord(const OperationRecord* record);
uint32_t OperationRecordCount();
void ClearOperationRecords();

}  // namespace DaApi
