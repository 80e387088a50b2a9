// Values and small helpers that several command modules use alike: the
// access levels they request and release on holders and disks, command codes
// that more than one module acts on, and the letters a volume can carry.
#pragma once

#include <cstdint>

namespace DaApi {

// Access levels of the holders' and disks' locks.
inline constexpr uint32_t kOpenForCheck = 1;
inline constexpr uint32_t kAccessWrite = 2;
inline constexpr uint32_t kReleaseWrite = 2;
inline constexpr uint32_t kReleaseAll = 7;
// Lock-mode bit of an operation that keeps its volume in place.
inline constexpr uint32_t kLockModeKeepsVolume = 0x4;

// Command codes handled by more than one module.
inline constexpr int32_t kCodeMergeParams = 79;
inline constexpr int32_t kCodeSplitParams = 92;
inline constexpr int32_t kCodeUserOp = 102;
inline constexpr int32_t kSortLetters = 182;
inline constexpr int32_t kSortNumbers = 185;

// The BIOS number of the first hard disk.
inline constexpr uint8_t kFirstBiosDisk = 0x80;
// A letter remembered for no volume.
inline constexpr uint8_t kNoRememberedLetter = 127;
// The largest cluster the formats take, in sectors.
inline constexpr uint32_t kSectorsPerCluster128 = 128;

// Letters a volume of this system can carry.
inline bool IsDriveLetter(uint8_t letter) { return letter >= 'C' && letter <= 'Z'; }

// An object's address as the 64-bit value the queries answer.
inline uint64_t Address(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

}  // namespace DaApi
