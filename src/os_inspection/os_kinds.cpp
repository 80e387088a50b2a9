// Operating system kinds.
#include "os_inspection/os_kinds.h"

#include "common/message_catalog.h"

namespace qzv {
namespace {

// Holds the fixed list of system kinds and answers questions about a kind's id: its catalog name,
// the Windows kind for a version number, and the drive lettering that kind uses. The source rows
// carry catalog numbers, and the first lookup turns them into finished entries with text pointers.
// Name lookups take the same path, so the message catalog has to be loaded before the first of
// them; later calls reuse the filled table.
struct kind_source {
    const char16_t* keyword;
    int catalogEntry;   // -1: no display name
};

// An entry's position fixes its id, so inserting or moving one shifts the ids that the enum and
// os_kind_letter_view rely on. The fifth entry, win95, has index 4 and id 5.
const kind_source kKinds[kOsKindCount] = {
    {u"drdos", 640},        {u"freedos", 2092},      {u"msdos6", 2415},      {u"msdos70", 2416},
    {u"win95", 3514},       {u"pcdos", 2688},        {u"msdos71", 2417},     {u"win95osr2", 3513},
    {u"win98", 3515},       {u"msdos80", 2418},      {u"winme", 3516},       {u"ntinst3", 3520},
    {u"ntinst4", 3520},     {u"ntinst2000", 3509},   {u"ntinstxp", 3522},    {u"ntinst2003", 3511},
    {u"nt3", 3517},         {u"nt4", 3518},          {u"nt2000", 3510},      {u"ntxp", 3523},
    {u"nt2003", 3512},      {u"ntvista", 3521},      {u"nt7", 3519},         {u"os2fat", 2618},
    {u"os2hpfs", 2619},     {u"beos", 191},          {u"bsd", 235},          {u"btron", 236},
    {u"compaqsetup", 410},  {u"linux", 2259},        {u"os2bm", 2617},       {u"scounix", 3183},
    {u"solaris", 3284},     {u"qnx", 2850},          {u"macos", 2321},       {u"unknown", 3429},
    {u"ptsdos6", 2842},     {u"ptsdos71", 2843},     {u"novelldos", 2511},   {u"romdos71", 531},
    {u"pldos71", 2703},     {u"romdos622", 530},     {u"pldos622", 2702},    {u"corvane_kv", 43},
    {u"corvane_oem", 33},   {u"floppy", 2051},       {u"cd", 333},           {u"linuxmbr", 2259},
    {u"asplinuxmbr", 88},   {u"kernel", -1},
};

os_kind_entry g_table[kOsKindCount];
bool g_filled = false;

// Filled on first use, after the catalog has been loaded; inspection runs on
// one thread, so no lock guards the fill.
void FillTable() {
    if (g_filled) return;
    for (int i = 0; i < kOsKindCount; ++i) {
        g_table[i].id = uint32_t(i + 1);
        g_table[i].keyword = kKinds[i].keyword;
        g_table[i].displayName = kKinds[i].catalogEntry < 0 ? nullptr : Common::MessageText(uint32_t(kKinds[i].catalogEntry));
    }
    g_filled = true;
}

}  // namespace

const os_kind_entry* os_kind_table_entry(uint32_t index) {
    if (index >= uint32_t(kOsKindCount)) return nullptr;
    FillTable();
    return &g_table[index];
}

std::u16string os_kind_display_name(int id) {
    for (uint32_t index = 0; index < uint32_t(kOsKindCount); ++index) {
        const os_kind_entry* entry = os_kind_table_entry(index);
        if (int(entry->id) != id) continue;
        // Kind 50 is found but has no catalog text, so its null pointer must not reach the string
        // constructor.
        return entry->displayName ? std::u16string(entry->displayName) : std::u16string();
    }
    return std::u16string();
}

int os_kind_from_windows_version(uint32_t major, uint32_t minor) {
    switch (major) {
        case 3: return kOsNt3;
        case 4: return kOsNt4;
        case 5:
            if (minor == 0) return kOsNt2000;
            if (minor == 1) return kOsNtXp;
            if (minor == 2) return kOsNt2003;
            return kOsUndetermined;
        // 6.0 gives kOsNtVista; 6.1 and any higher minor number give kOsNt7.
        case 6: return minor == 0 ? kOsNtVista : kOsNt7;
        default: return kOsUndetermined;
    }
}

bool is_nt_kind(int id) { return id >= kOsNt3 && id <= kOsNt7; }

// Grouped by bare id numbers, to be kept in step with the table. Kind 19 gives view 7, the running
// system's 51 gives 8, and ids not listed, such as 30 or the undetermined 52, give 9.
int os_kind_letter_view(int id) {
    switch (id) {
        case 0: return 0;
        case 1: case 3: case 4: case 5: case 6: case 39: case 42: case 43: return 2;
        case 2: case 7: case 8: case 9: case 10: case 11: case 38: case 40: case 41: return 3;
        case 24: case 25: return 4;
        case 37: return 5;
        case 12: case 17: return 6;
        case 13: case 14: case 15: case 16: case 18: case 19: case 20: case 21: case 22: case 23: return 7;
        case 51: return 8;
        default: return 9;
    }
}

}  // namespace qzv
