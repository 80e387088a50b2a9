// The directory entries a merge of two FAT volumes writes while the root
// directories pass through the copy buffer: the folder that holds the
// second volume, entered in the first's root directory under a long name
// made unique there and a short name with a numeric tail when needed, and
// the "." and ".." entries at the head of the second's former root.
#pragma once

#include <cstdint>

namespace resizer {

class FATProcessor;

constexpr uint32_t kFolderNameUnits = 256;

// The folder name of a merge request made fit for a FAT directory: at most
// 255 characters, control characters and "*/:<>?\| turned into '_',
// trailing spaces and dots dropped, '_' for what is left empty.  Without a
// name the result is empty.
void CleanFolderName(const char16_t* requested, char16_t* out /* kFolderNameUnits */);

// The 8.3 form of a long name: upper case, spaces and dots left out,
// characters short names cannot hold replaced by '_'.
struct FatShortName {
    uint8_t name[11];
    bool exact;            // the long name is this short name unchanged
    bool needsLongName;    // not exact, or it had lower-case letters
};
FatShortName MakeShortName(const char16_t* longName);

// Makes `name` differ (ignoring case) from every long and short name of the
// `count` entries up to the first free one, by a " (k)" suffix from k = 2.
void MakeUniqueFolderName(char16_t* name /* kFolderNameUnits */, const uint8_t* entries, uint32_t count);

// Enters the folder `name` (made unique in place) with first cluster
// `cluster` at the first free entry of the directory data, with long-name
// entries when the short name does not say it all; `stamp` gives the
// entry's times.  Raises "Internal error: no space in root directory".
void AddFolderEntry(FATProcessor& stamp, char16_t* name, uint32_t cluster, uint8_t* entries, uint32_t count);

// Moves the live entries of a former root directory down by two and puts
// "." (first cluster `cluster`) and ".." (the root) in front.  Raises
// "Internal error: no space in merged directory".
void AddDotEntries(FATProcessor& stamp, uint32_t cluster, uint8_t* entries, uint32_t count);

}  // namespace resizer
