// The recovery launcher's entry in the GRUB menus of a machine whose boot
// loader is GRUB: the launcher's sector is kept as "mbr.dat" beside the
// menu and the entry chain-loads it.  Classic GRUB menus ("menu.lst",
// "grub.conf") get "title <name>" and an indented chainloader line; GRUB 2
// menus ("grub.cfg") get a menuentry block closed by "}".
//
// A menu is edited as a list of lines: read whole, split at line feeds
// (empty lines dropped, a carriage return stays with its line), written back
// by truncating the file and writing each line with a line feed.  A menu
// that cannot be read completely is never written back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file/file_object.h"

namespace LoaderActivator {

enum class GrubMenuKind : int {
    kLegacy = 1,   // classic GRUB
    kGrub2 = 2,
};

enum class GrubMenuMode : uint32_t {
    kAdd = 0,
    kRemove = 1,
    kQuery = 2,
};

struct GrubMenuLocation {
    const char16_t* path;   // below the partition's root
    const char* folder;     // as the entry names it
    GrubMenuKind kind;
};
// The six places a menu is looked for, in the order they are tried.
const std::vector<GrubMenuLocation>& GrubMenuLocations();

using MenuLines = std::vector<std::string>;

// "title <name>" or "menuentry "<name>" {"; empty for another kind.
const std::string& GrubEntryTitleLine(GrubMenuKind kind);
// "\tchainloader (hd<drive>,<partition>)<folder>mbr.dat", the numbers in
// decimal (the partition counted from 0 for classic GRUB, from 1 for GRUB 2,
// `partition` being counted from 0); GRUB 2 adds "\n}".
std::string GrubChainLoadText(uint32_t drive, uint32_t partition, const std::string& folder, GrubMenuKind kind);

// Menus larger than this are not edited (a menu is a few kilobytes).
constexpr uint64_t kMaxMenuBytes = 1024 * 1024;
// The whole menu as lines; false when it cannot be read to its end (the
// file's error is taken) or is larger than kMaxMenuBytes.
bool ReadMenuLines(i_file& menu, MenuLines& lines);
bool WriteMenuLines(rio_file& menu, const MenuLines& lines);

// The menu holds the title line, "mbr.dat" is a file in the menu's folder
// and the "lodekit" folder beside the GRUB folder holds "btwk.bin".
bool HasGrubEntry(rio_dir& folder, i_file& menu, GrubMenuKind kind);
// Appends the entry, or replaces the lines after an existing title.
bool AddGrubEntry(rio_file& menu, uint32_t drive, uint32_t partition, const std::string& folder, GrubMenuKind kind);
// Erases the title and its lines, deletes "mbr.dat" and the "lodekit"
// folder's "btwk.bin" and the folder when it is left empty.
bool RemoveGrubEntry(rio_dir& folder, rio_file& menu, GrubMenuKind kind);

// The partitions whose roots may hold GRUB menus, as the program's engine
// or a test presents them.
struct GrubMenuPartition {
    uint64_t id = 0;
    int file_system = 0;          // the engine's kind code (10 NTFS, 15 swap: skipped)
    uint8_t bios_number = 0x80;   // of its disk
    uint32_t number = 1;          // on its disk, from 1
};

class GrubMenuHost {
public:
    virtual ~GrubMenuHost();
    virtual std::vector<GrubMenuPartition> Partitions() = 0;
    // The partition's root folder, or null.
    virtual std::unique_ptr<rio_dir> OpenRoot(uint64_t id) = 0;
};

// Adds the launcher's entry to every GRUB menu (mode add; true when one got
// it), removes it (mode remove; true when one lost it) or tells whether a
// complete entry exists (mode query).  `grub_detected` is the first BIOS
// disk's answer; without GRUB nothing is done (false).  The entry state of
// the last change or positive query is remembered for later queries.
bool UpdateGrubMenus(GrubMenuMode mode, const std::vector<uint8_t>* launcher_sector, bool grub_detected,
                     GrubMenuHost& host);
// Forgets the remembered entry state (tests).
void ResetGrubMenuState();

}  // namespace LoaderActivator
