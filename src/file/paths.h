// Full paths of the Windows directories.
//
// A directory's path is UTF-16 text in full form with a trailing backslash
// (C:\data\, \\server\share\dir\, \\?\Volume{GUID}\); the empty path is the
// root of all drives.  Drive letters in built paths are upper case.  These
// routines only answer true or false; the calling operation records its own
// error.  None of them reads past the NUL of its input.
#pragma once

#include <cstddef>
#include <string>

// Resolves `path` against `base` (a directory path as above, may be empty).
// Returns false for a malformed path; on success `out` holds the full path,
// ending in a backslash unless it is empty (the root of all drives).
bool make_full_path(const std::u16string& base, std::u16string& out, const char16_t* path,
                    bool allow_streams);

// May `name` be used as one directory entry name?  In drive form (the root
// of all drives) only a letter and a colon are valid.
bool is_valid_name(const char16_t* name, bool drive_form);

// Length of the root part: C:\ (3) or everything up to and including the
// fourth backslash of a path beginning with a backslash; 0 when there is none.
size_t root_length(const std::u16string& path);

// The long form ("\\?\", "\\?\UNC\") of a full path with its trailing
// backslash already dropped; false when the path is empty.
bool long_form(const std::u16string& full, std::u16string& out);

// True when the path begins with "\\?\UNC\".
bool is_unc_long(const std::u16string& path);
// True for "\\?\UNC\server\share" or "\\?\UNC\server\" with nothing behind.
bool is_share_path(const std::u16string& path);
// The position after the last '/' or '\'.
size_t last_element(const std::u16string& path);
// Cuts "\\server\..." to "\\server"; false when the path is not of that form.
bool server_part(std::u16string& path);
