// The MBR copies of an activation: the capture of the MBR that is on the
// first BIOS disk (and of the copies an active loader already keeps), the
// saved-MBR files they become, the switch of sector 0 to the loader and
// its undo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file/file_object.h"
#include "loader/loader_config.h"
#include "loader/loader_machine.h"

namespace LoaderActivator {

struct SavedMbrState {
    std::vector<uint8_t> original;   // becomes "orig_mbr.dat"; empty when none
    std::vector<uint8_t> previous;   // becomes "prev_mbr.dat"; empty when none
    std::vector<uint8_t> rollback;   // sector 0 before the switch; empty when none
};

// Reads sector 0 of the first BIOS disk.  When the loader is active, the
// copies it keeps are taken instead: "prev_mbr.dat" becomes the previous
// MBR (unless `options` has kOptionNoPreviousMbr; without the file the
// sector read is the previous MBR and there is no original), "orig_mbr.dat"
// the original (without it, the generic MBR image).  Throws the loader
// errors (0x5F0000, 0x5F000F).
SavedMbrState CaptureMbr(LoaderMachine& machine, uint32_t options);

// One saved-MBR file to store in the loader area.
struct SavedMbrFile {
    std::string name;
    uint32_t kind;                   // 8: written back by the loader (WRITEMBR), 14: kept
    std::vector<uint8_t> bytes;      // one sector
};
// The files of AddSavedMbrRecords: "prev_mbr.dat" (kind 8 without an MBR
// output file), then "orig_mbr.dat" (kind 8 only without a previous MBR and
// without an output file).
std::vector<SavedMbrFile> SavedMbrFiles(const SavedMbrState& state, bool has_mbr_output);

// Points sector 0 of the first BIOS disk at the loader boot sector
// `boot_sector` (absolute) on the disk `target_bios_number`.  Nothing is
// written when the record already points there.  With `mbr_output` the
// sector is only built and written to that file (sector 0 untouched);
// otherwise the old sector is kept as the rollback copy first.  Throws
// 0x5F000F, 0x5F0013 (the switch), 0x5F0014/0x5F0015 (the output file).
void ActivateLoaderMbr(LoaderMachine& machine, uint32_t boot_sector, uint8_t target_bios_number,
                       SavedMbrState& state, o_file* mbr_output);

// Writes the rollback copy back to sector 0 and flushes (a failed flush is
// not looked at); nothing without a copy.  Throws "MBR write error"
// (0x5F0010) with the write's error.
void RestoreSavedMbr(LoaderMachine& machine, SavedMbrState& state);
void DiscardSavedMbr(SavedMbrState& state);

}  // namespace LoaderActivator
