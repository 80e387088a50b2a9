// The two table trees of a disk (current and saved) and how the model
// follows the disks: change processing with re-reading, acceptance of
// written changes and their discarding, tree copies and comparisons.
#pragma once

#include <cstdint>

namespace Engine {

class Computer;
class PlainDisk;
class TableHolder;

// Copies the tree in `rootSlot` of `source` for `target`.
TableHolder* BuildTableHolder(PlainDisk* target, PlainDisk* source, TableHolder** rootSlot);
// Current and saved tree match (types, starts, counts, flags, active).
bool TablesEqual(PlainDisk& disk);
// They differ in layout (a link where there was none, starts, counts, flags).
bool TablesDiffer(PlainDisk& disk);
// A read-only walk that makes and reads the holders still missing.
void WalkTableTree(PlainDisk& disk);
void PrimeSavedTree(PlainDisk& disk);

enum ChangeResult : uint32_t {
    kChangeDisks = 0x1,  // the disk list or a table tree changed
    kChangeModel = 0x2,  // the model changed
};

// Rescans the disks and re-reads the tables of the disks marked for it,
// keeping the ids of unchanged partitions.
uint32_t ProcessChangeNotes(Computer& computer, uint32_t openFlags);

// After the engine wrote its changes: the current tree becomes the saved
// one.  A disk whose write failed keeps its saved tree and is marked to be
// read again as it really is.
void AcceptTableChanges();
// Back to the on-disk state: the current tree becomes a copy of the saved.
void DiscardTableChanges();
// Marks for a re-read every listed plain disk whose sector 0 was written
// since its tables were read (`Disk::sectorZeroWritten`): the next
// processing of the change notes reads their tables, and the boot-record
// information beside them, from the disk again.
void NoteRewrittenDisks();

}  // namespace Engine
