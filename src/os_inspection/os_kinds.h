// The kinds of operating system the detection tells apart: 50 kinds with a
// keyword and a display name from the message catalog, the Windows kind of a
// version number, the NT-family test and the drive-letter view of a kind.
#pragma once

#include <cstdint>
#include <string>

namespace qzv {

// Ids of the kinds named in code; every kind's id is its table index + 1.
enum os_kind : int {
    kOsWin95 = 5,
    kOsWin95Osr2 = 8,
    kOsWin98 = 9,
    kOsWinMe = 11,
    kOsNt3 = 17,
    kOsNt4 = 18,
    kOsNt2000 = 19,
    kOsNtXp = 20,
    kOsNt2003 = 21,
    kOsNtVista = 22,
    kOsNt7 = 23,
    kOsBeos = 26,
    kOsBsd = 27,
    kOsLinux = 30,
    kOsScoUnix = 32,
    kOsSolaris = 33,
    kOsQnx = 34,
    kOsMacos = 35,
    kOsLinuxMbr = 48,
    kOsAspLinuxMbr = 49,
    kOsKernel = 50,
    kOsRunningSystemView = 51,   // no table entry: the running system's letters
    kOsUndetermined = 52,        // no table entry: no kind was determined
};

constexpr int kOsKindCount = 50;

struct os_kind_entry {
    uint32_t id;
    const char16_t* keyword;
    const char16_t* displayName;   // the catalog's text (not copied); null for "kernel"
};

// The entry of index 0..49 (the first call completes the table from the
// loaded catalog); null for 50 and above.
const os_kind_entry* os_kind_table_entry(uint32_t index);
// The display name of the kind `id`; empty for ids without an entry and for 50.
std::u16string os_kind_display_name(int id);
int os_kind_from_windows_version(uint32_t major, uint32_t minor);
// Ids 17 to 23.
bool is_nt_kind(int id);
// The drive-letter view in which a system of kind `id` names partitions.
int os_kind_letter_view(int id);

}  // namespace qzv
