// The loader area as a flat read-write directory of the file library.
//
// Files can be listed, opened, read, written in place and given another
// recorded size within the blocks they own; nothing can be created,
// deleted, moved or renamed.  Names are 8.3 names compared without case.
// The directory answers to the drive name "Z:".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "file/file_object.h"
#include "loader/loader_area.h"
#include "loader/loader_location.h"
#include "loader/loader_machine.h"

namespace LoaderActivator {

class LoaderDir : public rio_dir {
public:
    // An iterator on "mbr.dat", else "prev_mbr.dat", else "orig_mbr.dat";
    // null with the last error set when none is there.
    virtual i_dir::iterator* FindSavedMbrFile() = 0;
    // An iterator on "lodekit.cfg".
    virtual i_dir::iterator* FindLoaderConfig() = 0;
};

// The loader directory of a machine.  When the loader cannot be found or
// its area read, the error is kept and every operation fails with it.
LoaderDir* CreateLoaderDir(LoaderMachine& machine);

// The 11-byte 8.3 form of a name ("mbr.dat" -> "MBR     DAT"), empty when
// the name cannot be one (a character outside 33-127, a leading ".", nothing
// after the ".").
std::string ToShortName(const char16_t* name);
// "LODEKIT CFG" -> "LODEKIT.CFG", "README     " -> "README".
std::u16string ToDisplayName(const char name[11]);

// The state of one opened file: the file's key and size, the position, and
// private copies of the location and the area copies.
struct LoaderFileState {
    uint32_t first_block = 0;
    uint32_t size = 0;
    uint32_t position = 0;
    LoaderLocation location;
    LoaderAreaCopy copy0;
    std::optional<LoaderAreaCopy> copy1;
};

// The files handed out by the directory (loader_files.cpp).
ri_file* NewLoaderRiFile(LoaderFileState state);
rio_file* NewLoaderRioFile(LoaderFileState state);

}  // namespace LoaderActivator
