// Names Windows keeps for volumes (MountedDevices value names, dynamic-disk
// identifiers, drive paths, Win32 volume names), the 8-bit/UTF-16 text rules
// of the inspection, the location of a file's bytes on disk and file copies
// between mounted folders.  Nothing here keeps state but the once-per-disk
// memory of refused sector sizes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "os_inspection/model.h"

class i_dir;
class i_file;
class rio_dir;

namespace qzv {

// ---- GUID texts: "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper case ---------

// The text at `position` has the GUID form's dashes (and braces when
// `braced`: '{' at the position, '}' 37 characters on).
bool is_guid_text(const std::u16string& text, size_t position, bool braced);
bool parse_guid_text(const std::u16string& text, size_t position, bool braced, Guid16& guid);
// The 36-character text of 16 bytes in their on-disk (little-endian) layout.
std::u16string guid_text(const Guid16& guid);

// ---- MountedDevices value names and volume names ------------------------------

// "\DosDevices\C:" (14 characters, prefix in any case); the letter upper-cased.
bool parse_dos_device_name(const std::u16string& name, char& letter);
std::u16string make_dos_device_name(char letter);
// "\??\Volume{GUID}" (48 characters).
bool parse_volume_guid_name(const std::u16string& name, Guid16& guid);
std::u16string make_volume_guid_name(const Guid16& guid);
// "\\?\Volume{GUID}\": the GUID of at least 48 characters is read at index 11;
// the prefix is not examined.
bool parse_win32_volume_name(const std::u16string& name, Guid16& guid);
std::u16string make_win32_volume_name(const Guid16& guid);
// "DMIO:ID:" followed by 16 raw bytes: 24 bytes in all.
bool parse_dmio_id(const std::string& value, Guid16& guid);
std::string make_dmio_id(const Guid16& guid);
// "X:\..." of more than 2 characters; the letter upper-cased, 'A' to 'Z'.
bool parse_drive_path(const std::u16string& path, char& letter);
// "X:\" with the letter as given.
std::u16string make_drive_root(char letter);

// ---- paths ---------------------------------------------------------------------

// first [sep] second [sep] third: a separator is put between two parts when
// what stands so far is not empty and does not end in it.
std::u16string join_path(const std::u16string& first, const std::u16string& second, const std::u16string& third,
                         char16_t separator);

// The deepest existing folder on the way of `path` below `folder`, the full
// path of its volume's root, its own path below that root and the rest of
// `path` that does not exist; the folder's error when a step fails.
struct volume_path_split {
    std::unique_ptr<i_dir> folder;
    std::u16string rootPath;
    std::u16string folderPath;
    std::u16string missing;
};
Common::Error split_volume_path(i_dir& folder, const std::u16string& path, volume_path_split& out);
// The full path of the folder's volume root (the folder's subfolder named
// by the path separator) and the rest of the folder's own full path after
// it, empty for the root itself.
Common::Error split_at_volume_root(i_dir& folder, std::u16string& rootPath, std::u16string& rest);

// ---- text ----------------------------------------------------------------------

std::u16string widen(const std::string& text);
std::string narrow(const std::u16string& text);
// Narrowed byte by byte, then compared without regard to ASCII case.
bool equal_narrow_nocase(const std::u16string& a, const std::u16string& b);
// Compared without regard to case with the system's simple case mapping.
bool equal_nocase(const std::u16string& a, const std::u16string& b);

// ---- sectors and files ------------------------------------------------------------

// The disk sector holding byte `offset` of the file `path` below `folder`,
// a folder of `partition`'s file system: the partition's start plus the
// sector the file object reports (plus the FAT data start when it counts
// from there).  0x40007 when the file does not open; 0x600003 when the
// partition's disk counts in sectors of another size than 512 bytes (logged
// once per disk); otherwise the file's own error.
Common::Error locate_file_sector(const partition_info& partition, i_dir& folder, const std::u16string& path,
                                 uint64_t offset, uint64_t& sector);
// The same with a file already open at any position.
Common::Error locate_open_file_sector(const partition_info& partition, i_file& file, uint64_t offset,
                                      uint64_t& sector);
// 0x600003 for a disk that does not count in 512-byte sectors (logged at
// level 4 once per disk), else the empty value.
Common::Error check_sector_size(const disk_info& disk);
// The 0x600003 refusal of a sector size, not logged.
Common::Error sector_size_error(uint32_t size, int diskNumber);

// Copies `path` below `source` to a new file `name` in `destination` (an
// existing file of that name is replaced).
Common::Error copy_file(i_dir& source, const std::u16string& path, rio_dir& destination, const std::u16string& name);
// Copies `size` bytes of an open stream into a new file of `destination`.
Common::Error copy_stream_to_folder(i_file& input, uint64_t size, rio_dir& destination, const std::u16string& name);

// Forgets which disks' refused sector sizes were logged.
void reset_name_state();

}  // namespace qzv
