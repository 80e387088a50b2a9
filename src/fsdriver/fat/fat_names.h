// Short (8.3) names, long names and the rules that turn one into the other.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "fsdriver/fat/fat_layout.h"

namespace FsDriver::Fat {

using ShortName = std::array<uint8_t, 11>;

uint8_t ShortNameChecksum(const uint8_t name[11]);

// The 11 bytes of a name already written as 8.3 (upper-cased, in the OEM
// code page); false when the name is not of that shape.
bool ParseShortName(ShortName& out, const std::u16string& name);

// The basis short name derived from a long name.
struct ShortNameCandidate {
    ShortName name{};
    bool exact = true;            // the long name maps to the 11 bytes unchanged
    bool needsLongName = false;
    size_t tailNear = 0;          // name bytes written while at most 2
    size_t tailFar = 0;           // name bytes written while at most 6
};
// Raises 0x4000A for a character a short name cannot hold.
ShortNameCandidate MakeShortName(const std::u16string& longName);

// The short name as shown: name and extension from the OEM code page,
// trailing spaces dropped, lower-cased where the case flags say so.
std::u16string ShortNameToDisplay(const DirEntry& entry);

}  // namespace FsDriver::Fat
