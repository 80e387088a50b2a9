// The report of the pending operations: one entry per pending operation of
// the command interface, with its numbered header and detail lines (rich
// text with mark-up, formatted from the catalog's templates), its title, a
// one-line summary and a weight from its amount of work.  An operation's
// progress walks the entries with a cursor.  The report is process-wide and
// has no lock: building and reading are serialised by the operation layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "operations/da_interface.h"

namespace Operations {

// The texts the report takes from the engine object describers.
class ReportDescriber {
public:
    virtual ~ReportDescriber() = default;
    // "0x" and the type byte in upper-case hexadecimal, then " (name)".
    virtual std::u16string PartitionType(uint8_t type) = 0;
    virtual std::u16string FileSystemName(uint32_t code, uint32_t fatWidth) = 0;
    // The current selection's device-style name (describer kind 2).
    virtual std::u16string SystemName() = 0;
    // The current partition's volume label; empty without one.
    virtual std::u16string VolumeLabel() = 0;
    // A partition's name for progress texts: its drive letter with a colon,
    // else "disk-partition" numbers; the partition of that object id, or
    // the current one for 0 (the selection is left as it was).
    virtual std::u16string PartitionName(uint64_t objectId) = 0;
};

// The describers over the command interface's current selection.
ReportDescriber& CurrentReportDescriber();
void SetReportDescriberForTesting(ReportDescriber* describer);

struct OperationReportEntry {
    std::u16string text;
    std::u16string title;
    std::u16string detail;
    int32_t code = 0;
    uint64_t amount = 0;
    uint32_t weight = 0;
};

// Rebuilds the entry list from the pending operations.  The walk flag opens
// the walk with command 145 (true) or 170 (false, then bracketed by a push
// and pop of command 168's setting).
void BuildOperationReport(uint32_t initialCursor, bool walkFlag);
void ClearOperationReport();
const std::vector<OperationReportEntry>& OperationReportEntries();

void SetReportExtraCount(uint32_t count);
uint32_t ReportOperationCount();
uint32_t ReportTotalWeight();

void SetReportCursor(uint32_t position);
void StepReportCursor();
void StepReportCursorBack();
uint32_t ReportCursorPosition();
uint32_t ReportCursorOffset();
// The current entry, null without one.
const OperationReportEntry* ReportCursorEntry();
// Without a current entry: null, and the code is 0.
const char16_t* ReportCursorText();
const char16_t* ReportCursorTitle();
const char16_t* ReportCursorDetail();
int32_t ReportCursorCode();
// The current entry's weight; 0 without one.
uint32_t ReportCursorWeight();

}  // namespace Operations
