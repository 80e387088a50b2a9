// The partition-type vocabulary of the object model: display names and the
// type tests the scanner, the refresh and the command interface share.
#pragma once

#include <cstdint>

namespace Engine {

enum PartitionType : uint8_t {
    kTypeEmpty = 0x00,
    kTypeFat12 = 0x01,
    kTypeFat16Small = 0x04,
    kTypeExtended = 0x05,
    kTypeFat16 = 0x06,
    kTypeNtfs = 0x07,
    kTypeFat32 = 0x0B,
    kTypeFat32Lba = 0x0C,
    kTypeFat16Lba = 0x0E,
    kTypeExtendedLba = 0x0F,
    kTypeHiddenBit = 0x10,
    kTypeLdm = 0x42,
    kTypeLinux = 0x83,
    kTypeHidden = 0xBB,       // an entry hidden by the boot-time launcher
    kTypeKeepvault = 0xBC,
    kTypeDiskManager = 0x55,
    kTypeGptProtective = 0xEE,
    kSchemeUndetermined = 0xBB,  // a disk's scheme type before detection
};

// The display name of a type; null for a type without one.
const char* FindTypeEntry(uint8_t type);

bool IsExtendedType(uint8_t type);
bool IsLbaType(uint8_t type);
bool IsFatChsType(uint8_t type);
bool IsFat16Type(uint8_t type);
bool IsFat32Type(uint8_t type);
bool IsFatType(uint8_t type);
bool IsFatChsOrNtfsType(uint8_t type);
bool IsFatOrNtfsType(uint8_t type);
bool IsLdmOrGptProtectiveType(uint8_t type);
bool IsDiskSchemeType(uint8_t type);
bool IsSpecialMbrType(uint8_t type);
bool SameTypeFamily(uint8_t a, uint8_t b);

}  // namespace Engine
