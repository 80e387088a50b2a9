/*
 * Turns the engine's pending operations into a list of titled, formatted entries and keeps a
 * cursor over it. `BuildOperationReport` steps through the operations, reads up to three snapshots
 * of each through the command port, compares them to pick a title and a template group, and
 * formats the texts. The count and the total amount are known only after the walk, so a second
 * pass fills in the count and turns amounts into weights. Entries and cursor share one static
 * state. An extra count must be set before the build, which uses it once and resets it.
 */
#include "operations/operation_report.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/message_catalog.h"
#include "da_api/state/da_fs_kinds.h"
#include "operations/place_browser.h"
#include "processor/message_format.h"
#include "processor/number_format.h"
#include "processor/size_format.h"
#include "processor/variant.h"

namespace Operations {

namespace {

// Commands and queries of the walk over the pending operations.
enum : int32_t {
    kCmdSelectDisk = 61,
    kWalkPop = 87,
    kWalkPush = 88,
    kCmdBackupOpMode = 145,
    kCmdNoRelock = 168,
    kCmdThirdImage = 169,
    kCmdOpMode = 170,
    kCmdOpNext = 171,
    kCmdAfterImage = 172,
};
constexpr uint64_t kNoRelockCode = 0xA8;   // command 168, pushed and popped by code

// The group decides which templates format an entry: 2084 for short, 2085 and 2086 for disk, 2081
// and 2087 for general, 2088 and 2089 for merge, 2090 and 2091 for split.
enum class Group { kShort, kDisk, kGeneral, kMerge, kSplit };

// One image of the object an operation works on. An operation has three: index 0 before, index 1
// after, and index 2 for the third image, which a merge uses as its second source. The defaults
// stay in place for code 103, whose states are not read.
struct StateSnapshot {
    uint64_t disk = 0;
    bool archive = false;
    bool emulated = false;
    uint32_t fsCode = 0;
    uint64_t kind = 0;
    uint64_t bytesPerCylinder = 0;
    uint64_t startCylinder = 0;
    uint64_t endCylinder = 0;
    double size = 0;
    uint64_t hidden = 0;
    uint8_t type = 0;
    std::u16string typeText;
    std::u16string diskText;
    uint32_t letterChar = 0;
    std::u16string letterText;
    std::u16string system;
    bool namedBySystem = false;
    std::u16string fsName;
    std::u16string label;
    double cluster = 0;
    uint32_t fats = 0;
    uint32_t inode = 0;
    uint32_t root = 0;
    bool volume = false;
    bool merge = false;
    std::u16string sizeText;
};

// `position` counts from 1, with 0 meaning before the first entry, while `current` is an index
// from 0. `offset` is the sum of the weights of the entries before the current one, so both step
// functions must change all three together.
struct ReportState {
    std::vector<OperationReportEntry> entries;
    uint32_t operationCount = 0;
    uint32_t totalWeight = 0;
    uint32_t extraCount = 0;
    uint32_t position = 0;
    int64_t current = -1;   // index of the current entry; -1 none
    uint32_t offset = 0;
};

ReportState& Report() {
    static ReportState state;
    return state;
}

// An entry without text becomes an empty string, so callers need no null check.
std::u16string Catalog(uint32_t entry) {
    const char16_t* text = Common::MessageText(entry);
    return text ? std::u16string(text) : std::u16string();
}

std::u16string LocaleNumber(uint64_t value) {
    std::unique_ptr<Processor::NumberFormat> format(Processor::NewNumberFormat(0));
    Processor::String out;
    if (format) format->Format(out, Processor::Variant(value), 0);
    return out.ToU16();
}

// Templates address their arguments by index in the vector, so the order in which callers fill it
// is fixed by the catalog text. A missing pattern gives an empty text.
std::u16string FormatTemplate(uint32_t entry, const std::vector<Processor::Variant>& arguments) {
    std::unique_ptr<Processor::MessageFormat> format(Processor::NewMessageFormat());
    Processor::String out;
    const char16_t* pattern = Common::MessageText(entry);
    if (format && pattern) {
        format->Format(out, Processor::String(pattern), arguments.data(), int32_t(arguments.size()));
    }
    return out.ToU16();
}

std::u16string SizeText(Processor::SizeFormat& sizes, double value, int32_t unit) {
    Processor::String out;
    sizes.Format(out, value, unit, -1);
    return out.ToU16();
}

// The engine hands over texts as addresses in a 64-bit value; 0 gives an empty string.
std::u16string TextAt(uint64_t address) {
    const auto* text = reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(address));
    return text ? std::u16string(text) : std::u16string();
}

bool IsWindowsCode(uint32_t code) { return code >= 10 && code <= 13; }
bool IsExtCode(uint32_t code) { return code >= 4 && code <= 6; }
bool IsFatCode(uint32_t code) { return code == 12 || code == 13; }
// Code 11 is left out here, although `IsWindowsCode` covers it.
bool HasResizableClusters(uint32_t code) { return IsExtCode(code) || code == 10 || IsFatCode(code); }
bool TypeAgrees(const StateSnapshot& s) { return DaApi::is_type_of_fs_kind(s.fsCode, s.type); }
uint32_t LabelLength(uint32_t code) { return DaApi::max_label_length(code); }

// The disk text of a partition: the disk numbers of its extents.
std::u16string ExtentDiskText(DaProcessor::DaCommandPort& da, uint64_t ownDisk) {
    // Count and address are read before the loop, because selecting other disks below changes what
    // the queries refer to.
    const uint64_t count = da.Query(342);
    const uint64_t address = da.Query(343);
    constexpr size_t kExtentRecordBytes = 24;
    std::u16string text;
    if (count != 0 && address != 0) {
        const auto* records = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t diskWord = 0;
            uint32_t numberWord = 0;
            // The two words are copied out byte by byte, so the records need no particular
            // alignment. The first one selects a disk, the second is the number to fall back on.
            std::memcpy(&diskWord, records + i * kExtentRecordBytes, 4);
            std::memcpy(&numberWord, records + i * kExtentRecordBytes + 4, 4);
            uint64_t number = 0;
            // The engine is asked for the number of the selected disk first; if that gives 0, the
            // record's own number is used, and if that is 0 too, a question mark appears. Disks 1
            // and 3 followed by an unresolved one read "1, 3, ?".
            if (diskWord != 0) {
                da.Command(kCmdSelectDisk, diskWord);
                number = da.Query(64);
            }
            if (number == 0) number = numberWord;
            if (!text.empty()) text += u", ";
            text += number != 0 ? LocaleNumber(number) : std::u16string(u"?");
        }
        // `ReadState` goes on querying after this call, so its own disk has to be selected again.
        da.Command(kCmdSelectDisk, ownDisk);
    }
    return text.empty() ? std::u16string(u"*") : text;
}

void ReadState(DaProcessor::DaCommandPort& da, ReportDescriber& describer, Processor::SizeFormat& sizes, StateSnapshot& s,
               int32_t& unit, bool third) {
    // The disk must be selected before the other queries. `unit` is both input and output: it is
    // carried from one state to the next, so that all sizes of an operation can be shown in the
    // same unit.
    s.disk = da.Query(112);
    da.Command(kCmdSelectDisk, s.disk);
    s.archive = da.Query(6) != 0;
    s.emulated = da.Query(50) != 0;
    s.fsCode = uint32_t(da.Query(120));
    s.kind = da.Query(134);
    const uint64_t lastHead = uint8_t(da.Query(306));
    const uint64_t sectorsPerTrack = uint8_t(da.Query(307));
    const uint64_t sectorSize = uint32_t(da.Query(330));
    // Query 306 gives the last head, counted from 0, hence the 1 added. Last head 254, 63 sectors
    // per track and 512 bytes per sector make 255 * 63 * 512 = 8225280 bytes.
    s.bytesPerCylinder = (lastHead + 1) * sectorsPerTrack * sectorSize;
    const uint64_t start = da.Query(114);
    const uint64_t length = da.Query(136);
    // Without a track size the division is skipped and both cylinders stay 0.
    if (sectorsPerTrack != 0) {
        const uint64_t perCylinder = sectorsPerTrack * (lastHead + 1);
        s.startCylinder = start / perCylinder;
        // The end is the cylinder of the last sector, not of the one after it. With 16065 sectors
        // per cylinder, start 16065 and length 32130 give cylinders 1 to 2.
        s.endCylinder = (start + length - 1) / perCylinder;
    }
    s.size = double(length) * double(sectorSize);
    s.hidden = da.Query(72);
    s.type = uint8_t(da.Query(100));
    s.typeText = describer.PartitionType(s.type);
    if (da.Query(74) != 0) {
        s.diskText = ExtentDiskText(da, s.disk);
    } else {
        s.diskText = LocaleNumber(da.Query(64));
    }
    s.letterChar = uint32_t(da.Query(77));
    // Any value outside C to Z is shown as a dash, but `letterChar` keeps the raw value, and the
    // change flags compare that.
    if (s.letterChar >= 'C' && s.letterChar <= 'Z') {
        s.letterText = std::u16string(1, char16_t(s.letterChar)) + u":";
    } else {
        s.letterText = u"-";
    }
    s.system = describer.SystemName();
    s.namedBySystem = da.Query(151) == 3;
    s.fsName = describer.FileSystemName(s.fsCode, 16);
    s.label = describer.VolumeLabel();
    const uint64_t sectorSizeAgain = uint32_t(da.Query(330));
    s.size = double(length) * double(sectorSizeAgain);
    unit = sizes.ChooseUnit(s.size, unit);
    const uint64_t blockSectors = da.Query(116);
    // The block size is held in bytes: 8 sectors of 512 bytes give 4096.
    s.cluster = double(blockSectors * uint64_t(uint32_t(da.Query(330))));
    s.fats = uint32_t(da.Query(119));
    s.inode = uint32_t(da.Query(122));
    s.root = uint32_t(da.Query(135));
    s.volume = da.Query(18) != 0;
    // Only the third image is asked about merging, so the flag stays false in the other two and
    // `ChooseTitle` tests it on index 2 alone.
    if (third) s.merge = da.Query(292) != 0;
}

// Picks between two catalog entries by whether the given state is a volume; the volume entry comes
// first in the argument list.
uint32_t VolumeOr(const StateSnapshot& s, uint32_t volume, uint32_t partition) {
    return s.volume ? volume : partition;
}

// Code 8 without merging: move, resize, convert.
uint32_t MoveResizeTitle(const StateSnapshot& s0, const StateSnapshot& s1) {
    const bool converted = s1.kind != s0.kind;
    // In a conversion a start in cylinder 0 counts as cylinder 1, so that a shift from 0 to 1 is
    // not taken for a move or a resize. Cylinders 0 to 99 becoming 1 to 99 compare as equal.
    auto cylinder = [&](uint64_t c) { return converted && c == 0 ? uint64_t(1) : c; };
    const uint64_t start0 = cylinder(s0.startCylinder);
    const uint64_t start1 = cylinder(s1.startCylinder);
    const uint64_t end0 = s0.endCylinder;
    const uint64_t end1 = s1.endCylinder;
    bool resized;
    // Spans are compared in cylinders while both states use the same cylinder size, which ignores
    // differences smaller than a cylinder. With different geometries cylinder numbers cannot be
    // compared, so the byte sizes decide.
    if (s0.bytesPerCylinder == s1.bytesPerCylinder) {
        resized = (end0 - start0) != (end1 - start1);
    } else {
        resized = s0.size != s1.size;
    }
    // One unchanged edge on the same disk is enough to count as staying in place: cylinders 10 to
    // 20 becoming 10 to 30 are a resize, while 15 to 25 are a move.
    const bool stayed = s0.disk == s1.disk && (start0 == start1 || end0 == end1);
    if (stayed) {
        // The order of these tests is the priority: a changed file system wins over a resize, a
        // resize over a conversion, and a conversion over a cluster change. A code of 0 in the new
        // state does not count as a changed file system.
        if (s1.fsCode != 0 && s1.fsCode != s0.fsCode) return resized ? 2544 : VolumeOr(s0, 2545, 2543);
        if (s1.fsCode != 0 && resized) return converted ? 2544 : 2555;
        if (converted) return VolumeOr(s0, 2545, 2543);
        if (s0.cluster == s1.cluster) return VolumeOr(s0, 2540, 2539);
        if (IsWindowsCode(s0.fsCode)) return VolumeOr(s0, 2542, 2541);
        return VolumeOr(s0, 2538, 2537);
    }
    // Code 0 must be tested before the comparison below, which would otherwise report it as a
    // changed file system.
    if (s1.fsCode == 0) return 2554;
    if (s1.fsCode != s0.fsCode) return 2553;
    if (resized) return 2552;
    return 2551;
}

// Code 8 merging states 0 and 2 into state 1.
uint32_t MergeTitle(const StateSnapshot& s0, const StateSnapshot& s1, const StateSnapshot& s2) {
    // The checks run from the strongest reason to the weakest, and the first match decides:
    // cluster size, place, file system, geometry and span, then kind. 2546 is left for a merge in
    // which none of them applies.
    if (s2.cluster != s0.cluster) return 2547;
    const uint64_t smallerStart = std::min(s0.startCylinder, s2.startCylinder);
    const uint64_t largerStart = std::max(s0.startCylinder, s2.startCylinder);
    const uint64_t smallerEnd = std::min(s0.endCylinder, s2.endCylinder);
    const uint64_t largerEnd = std::max(s0.endCylinder, s2.endCylinder);
    const bool sameDisk = s0.disk == s1.disk && s1.disk == s2.disk;
    // The result must lie on the disk of both sources and keep either their outermost start or
    // their outermost end; otherwise it counts as moved.
    if (!(sameDisk && (s1.startCylinder == smallerStart || s1.endCylinder == largerEnd))) return 2549;
    if (!(s0.fsCode == s1.fsCode && s1.fsCode == s2.fsCode)) return 2548;
    const bool geometryDiffers = !(s0.bytesPerCylinder == s1.bytesPerCylinder &&
                                   s1.bytesPerCylinder == s2.bytesPerCylinder);
    const bool spanDiffers = (s1.endCylinder - s1.startCylinder) != (largerEnd - smallerStart);
    // Neighbours differ by 1 and pass: sources 0 to 99 and 100 to 199 give 100 - 99 = 1, whereas a
    // second start of 102 gives 3. The subtraction is unsigned, so a larger start below the
    // smaller end wraps to a huge value and also counts as apart.
    const bool apart = uint64_t(largerStart - smallerEnd) >= 2;
    if (geometryDiffers || spanDiffers || apart) return 2550;
    if (s0.kind == s2.kind && s1.kind != s0.kind) return 2548;
    return 2546;
}

uint32_t CopyTitle(const StateSnapshot& s0, const StateSnapshot& s1) {
    const bool recovery = s0.archive && !s1.emulated;
    const bool sectorBySector = s1.fsCode == 0;
    // Rows: source volume/partition, target volume/partition; columns: copy,
    // copy sector by sector, recovery, recovery sector by sector.
    static const uint32_t kTitles[2][2][4] = {
        {{2566, 2563, 2604, 2601}, {2567, 2564, 2605, 2602}},
        {{2565, 2562, 2603, 2600}, {2557, 2561, 2596, 2599}},
    };
    // A recovery sector by sector takes column 3; from a partition to a volume that is row 1, 0
    // and entry 2600.
    const int column = (recovery ? 2 : 0) + (sectorBySector ? 1 : 0);
    return kTitles[s0.volume ? 0 : 1][s1.volume ? 0 : 1][column];
}

struct TitleChoice {
    std::u16string title;
    Group group = Group::kGeneral;
};

// The states are taken by writable reference because state 1 may be completed at the end. A code
// that is not listed keeps an empty title and the general group.
TitleChoice ChooseTitle(int32_t code, uint64_t extra, StateSnapshot (&s)[3]) {
    TitleChoice choice;
    auto title = [&](uint32_t entry, Group group) {
        choice.title = Catalog(entry);
        choice.group = group;
    };
    const bool recovery = s[0].archive && !s[1].emulated;
    switch (code) {
    case 2: title(2528, Group::kGeneral); break;
    case 3: title(2529, Group::kShort); break;
    case 8:
        if (s[2].merge) title(MergeTitle(s[0], s[1], s[2]), Group::kMerge);
        else title(MoveResizeTitle(s[0], s[1]), Group::kGeneral);
        break;
    case 11:
    case 110:
        if (s[2].merge) title(2560, Group::kMerge);
        else title(CopyTitle(s[0], s[1]), Group::kGeneral);
        break;
    case 12:
    case 14: title(2568, Group::kGeneral); break;
    case 16: title(2569, Group::kGeneral); break;
    case 19: title(2595, Group::kShort); break;
    case 47: title(extra != 0 ? 2612 : 2536, Group::kDisk); break;
    case 51: title(recovery ? 2597 : 2558, Group::kDisk); break;
    case 56: title(recovery ? 2598 : 2559, Group::kDisk); break;
    case 62: title(2570, Group::kDisk); break;
    case 72: title(s[1].hidden == 2 ? 2578 : s[1].hidden != 0 ? 2577 : 2579, Group::kGeneral); break;
    case 75: title(VolumeOr(s[0], 2582, 2581), Group::kGeneral); break;
    case 76: title(s[1].type != 0 ? 2584 : 2583, Group::kDisk); break;
    case 77: title(VolumeOr(s[0], 2586, 2585), Group::kGeneral); break;
    case 94: title(2606, Group::kSplit); break;
    case 100: title(2610, Group::kGeneral); break;
    case 102:
        // For this code the extra value is the address of the title text; the other cases that use
        // it only test whether it is 0.
        choice.title = TextAt(extra);
        choice.group = Group::kShort;
        break;
    case 103: choice.group = Group::kShort; break;
    case 104: title(extra != 0 ? 2609 : 2608, Group::kGeneral); break;
    case 105: title(s[0].type != 0 ? 2613 : 2614, Group::kGeneral); break;
    case 107: title(2580, Group::kGeneral); break;
    case 111: title(VolumeOr(s[0], 2576, 2575), Group::kGeneral); break;
    case 137: title(2611, Group::kGeneral); break;
    case 144: title(2531, Group::kDisk); break;
    case 147: title(VolumeOr(s[0], 2534, 2533), Group::kGeneral); break;
    default: break;   // no title
    }
    // A new state without a file system code takes over code, name and label from the old one, so
    // the texts show no change there. This has to follow the title choice, since `CopyTitle` and
    // `MoveResizeTitle` give the code 0 a meaning of its own.
    if (code == 8 || code == 11 || code == 110) {
        if (s[1].fsCode == 0) {
            s[1].fsCode = s[0].fsCode;
            s[1].fsName = s[0].fsName;
            s[1].label = s[0].label;
        }
    }
    return choice;
}

using Args = std::vector<Processor::Variant>;

Processor::Variant Text(const std::u16string& text) { return Processor::Variant(text.c_str()); }
Processor::Variant Flag(bool flag) { return Processor::Variant(int32_t(flag ? 1 : 0)); }

Args HeaderArgs(uint32_t number, bool restart, const std::u16string& title) {
    return Args{Processor::Variant(number), Processor::Variant(u"%??"), Flag(restart), Text(title)};
}

struct EntryTexts {
    std::u16string text;
    std::u16string detail;
};

EntryTexts DiskTexts(const Args& header, const StateSnapshot (&s)[3], int32_t code, uint64_t extra) {
    Args args = header;
    // With an archive as the source, a different disk text is not flagged as a change.
    const bool diskChanged = s[1].diskText != s[0].diskText && !s[0].archive;
    args.push_back(Text(s[0].diskText));
    args.push_back(Flag(diskChanged));
    args.push_back(Processor::Variant(extra));
    args.push_back(Flag(code == 47 && extra != 0));
    args.push_back(Text(s[1].diskText));
    EntryTexts texts;
    texts.text = FormatTemplate(2085, args);
    // The detail template has its own numbering from 0 and does not get the header.
    texts.detail = FormatTemplate(2086, Args{Flag(diskChanged), Text(s[0].diskText), Text(s[1].diskText)});
    return texts;
}

EntryTexts GeneralTexts(const Args& header, const StateSnapshot (&s)[3], int32_t code, uint64_t extra,
                        Processor::SizeFormat& sizes) {
    const StateSnapshot& a = s[0];
    const StateSnapshot& b = s[1];
    // Letters are left out when the new state is named by the system. Otherwise a Windows code in
    // the old state or a letter on either side brings them in; code 5 without any letter shows
    // none.
    const bool lettersShown = !b.namedBySystem && (IsWindowsCode(a.fsCode) || b.letterChar != 0 || a.letterChar != 0);
    Args args = header;
    // The header keeps indexes 0 to 3 and the rest is assigned by index. Most values come as old,
    // new and a flag that says whether they differ, so an index cannot be moved without changing
    // the template.
    args.resize(50);
    args[4] = Text(a.diskText);
    args[5] = Flag(b.diskText != a.diskText && !a.archive);
    args[6] = Processor::Variant(extra);
    args[7] = Flag(code == 47 && extra != 0);
    args[8] = Text(b.diskText);
    args[9] = Processor::Variant(int32_t(0));
    args[10] = Text(a.typeText);
    args[11] = Processor::Variant(int32_t(0));
    args[12] = Processor::Variant(int32_t(0));
    args[13] = Text(b.typeText);
    args[14] = Processor::Variant(int32_t(0));
    args[15] = Flag(b.type != a.type);
    args[16] = Text(a.fsName);
    args[17] = Text(b.fsName);
    args[18] = Flag(b.fsCode != 0 && b.fsName != a.fsName);
    args[19] = Text(a.label);
    args[20] = Text(b.label);
    args[21] = Flag(b.label != a.label);
    args[22] = Flag(lettersShown);
    // The partition type is flagged only when there is an old type and at least one of the two
    // types does not fit its file system.
    args[23] = Flag(a.type != 0 && (!TypeAgrees(b) || !TypeAgrees(a)));
    args[24] = Flag(LabelLength(b.fsCode) != 0 || LabelLength(a.fsCode) != 0);
    args[25] = Text(a.sizeText);
    args[26] = Text(b.sizeText);
    // The formatted texts are compared, not the bytes, so a difference lost in rounding is not
    // flagged as a change.
    args[27] = Flag(b.sizeText != a.sizeText);
    args[28] = Text(SizeText(sizes, a.cluster, Processor::kSizeKB));
    args[29] = Text(SizeText(sizes, b.cluster, Processor::kSizeKB));
    args[30] = Flag(IsWindowsCode(b.fsCode));
    // A cluster change is flagged only within one file system; if the code itself changes, this
    // flag stays off.
    args[31] = Flag(b.fsCode == a.fsCode && HasResizableClusters(b.fsCode) && b.cluster != a.cluster);
    args[32] = Processor::Variant(a.fats);
    args[33] = Processor::Variant(b.fats);
    args[34] = Flag(IsFatCode(b.fsCode) && IsFatCode(a.fsCode) && b.fats != a.fats);
    args[35] = Text(SizeText(sizes, double(a.inode), Processor::kSizeBytes));
    args[36] = Text(SizeText(sizes, double(b.inode), Processor::kSizeBytes));
    args[37] = Flag(IsExtCode(b.fsCode) && IsExtCode(a.fsCode) && b.inode != a.inode);
    args[38] = Processor::Variant(a.root);
    args[39] = Processor::Variant(b.root);
    args[40] = Flag(b.fsCode == a.fsCode && b.root != a.root);
    args[41] = Flag(a.type != 0);
    args[42] = Text(a.letterText);
    args[43] = Text(b.letterText);
    args[44] = Flag(b.letterChar != a.letterChar);
    args[45] = Flag(b.namedBySystem && !a.system.empty());
    args[46] = Text(a.system);
    args[47] = Flag(b.system != a.system);
    args[48] = Text(b.system);
    args[49] = Flag(b.namedBySystem);
    EntryTexts texts;
    texts.text = FormatTemplate(2081, args);
    // A letter change counts for the detail only when letters are shown at all.
    const bool labelOrLetterChanged = b.label != a.label || (lettersShown && b.letterChar != a.letterChar);
    texts.detail = FormatTemplate(2087, Args{Flag(labelOrLetterChanged), Text(a.label), Text(b.label),
                                             Flag(lettersShown), Text(a.letterText), Text(b.letterText)});
    return texts;
}

// `T` is given by the caller, as it cannot be deduced from the arguments. Comparing the second and
// third value with the first is enough for three.
template <typename T, typename F>
bool AllEqual(const StateSnapshot (&s)[3], F field) {
    const T first = field(s[0]);
    return field(s[1]) == first && field(s[2]) == first;
}

// Merge (templates 2088, 2089) and split (2090, 2091) share their arguments.
std::u16string MergeSplitText(const Args& header, const StateSnapshot (&s)[3], bool split,
                              Processor::SizeFormat& sizes) {
    // Arguments are placed in the order a, c, b, which for a merge means the two sources first and
    // the result last.
    const StateSnapshot& a = s[0];
    const StateSnapshot& b = s[1];
    const StateSnapshot& c = s[2];
    Args first = header;
    first.resize(26);
    first[4] = Text(a.diskText);
    first[5] = Text(c.diskText);
    first[6] = Text(b.diskText);
    first[7] = Flag(b.diskText != a.diskText || b.diskText != c.diskText);
    first[8] = Text(a.letterText);
    first[9] = Text(c.letterText);
    first[10] = Text(b.letterText);
    first[11] = Flag(IsWindowsCode(a.fsCode) || b.letterChar != 0 || a.letterChar != 0 || c.letterChar != 0);
    for (int zero : {12, 14, 15, 17, 18, 20}) first[size_t(zero)] = Processor::Variant(int32_t(0));
    first[13] = Text(a.typeText);
    first[16] = Text(c.typeText);
    first[19] = Text(b.typeText);
    const bool typesAgree = TypeAgrees(b) && TypeAgrees(a) && TypeAgrees(c);
    const bool typesEqual = a.type == b.type && b.type == c.type;
    // Types are flagged only when they are not all the same and at least one does not fit its file
    // system.
    first[21] = Flag(!typesAgree && !typesEqual);
    first[22] = Text(a.fsName);
    first[23] = Text(c.fsName);
    first[24] = Text(b.fsName);
    first[25] = Flag(b.fsName != a.fsName || b.fsName != c.fsName);

    const bool codesEqual = a.fsCode == b.fsCode && b.fsCode == c.fsCode;
    auto all = [&](bool (*test)(uint32_t)) { return test(a.fsCode) && test(b.fsCode) && test(c.fsCode); };
    // The second template gets no header and counts from 0; its text is appended to that of the
    // first.
    Args second(25);
    second[0] = Text(a.label);
    second[1] = Text(c.label);
    second[2] = Text(b.label);
    second[3] = Flag(b.label != a.label || b.label != c.label);
    second[4] = Flag(LabelLength(b.fsCode) != 0 || LabelLength(a.fsCode) != 0 || LabelLength(c.fsCode) != 0);
    second[5] = Text(a.sizeText);
    second[6] = Text(c.sizeText);
    second[7] = Text(b.sizeText);
    second[8] = Text(SizeText(sizes, a.cluster, Processor::kSizeKB));
    second[9] = Text(SizeText(sizes, c.cluster, Processor::kSizeKB));
    second[10] = Text(SizeText(sizes, b.cluster, Processor::kSizeKB));
    second[11] = Flag(IsWindowsCode(b.fsCode));
    // For a split this flag and those for `fats`, `inode` and `root` are forced off, whatever the
    // values are.
    second[12] = Flag(codesEqual && !AllEqual<double>(s, [](const StateSnapshot& x) { return x.cluster; }) && !split);
    second[13] = Processor::Variant(a.fats);
    second[14] = Processor::Variant(c.fats);
    second[15] = Processor::Variant(b.fats);
    second[16] = Flag(all(IsFatCode) && !AllEqual<uint32_t>(s, [](const StateSnapshot& x) { return x.fats; }) && !split);
    second[17] = Text(SizeText(sizes, double(a.inode), Processor::kSizeBytes));
    second[18] = Text(SizeText(sizes, double(c.inode), Processor::kSizeBytes));
    second[19] = Text(SizeText(sizes, double(b.inode), Processor::kSizeBytes));
    second[20] = Flag(all(IsExtCode) && !AllEqual<uint32_t>(s, [](const StateSnapshot& x) { return x.inode; }) && !split);
    second[21] = Processor::Variant(a.root);
    second[22] = Processor::Variant(c.root);
    second[23] = Processor::Variant(b.root);
    second[24] = Flag(a.fsCode == 12 && b.fsCode == 12 && c.fsCode == 12 &&
                      !AllEqual<uint32_t>(s, [](const StateSnapshot& x) { return x.root; }) && !split);
    return FormatTemplate(split ? 2090 : 2088, first) + FormatTemplate(split ? 2091 : 2089, second);
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, because an empty text is found at every place.
void ReplaceAll(std::u16string& text, const std::u16string& from, const std::u16string& to) {
    for (size_t at = text.find(from); at != std::u16string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

void BuildOperationReport(uint32_t initialCursor, bool walkFlag) {
    DaProcessor::DaCommandPort& da = CurrentPort();
    ReportDescriber& describer = CurrentReportDescriber();
    std::unique_ptr<Processor::SizeFormat> sizes(Processor::NewSizeFormat());
    ReportState& report = Report();
    // Every state of every pending operation selects its own disk and
    // object; the report only looks, so the caller's selection comes back
    // when the build ends, also when a formatter raises.
    DaProcessor::DaSession session;
    ClearOperationReport();
    if (!walkFlag) {
        // The push must be matched by the pop with the same code at the end of the build; both
        // depend on `walkFlag` alone.
        da.Command(kWalkPush, kNoRelockCode);
        da.Command(kCmdNoRelock, 0);
    }
    const int32_t walkCommand = walkFlag ? kCmdBackupOpMode : kCmdOpMode;
    da.Command(walkCommand, 1);
    // Argument 0 goes to the start of the list and argument 1, at the end of the loop, to the next
    // operation; the query answers 0 when none is left.
    da.Command(kCmdOpNext, 0);
    uint32_t count = 0;
    uint32_t number = 0;
    uint64_t totalAmount = 0;
    while (da.Query(kCmdOpNext) != 0) {
        ++count;
        ++number;
        const int32_t code = int32_t(da.Query(314));
        StateSnapshot states[3];
        int32_t unit = Processor::kSizeBytes;
        for (int s = 0; s < 3; ++s) {
            if (s < 2) {
                da.Command(kCmdAfterImage, uint64_t(s));
                // The third image is switched off again here, because the previous operation left
                // it on.
                da.Command(kCmdThirdImage, 0);
            } else {
                da.Command(kCmdThirdImage, 1);
            }
            if (code != 103) ReadState(da, describer, *sizes, states[s], unit, s == 2);
        }
        if (code != 103) {
            // Sizes are formatted only after all states have been read, when the unit is final, so
            // that all three texts use the same one.
            for (StateSnapshot& state : states) state.sizeText = SizeText(*sizes, state.size, unit);
        }
        // The title first (some codes take it from the extra value), then
        // the amount of work and the restart.
        const uint64_t extra = da.Query(322);
        const TitleChoice choice = ChooseTitle(code, extra, states);
        const uint64_t amount = da.Query(315);
        bool restart = false;
        // Code 103 adds nothing to the total and asks for no restart, but its own amount is still
        // stored in the entry.
        if (code != 103) {
            totalAmount += amount;
            restart = da.Query(311) != 0;
        }
        const Args header = HeaderArgs(number, restart, choice.title);
        OperationReportEntry entry;
        entry.title = choice.title;
        entry.code = code;
        entry.amount = amount;
        switch (code == 103 ? Group::kShort : choice.group) {
        case Group::kShort: entry.text = FormatTemplate(2084, header); break;
        case Group::kDisk: {
            EntryTexts texts = DiskTexts(header, states, code, extra);
            entry.text = texts.text;
            entry.detail = texts.detail;
            break;
        }
        case Group::kGeneral: {
            EntryTexts texts = GeneralTexts(header, states, code, extra, *sizes);
            entry.text = texts.text;
            entry.detail = texts.detail;
            break;
        }
        case Group::kMerge: entry.text = MergeSplitText(header, states, false, *sizes); break;
        case Group::kSplit: entry.text = MergeSplitText(header, states, true, *sizes); break;
        }
        report.entries.push_back(std::move(entry));
        da.Command(kCmdOpNext, 1);
    }
    report.operationCount = count;
    // Scales the weights so that they add up to roughly 1000 for large totals: a total of 50000
    // gives divisor 50, and an amount of 25000 gets weight 500. Totals up to 1000 use 1, which
    // also avoids a division by 0.
    const uint64_t divisor = totalAmount > 1000 ? totalAmount / 1000 : 1;
    const std::u16string countText = LocaleNumber(uint64_t(count) + report.extraCount);
    report.totalWeight = 0;
    for (OperationReportEntry& entry : report.entries) {
        ReplaceAll(entry.text, u"%??", countText);
        entry.weight = uint32_t(entry.amount / divisor);
        // The total is summed from the rounded weights, not set to 1000, so it agrees with the
        // offsets the cursor adds up.
        report.totalWeight += entry.weight;
    }
    // `SetReportCursor` moves relative to the present position, so the cursor has to be reset
    // before it is called.
    report.position = 0;
    report.current = -1;
    report.offset = 0;
    SetReportCursor(initialCursor);
    // The walk mode is switched off before the pop, in the reverse order of the start.
    da.Command(walkCommand, 0);
    if (!walkFlag) da.Command(kWalkPop, kNoRelockCode);
    report.extraCount = 0;
}

// Empties the list and leaves the cursor without an entry; the counts keep their values until the
// next build sets them.
void ClearOperationReport() {
    Report().entries.clear();
    Report().current = -1;
}

// The reference is to the live list, whose contents change with the next build or clear.
const std::vector<OperationReportEntry>& OperationReportEntries() { return Report().entries; }

// Raises only the count shown in the texts; `ReportOperationCount` does not include it.
void SetReportExtraCount(uint32_t count) { Report().extraCount = count; }
uint32_t ReportOperationCount() { return Report().operationCount; }
uint32_t ReportTotalWeight() { return Report().totalWeight; }

// Adds the weight of the entry being left to the offset. Weights 300, 500 and 200 give offsets 0,
// 300 and 800 at positions 1, 2 and 3. At the last operation the call changes nothing.
void StepReportCursor() {
    ReportState& r = Report();
    if (r.position >= r.operationCount) return;
    if (r.current >= 0) {
        r.offset += r.entries[size_t(r.current)].weight;
        r.current = r.current + 1 < int64_t(r.entries.size()) ? r.current + 1 : -1;
    } else {
        r.offset = 0;
        r.current = r.entries.empty() ? -1 : 0;
    }
    ++r.position;
}

// Takes off the weight of the entry it returns to: from position 3 with offset 800 and a second
// weight of 500 it goes to position 2 with offset 300. It stops at position 1; only
// `SetReportCursor(0)` goes before the first entry.
void StepReportCursorBack() {
    ReportState& r = Report();
    if (r.position <= 1) return;
    r.current = r.current > 0 ? r.current - 1 : int64_t(r.entries.size()) - 1;
    if (r.current >= 0) r.offset -= r.entries[size_t(r.current)].weight;
    --r.position;
}

// Positions 0 and 1 are set directly; others are reached step by step, so that the offset is
// summed up on the way.
void SetReportCursor(uint32_t position) {
    ReportState& r = Report();
    if (position == 0) {
        r.current = -1;
        r.position = 0;
        r.offset = 0;
    } else if (position == 1) {
        r.current = r.entries.empty() ? -1 : 0;
        r.position = 1;
        r.offset = 0;
    } else if (position > r.position) {
        while (r.position < position) {
            const uint32_t before = r.position;
            StepReportCursor();
            // A step that changes nothing means the end has been reached; without this the loop
            // would not finish. With three operations a request for 10 ends at 3.
            if (r.position == before) break;
        }
    } else if (position < r.position) {
        while (r.position > position) {
            const uint32_t before = r.position;
            StepReportCursorBack();
            if (r.position == before) break;
        }
    }
}

uint32_t ReportCursorPosition() { return Report().position; }
uint32_t ReportCursorOffset() { return Report().offset; }

// Null means the cursor is on no entry. The pointer leads into the list and must not be kept
// across a build or a clear; the same holds for the texts returned below.
const OperationReportEntry* ReportCursorEntry() {
    const ReportState& r = Report();
    return r.current >= 0 && size_t(r.current) < r.entries.size() ? &r.entries[size_t(r.current)] : nullptr;
}
const char16_t* ReportCursorText() {
    const OperationReportEntry* e = ReportCursorEntry();
    return e ? e->text.c_str() : nullptr;
}
const char16_t* ReportCursorTitle() {
    const OperationReportEntry* e = ReportCursorEntry();
    return e ? e->title.c_str() : nullptr;
}
const char16_t* ReportCursorDetail() {
    const OperationReportEntry* e = ReportCursorEntry();
    return e ? e->detail.c_str() : nullptr;
}
// The answer is 0 when there is no entry; use `ReportCursorEntry` to tell the cases apart.
int32_t ReportCursorCode() {
    const OperationReportEntry* e = ReportCursorEntry();
    return e ? e->code : 0;
}
uint32_t ReportCursorWeight() {
    const OperationReportEntry* e = ReportCursorEntry();
    return e ? e->weight : 0;
}

}  // namespace Operations
