// Builds and edits 32-byte directory entries in a caller's buffer; nothing here touches the disk.
// AddFolderEntry ties the helpers together: it makes the long name unique against the names
// NamesOf reads back, derives the short name from the result, finds a free numeric tail, then
// writes the long-name parts and the short entry behind the last used slot. AddDotEntries shifts
// the used part and fills the gap in front. Both measure the used part with FirstFreeEntry and
// raise before changing the buffer when the slots do not suffice.
#define WZT_SOURCE_ID 0x00F7020D
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "resizer/fat/fat_merge.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/helpers.h"

namespace resizer {

namespace {

// The first entry whose name starts with 0: everything from it on is free.
uint32_t FirstFreeEntry(const uint8_t* entries, uint32_t count) {
    // Gives `count` when the directory is full. Deleted entries (0xE5) count as used, so their
    // slots are not filled again.
    uint32_t i = 0;
    while (i < count && entries[size_t(i) * 32] != 0) ++i;
    return i;
}

// The attribute 0x0F of a long-name part contains the label bit 0x08, so it has to be ruled out
// first.
bool IsLabelEntry(const uint8_t* entry) { return entry[11] != 0x0F && (entry[11] & 0x08); }

// The cluster number is split: 0x00012345 puts 0x0001 at offset 20 and 0x2345 at offset 26.
void PutFirstCluster(uint8_t* entry, uint32_t cluster) {
    PutLe16(entry + 20, uint16_t(cluster >> 16));
    PutLe16(entry + 26, uint16_t(cluster));
}

// Works on single UTF-16 units, so the table must have 65536 entries.
std::u16string Upper(const std::u16string& text, const std::vector<char16_t>& upcase) {
    std::u16string out(text);
    for (char16_t& c : out) c = upcase[c];
    return out;
}

// The names an entry is known by: its long name (from the long-name entries
// before it, the last marked 0x40) and its 8.3 name as text when that is
// plain ASCII.
std::vector<std::u16string> NamesOf(const uint8_t* entries, uint32_t index) {
    std::vector<std::u16string> names;
    const uint8_t* entry = entries + size_t(index) * 32;
    std::u16string longName;
    bool ended = false;
    // The parts stand in reverse order before the short entry, so walking back yields the name
    // from its start. Twenty parts hold 260 units, enough for 255. If the walk stops before a part
    // marked 0x40, the pieces are dropped.
    for (uint32_t back = 1; back <= 20 && back <= index && !ended; ++back) {
        const uint8_t* part = entry - size_t(back) * 32;
        if (part[11] != 0x0F) break;
        static const uint8_t kUnits[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (uint8_t at : kUnits) longName.push_back(char16_t(GetLe16(part + at)));
        ended = (part[0] & 0x40) != 0;
    }
    if (ended) {
        // A name that does not fill its last part ends in a 0 followed by 0xFFFF units; both are
        // cut off here.
        const size_t end = longName.find(u'\0');
        if (end != std::u16string::npos) longName.resize(end);
        names.push_back(longName);
    }
    // Bytes from 0x80 up depend on the OEM code page, so such a short name is left out of the
    // comparison.
    bool ascii = true;
    for (int k = 0; k < 11; ++k) ascii = ascii && entry[k] < 0x80;
    if (ascii) {
        std::u16string shortName;
        int base = 8, ext = 3;
        while (base > 0 && entry[base - 1] == ' ') --base;
        while (ext > 0 && entry[8 + ext - 1] == ' ') --ext;
        for (int k = 0; k < base; ++k) shortName.push_back(char16_t(entry[k]));
        // Without an extension no dot is added: "README" padded with spaces becomes "README", as a
        // user would type it.
        if (ext) shortName.push_back(u'.');
        for (int k = 0; k < ext; ++k) shortName.push_back(char16_t(entry[8 + k]));
        names.push_back(shortName);
    }
    return names;
}

std::u16string FormatSuffix(const char* format, uint32_t k) {
    char text[16];
    std::snprintf(text, sizeof text, format, k);
    return std::u16string(text, text + std::strlen(text));
}

// Compares the padded 11-byte fields, so names must be in upper case and filled with spaces, as
// MakeShortName leaves them.
bool ShortNameTaken(const uint8_t* name11, const uint8_t* entries, uint32_t used) {
    for (uint32_t i = 0; i < used; ++i) {
        const uint8_t* entry = entries + size_t(i) * 32;
        if (entry[11] == 0x0F || IsLabelEntry(entry)) continue;
        if (std::memcmp(entry, name11, 11) == 0) return true;
    }
    return false;
}

}  // namespace

void CleanFolderName(const char16_t* requested, char16_t* out) {
    std::memset(out, 0, kFolderNameUnits * sizeof(char16_t));
    if (!requested) return;
    std::u16string name;
    size_t kept = 0;   // the length up to the last character that is neither a space nor a dot
    for (size_t i = 0; requested[i] && i < kFolderNameUnits - 1; ++i) {
        char16_t c = requested[i];
        if ((c >= 1 && c <= 31) || c == u'"' || c == u'*' || c == u'/' || c == u':' || c == u'<' || c == u'>' ||
            c == u'?' || c == u'\\' || c == u'|')
            c = u'_';
        name.push_back(c);
        if (c != u' ' && c != u'.') kept = name.size();
    }
    // "Data. ." keeps 4 characters; "..." keeps none and becomes "_" below.
    name.resize(kept);
    if (name.empty()) name = u"_";
    std::memcpy(out, name.data(), name.size() * sizeof(char16_t));
}

FatShortName MakeShortName(const char16_t* longName) {
    FatShortName result;
    std::memset(result.name, ' ', sizeof result.name);
    result.exact = true;
    const std::u16string name(longName);
    // The extension follows the last dot, unless only spaces and dots stand
    // before it.
    size_t dot = name.rfind(u'.');
    // For ".profile" the first other character comes after the dot, so the whole name goes into
    // the base and gives "PROFILE", not an empty base with an extension.
    if (dot != std::u16string::npos && name.find_first_not_of(u" .") >= dot) dot = std::u16string::npos;
    bool lower = false;
    auto fill = [&](size_t from, size_t to, uint8_t* field, size_t width) {
        size_t n = 0;
        for (size_t i = from; i < to; ++i) {
            char16_t c = name[i];
            if (c == u' ' || c == u'.') {
                result.exact = false;
                continue;
            }
            if (c >= 128 || c == u'+' || c == u',' || c == u';' || c == u'=' || c == u'[' || c == u']') {
                c = u'_';
                result.exact = false;
            }
            if (n == width) {
                result.exact = false;
                continue;
            }
            // Lower case leaves `exact` set: "readme.txt" needs long-name entries to keep its
            // case, but README.TXT takes no numeric tail.
            if (c >= u'a' && c <= u'z') {
                lower = true;
                c = char16_t(c - u'a' + u'A');
            }
            field[n++] = uint8_t(c);
        }
        return n;
    };
    const size_t baseEnd = dot == std::u16string::npos ? name.size() : dot;
    // A short name may not begin with a space, so an empty base gets '_'.
    if (fill(0, baseEnd, result.name, 8) == 0) {
        result.name[0] = '_';
        result.exact = false;
    }
    if (dot != std::u16string::npos) fill(dot + 1, name.size(), result.name + 8, 3);
    result.needsLongName = !result.exact || lower;
    return result;
}

void MakeUniqueFolderName(char16_t* name, const uint8_t* entries, uint32_t count) {
    std::vector<char16_t> upcase(65536);
    BuildUpcaseTable(upcase.data());
    const uint32_t used = FirstFreeEntry(entries, count);
    auto taken = [&](const std::u16string& candidate) {
        const std::u16string wanted = Upper(candidate, upcase);
        for (uint32_t i = 0; i < used; ++i) {
            const uint8_t* entry = entries + size_t(i) * 32;
            if (entry[11] == 0x0F || entry[0] == 0xE5 || IsLabelEntry(entry)) continue;
            for (const std::u16string& known : NamesOf(entries, i))
                if (Upper(known, upcase) == wanted) return true;
        }
        return false;
    };
    const std::u16string base(name);
    std::u16string candidate = base;
    for (uint32_t k = 2; taken(candidate); ++k) {
        const std::u16string suffix = FormatSuffix(" (%u)", k);
        // Each try starts again from the original name, so suffixes do not pile up. The cut keeps
        // the total within 255 units: " (2)" leaves 251 for the name.
        std::u16string cut = base.substr(0, kFolderNameUnits - 1 - suffix.size());
        while (!cut.empty() && (cut.back() == u' ' || cut.back() == u'.')) cut.pop_back();
        if (cut.empty()) cut = u"_";
        candidate = cut + suffix;
    }
    std::memset(name, 0, kFolderNameUnits * sizeof(char16_t));
    std::memcpy(name, candidate.data(), candidate.size() * sizeof(char16_t));
}

void AddFolderEntry(FATProcessor& stamp, char16_t* name, uint32_t cluster, uint8_t* entries, uint32_t count) {
    // Has to come first: the short name and the long-name entries are both made from the final
    // name.
    MakeUniqueFolderName(name, entries, count);
    FatShortName shortName = MakeShortName(name);
    const uint32_t start = FirstFreeEntry(entries, count);
    // An exact short name equals the long name but for case, and that was just checked against the
    // directory's short names, so it needs no tail.
    if (!shortName.exact) {
        size_t base = 8;
        while (base > 0 && shortName.name[base - 1] == ' ') --base;
        for (uint32_t k = 1;; ++k) {
            const std::u16string tail = FormatSuffix("~%u", k);
            // The base only shrinks as the tail grows: "Program Files" gives PROGRAMF, then
            // PROGRA~1, and PROGR~10 from k = 10 on. A base of three characters keeps them all.
            if (base > 8 - tail.size()) base = 8 - tail.size();
            uint8_t candidate[11];
            std::memcpy(candidate, shortName.name, 11);
            std::memset(candidate + base, ' ', 8 - base);
            for (size_t t = 0; t < tail.size(); ++t) candidate[base + t] = uint8_t(tail[t]);
            if (!ShortNameTaken(candidate, entries, start)) {
                std::memcpy(shortName.name, candidate, 11);
                break;
            }
        }
    }
    std::u16string longName;
    uint32_t longEntries = 0;
    if (shortName.needsLongName) {
        longName = name;
        // A length that is a multiple of 13 gets neither terminator nor padding. 14 units become
        // 26, that is two entries.
        if (longName.size() % 13) {
            longName.push_back(u'\0');
            while (longName.size() % 13) longName.push_back(u'\xFFFF');
        }
        longEntries = uint32_t(longName.size() / 13);
    }
    // One more slot is needed for the short entry: two long-name entries want three free ones.
    // `start` is at most `count`, so the difference cannot wrap.
    if (longEntries >= count - start) RESIZER_INTERNAL(1, "no space in root directory");
    // Each long-name part carries the checksum of the short name it belongs to, so this must
    // follow the choice of the tail.
    const uint8_t checksum = LongNameChecksum(shortName.name);
    static const uint8_t kUnits[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (uint32_t j = 1; j <= longEntries; ++j) {
        // The last part comes first: with two parts and `start` 5, part 2 goes to slot 5 marked
        // 0x42, part 1 to slot 6 and the short entry to slot 7.
        uint8_t* part = entries + size_t(start + longEntries - j) * 32;
        std::memset(part, 0, 32);
        part[0] = uint8_t(j | (j == longEntries ? 0x40 : 0));
        part[11] = 0x0F;
        part[13] = checksum;
        for (int u = 0; u < 13; ++u) PutLe16(part + kUnits[u], uint16_t(longName[(j - 1) * 13 + u]));
    }
    uint8_t* entry = entries + size_t(start + longEntries) * 32;
    // Comes before the name, attribute and cluster, which then stand whatever it writes.
    stamp.InitDirectoryEntry(entry);
    std::memcpy(entry, shortName.name, 11);
    entry[11] = 0x10;
    PutFirstCluster(entry, cluster);
}

void AddDotEntries(FATProcessor& stamp, uint32_t cluster, uint8_t* entries, uint32_t count) {
    const uint32_t used = FirstFreeEntry(entries, count);
    if (count - used < 2) RESIZER_INTERNAL(2, "no space in merged directory");
    // The ranges overlap once more than two entries are in use, hence memmove.
    std::memmove(entries + 64, entries, size_t(used) * 32);
    for (uint32_t k = 0; k < 2; ++k) {
        uint8_t* entry = entries + size_t(k) * 32;
        stamp.InitDirectoryEntry(entry);
        std::memcpy(entry, k == 0 ? ".          " : "..         ", 11);
        entry[11] = 0x10;
        // By FAT convention ".." holds cluster 0 when the parent is the root directory, even on
        // FAT32.
        PutFirstCluster(entry, k == 0 ? cluster : 0);
    }
}

}  // namespace resizer
