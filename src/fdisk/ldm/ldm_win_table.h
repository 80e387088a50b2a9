// The two tables shared with the dynamic-disk service's configuration
// library "dmconfig.dll": the interface table its export "cs_get_api_calls"
// fills (46 entry points) and the callback table the configuration thread
// registers (18 entries).  Every entry is one machine word: 32 bits in the
// 32-bit program the library was made for (184 and 72 bytes), the pointer
// size in a 64-bit build, which keeps the same entry numbers.  Entries and
// callbacks use the standard Windows calling convention and pass words.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define LDM_WIN_CALL __stdcall
#else
#define LDM_WIN_CALL
#endif

namespace Fdisk {

// A value or an address passed to or from the library.
using LdmWinWord = uintptr_t;

// Entry numbers of the interface table the engine calls.
enum LdmWinEntry : uint32_t {
    kLdmEntryCreateConfigThread = 0,   // (callback table, 0, 0)
    kLdmEntrySubmit = 9,               // (opcode, request block)
    kLdmEntryReleaseResult = 10,       // (result)
    kLdmEntryLockConfig = 11,
    kLdmEntryUnlockConfig = 12,
    kLdmEntryRootGroup = 13,           // () -> group object
    kLdmEntryFindGroup = 15,           // (narrow name) -> group object
    kLdmEntryStartGroups = 16,         // (cursor word)
    kLdmEntryNextGroup = 17,           // (cursor) -> group object
    kLdmEntryStartObjects = 20,        // (group object, 16-byte cursor)
    kLdmEntryNextObject = 21,          // (cursor) -> element
    kLdmEntryStartDisks = 24,          // (16-byte cursor)
    kLdmEntryNextDisk = 26,            // (cursor) -> disk element
};

struct LdmWinInterfaceTable {
    LdmWinWord entry[46];
};
static_assert(sizeof(LdmWinInterfaceTable) == 46 * sizeof(void*), "one word per entry");

// Byte offsets of the callbacks within the 32-bit callback table; a 64-bit
// build keeps the entry numbers (offset / 4).
enum LdmWinCallbackOffset : uint32_t {
    kLdmCbConfigStatus = 8,            // (status, value)
    kLdmCbNewDiskGroup = 12,           // (one)
    kLdmCbRemoveDiskGroup = 16,        // (two)
    kLdmCbDgUpdateStart = 24,          // (three)
    kLdmCbDgUpdateFinish = 28,         // (four)
    kLdmCbNewEvent = 32,               // (event)
    kLdmCbLogVoldMsg = 36,             // (one, two, text)
    kLdmCbTaskStatus = 40,             // (task record)
    kLdmCbTaskCompletion = 44,         // (four words)
    kLdmCbRescanForDeviceChanges = 48, // ()
    kLdmCbNoWork = 68,                 // ()
};

struct LdmWinCallbackTable {
    LdmWinWord entry[18];
    LdmWinWord& At(LdmWinCallbackOffset offset) { return entry[offset / 4]; }
    LdmWinWord At(LdmWinCallbackOffset offset) const { return entry[offset / 4]; }
};
static_assert(sizeof(void*) != 4 || sizeof(LdmWinCallbackTable) == 72, "the 32-bit table is 72 bytes");

// The request's completion callback, whose address the block carries at 12:
// (request context, status, result).
using LdmWinCompletion = void(LDM_WIN_CALL*)(LdmWinWord, LdmWinWord, LdmWinWord);

// Where the library's objects keep the addresses the engine follows: the
// element's name header and its data.  A 64-bit build keeps the offsets and
// stores full pointers there.
constexpr uint32_t kLdmElementHeaderAt = 24;
constexpr uint32_t kLdmElementDataAt = 164;
constexpr uint32_t kLdmElementBytes = kLdmElementDataAt + sizeof(void*);

// The bytes of each object the engine reads (the largest field's end).
constexpr uint32_t kLdmHeaderBytes = 96;                  // name text at 64
constexpr uint32_t kLdmGroupObjectBytes = 256;            // GUID text at 132, id at 200
constexpr uint32_t kLdmDiskEnumDataBytes = 96;            // "Harddisk<n>" at 64
constexpr uint32_t LdmObjectDataBytes(uint32_t kind) {
    return kind == 1 ? 528 : kind == 2 ? 372 : kind == 3 ? 496 : kind == 4 ? 744 : kind == 5 ? 296 : 0;
}

}  // namespace Fdisk
