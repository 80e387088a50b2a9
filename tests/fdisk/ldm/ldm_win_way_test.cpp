// The Windows dynamic-disk service's way against its stand-in: the request
// blocks byte for byte, the reading back of the service's objects, the
// start-up and the operations' errors.  Natively and under Wine alike; under
// Wine also the live start-up through the stand-in built as the library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dmio_standin.h"
#include "fdisk/ldm/ldm_driver.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_log.h"
#include "fdisk/ldm/ldm_win_api.h"
#include "fdisk/ldm/ldm_windows_way.h"
#include "fdisk/ldm/ldm_ways.h"
#include "fdisk/ldm/sys_info.h"
#include "fdisk/var_keys.h"
#include "support/engine_disk.h"
#include "support/log_capture.h"
#ifdef _WIN32
#include "support/function_patch.h"
#else
#include <unistd.h>   // mkdtemp
#endif

namespace Fdisk {
namespace {

using Common::Layout::ByteView;

// ---- request blocks ----------------------------------------------------------

// What a field of the expected block holds.
enum class Holds { kValue, kAddress, kEvent, kResult, kText };
// One expected item in a request block. The expected block starts as zeros, so a byte that no
// field covers is checked to be zero.
struct Field {
    uint32_t offset;
    uint32_t width;
    Holds holds;
    uint64_t value = 0;   // the value, or the block offset an address points to
    // Read for kText fields alone; the other kinds leave it null.
    const char* text = nullptr;
};
// The expected layout for one opcode. The start-up flag matters for the rescan, which appears
// twice: 236 bytes in ordinary use and 104 bytes during the start-up.
struct BlockCase {
    uint32_t opcode;
    bool startUp;
    uint32_t size;
    uint32_t context;
    std::vector<Field> fields;   // context fields at absolute offsets
};

// These values differ from one another, so a field filled from the wrong member of the request
// shows up as a mismatch instead of passing by chance.
constexpr uint64_t kRoot = 0x1111, kGroup = 0x2222, kRid = 0x3333, kRid2 = 0x4444, kRid3 = 0x5555;
constexpr uint64_t kSize = 0x6666, kT = 0x7777, kNow = 0x8888;
// The first handle the test's event maker gives out. A builder that asked for a second event and
// stored that one would put 0x902 in the block and fail the comparison.
constexpr uint32_t kEventHandle = 0x901;

// The value is written low byte first over `width` bytes, so V(36, 2, 'E') and V(38, 2, ':') make
// two 16-bit characters.
Field V(uint32_t offset, uint32_t width, uint64_t value) { return {offset, width, Holds::kValue, value}; }
// The target is kept as an offset within the block, because the real address is known only once
// the block has been built. The comparison loop turns it into an address.
Field A(uint32_t offset, uint64_t target) { return {offset, 4, Holds::kAddress, target}; }
Field E(uint32_t offset) { return {offset, 4, Holds::kEvent}; }
Field R(uint32_t offset) { return {offset, 4, Holds::kResult}; }
// Text fields are 32 bytes wide, and what follows the text has to be zero.
Field S(uint32_t offset, const char* text) { return {offset, 32, Holds::kText, 0, text}; }

// The pairs (0x71, 0x1000) and (0x72, 0x2000) at `offset`.
std::vector<Field> Pairs(uint32_t offset) {
    // Each pair takes 16 bytes, the id first and the sector count 8 bytes later. With offset 104
    // the ids are at 104 and 120 and the counts at 112 and 128.
    return {V(offset, 8, 0x71), V(offset + 8, 8, 0x1000), V(offset + 16, 8, 0x72), V(offset + 24, 8, 0x2000)};
}

// The first list is taken by value, so it can be extended and returned without changing the
// caller's list.
std::vector<Field> Join(std::vector<Field> a, const std::vector<Field>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Context fields: time (0), block address (8), kind (12).
std::vector<Field> Context(uint32_t at, uint64_t time, uint32_t kind) {
    // The block address is target 0: the context points back to the start of the block that
    // contains it. Events, result addresses and further times lie beyond these 16 bytes and are
    // listed per case.
    return {V(at, 8, time), A(at + 8, 0), V(at + 12, 4, kind)};
}

// Builds a block for each opcode from one filled request and compares it whole with a block
// assembled from the table. The table is the reference for the layout, so a deliberate change of a
// block has to be made here as well.
TEST(LdmWinBlocks, EveryOpcodeIsLaidOutByteForByte) {
    const std::vector<BlockCase> cases = {
        {kLdmWinEmptyDiskToBasic, false, 236, 52, Join({S(20, "Harddisk7"), V(52 + 24, 8, kNow)}, Context(52, kT, 7))},
        {kLdmWinAddDisk, false, 444, 92, Join({V(20, 8, kGroup), S(28, "Harddisk7"), V(92 + 36, 4, 0x110004)},
                                              Context(92, kNow, 7))},
        {kLdmWinBasicFirstStep, false, 236, 36, Join({V(20, 8, kRoot), V(28, 8, kRid)}, Context(36, kT, 5))},
        {kLdmWinRescanDisks, false, 236, 56, {A(56 + 8, 0), E(56 + 24)}},
        {kLdmWinRescanDisks, true, 104, 56, {A(56 + 8, 0), E(56 + 24)}},
        {kLdmWinCreateVolume, false, 40 * 2 + 568, 168,
         Join(Join({V(20, 8, kRoot), V(64, 8, kSize), V(72, 4, 3), V(76, 4, 2), V(80, 4, 2), V(88, 4, 128),
                    V(96, 4, 2), A(100, 136), R(168 + 24), E(168 + 28)},
                   Pairs(104)),
              Context(168, kNow, 7))},
        {kLdmWinDeleteVolume, false, 64, 40, {V(20, 8, kRoot), V(28, 8, kRid), V(36, 4, 1), V(40, 8, kNow)}},
        {kLdmWinAddMirror, false, 40 * 2 + 512, 120,
         Join(Join({V(20, 8, kRoot), V(28, 8, kRid), V(40, 4, 2), A(44, 80), R(120 + 24), E(120 + 28)}, Pairs(48)),
              Context(120, kNow, 7))},
        {kLdmWinRemoveMirror, false, 200, 44,
         Join({V(20, 8, kRoot), V(28, 8, kRid), V(36, 8, kRid2), R(44 + 24), E(44 + 28)}, Context(44, kNow, 7))},
        {kLdmWinReplaceColumn, false, 144, 56,
         Join({V(20, 8, kRoot), V(28, 8, kRid), A(36, 96), V(40, 8, kRid3), V(48, 8, kRid2), E(56 + 24)},
              Context(56, kNow, 7))},
        {kLdmWinGrowVolume, false, 40 * 2 + 328, 120,
         Join(Join({V(20, 8, kRoot), V(28, 8, kRid), V(40, 8, kSize), V(48, 4, 2), A(52, 88), E(120 + 24)}, Pairs(56)),
              Context(120, kNow, 7))},
        {kLdmWinQueryEncapsulation, false, 1088, 96, Join({V(28, 4, 1), S(32, "Harddisk7"), E(96 + 24)}, Context(96, kNow, 3))},
        {kLdmWinEncapsulate, false, 1088, 96,
         Join({V(20, 8, kGroup), V(28, 4, 1), S(32, "Harddisk7"), E(96 + 24)}, Context(96, kNow, 3))},
        {kLdmWinDriveLetter, false, 128, 88,
         {V(20, 8, kRoot), V(28, 8, kRid), V(36, 2, 'E'), V(38, 2, ':'), A(88 + 8, 0), V(88 + 12, 4, 1)}},
        {kLdmWinReactivateDisk, false, 272, 40, Join({V(20, 8, kRoot), V(28, 8, kRid), E(40 + 24)}, Context(40, kNow, 7))},
    };
    // One request carries values for all the opcodes. An opcode that has no use for a member must
    // leave it out, since a stray value would land on a byte expected to be zero.
    LdmWinRequest request;
    request.root = kRoot;
    request.groupId = kGroup;
    request.rid = kRid;
    request.rid2 = kRid2;
    request.rid3 = kRid3;
    request.size = kSize;
    // Appears in the creation block at offset 72. The value is passed through as it stands, not
    // translated.
    request.layout = 3;
    request.diskName = "Harddisk7";
    request.letter = "E:";
    request.conversionTime = kT;
    for (const BlockCase& c : cases) {
        request.opcode = c.opcode;
        request.startUp = c.startUp;
        // These are the opcodes whose expected fields include Pairs(). The others are built with
        // an empty list, so their sizes have no part that depends on a number of pairs.
        const bool paired = c.opcode == kLdmWinCreateVolume || c.opcode == kLdmWinAddMirror || c.opcode == kLdmWinGrowVolume;
        // The request is reused from case to case, so the pairs of the previous opcode have to go
        // first.
        request.pairs.clear();
        if (paired) request.pairs = {{0x71, 0x1000}, {0x72, 0x2000}};
        // Counting starts again for each case, which makes the first handle 0x901 whatever the
        // earlier cases used.
        uint32_t events = kEventHandle;
        const LdmWinBlock block = BuildLdmWinBlock(request, kNow, [&events] { return events++; });
        SCOPED_TRACE("opcode " + std::to_string(c.opcode));
        // Stops the test on a wrong size, because the offsets below mean nothing in a block of
        // another length.
        ASSERT_EQ(block.bytes.size(), c.size);
        EXPECT_EQ(block.contextOffset, c.context);
        // Byte 8 of the result buffer is already 1 before anything is sent, and this holds for
        // opcodes whose block has no result address too.
        EXPECT_EQ(block.result[8], 1);

        // Used for its byte storage and its Put helpers. Addresses are taken from `block`, not
        // from this object, because the built block points into its own storage.
        LdmWinBlock expected;
        expected.bytes.assign(c.size, 0);
        // Common to the whole table: offset 16 holds the address of the context, so the cases
        // don't repeat it.
        expected.Put32(16, block.Address(c.context));
        for (const Field& f : c.fields) {
            switch (f.holds) {
            case Holds::kValue:
                // Low byte first whatever the host's order: 0x110004 over 4 bytes gives 04 00 11
                // 00.
                for (uint32_t i = 0; i < f.width; ++i) expected.bytes[f.offset + i] = uint8_t(f.value >> (8 * i));
                break;
            case Holds::kAddress: expected.Put32(f.offset, block.Address(uint32_t(f.value))); break;
            case Holds::kEvent: expected.Put32(f.offset, kEventHandle); break;
            case Holds::kResult: expected.Put32(f.offset, block.ResultAddress()); break;
            case Holds::kText: expected.PutText(f.offset, f.text, f.width); break;
            }
        }
        // Compares the gaps between fields as well as the fields, so leftover or misplaced data
        // fails here.
        EXPECT_EQ(block.bytes, expected.bytes);
    }
    // An opcode the service does not know gives nothing to send.
    request.opcode = 99;
    // The event maker is null here: an unknown opcode has to be turned away before an event is
    // asked for.
    EXPECT_TRUE(BuildLdmWinBlock(request, kNow, nullptr).bytes.empty());
}

// ---- the service's objects ---------------------------------------------------

TEST(LdmWinElements, EachKindIsTakenFromItsLayout) {
    // Both volume layouts give the same record.
    for (bool longLayout : {false, true}) {
        // The arguments come back in the checks below: size 4096, two children and type code 3.
        // Only the layout differs between the two rounds, so the same expectations must hold for
        // both.
        const std::vector<uint8_t> data = DmioStandin::VolumeData(0x42, "Volume9", 4096, 2, 3, longLayout);
        LdmRecord r;
        // Created before the call so that the line naming the chosen layout is caught. A fresh
        // capture per round keeps the other layout's line from satisfying the check.
        Testing::LogCapture log;
        ASSERT_TRUE(LdmWinUpdateRecord(r, kLdmWinVolume, ByteView(data.data(), data.size())));
        EXPECT_TRUE(log.Contains(longLayout ? "Volume Object is 0x90 based" : "Volume Object is 0x88 based"));
        EXPECT_EQ(r.kind, kLdmRecordVolume);
        // A record that was empty before the call gets version 5 along with its kind and RID. The
        // record with an existing kind further down shows the other branch.
        EXPECT_EQ(r.version, 5);
        EXPECT_EQ(r.rid, 0x42u);
        EXPECT_EQ(r.name, "Volume9");
        EXPECT_EQ(r.volume.volType, "gen");
        // The state is a byte array read here as a C string, so this also requires a zero after
        // "ACTIVE".
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.volume.volState.data())), "ACTIVE");
        EXPECT_EQ(r.volume.volTypeCode, 3);
        EXPECT_EQ(r.volume.volNum, 5u);
        EXPECT_EQ(r.volume.numChild, 2u);
        EXPECT_EQ(r.volume.logComId, 0x43u);
        EXPECT_EQ(r.volume.volSize, 4096u);
        EXPECT_EQ(r.volume.partType, 7u);
        EXPECT_EQ(r.volume.guid[0], 0x42);
    }
    // The four objects refer to one another as in a real group: the plex 0x50 belongs to volume
    // 0x42, and the sub-disk 0x60 to plex 0x50 and disk 0x21. They are read one by one, so no
    // group is needed.
    std::vector<uint8_t> plex = DmioStandin::PlexData(0x50, "Volume9-01", 0x42, 1, 3, 128, 3);
    std::vector<uint8_t> sub = DmioStandin::SubdiskData(0x60, "Disk1-01", 0x50, 0x21, 1000, 64, 512, 2);
    std::vector<uint8_t> disk = DmioStandin::DiskData(0x21, "Disk1", "Harddisk0");
    std::vector<uint8_t> group = DmioStandin::GroupData(0x10, "WinDg0");
    LdmRecord p, s, d, g;
    ASSERT_TRUE(LdmWinUpdateRecord(p, kLdmWinPlex, ByteView(plex.data(), plex.size())));
    EXPECT_EQ(p.rid, 0x50u);
    EXPECT_EQ(p.plex.layout, 1);
    EXPECT_EQ(p.plex.parent, 0x42u);
    EXPECT_EQ(p.plex.stripeSize, 128u);
    EXPECT_EQ(p.plex.numColumns, 3u);
    EXPECT_EQ(p.plex.plexState, "ACTIVE");
    ASSERT_TRUE(LdmWinUpdateRecord(s, kLdmWinSubdisk, ByteView(sub.data(), sub.size())));
    // Start, offset in the volume and size are three different numbers (1000, 64, 512), so two of
    // them exchanged in the reading would be noticed.
    EXPECT_EQ(s.subdisk.start, 1000u);
    EXPECT_EQ(s.subdisk.volumeOffset, 64u);
    EXPECT_EQ(s.subdisk.size, 512u);
    EXPECT_EQ(s.subdisk.plexRid, 0x50u);
    EXPECT_EQ(s.subdisk.diskRid, 0x21u);
    EXPECT_EQ(s.subdisk.plexIndex, 2u);
    ASSERT_TRUE(LdmWinUpdateRecord(d, kLdmWinDisk, ByteView(disk.data(), disk.size())));
    EXPECT_EQ(d.name, "Disk1");
    EXPECT_EQ(d.disk.diskGuid, "5a0d0001-0000-0000-0000-000000000001");
    ASSERT_TRUE(LdmWinUpdateRecord(g, kLdmWinDiskGroup, ByteView(group.data(), group.size())));
    EXPECT_EQ(g.name, "WinDg0");
    EXPECT_EQ(g.group.logId, 0x11u);

    // A record that exists keeps its RID, kind and version.
    LdmRecord kept;
    // A kind other than 0 marks the record as existing. The data says RID 0x50 and the record
    // 0x99: the identity stays with the record while the plex fields are still refreshed.
    kept.kind = kLdmRecordPlex;
    kept.version = 4;
    kept.rid = 0x99;
    ASSERT_TRUE(LdmWinUpdateRecord(kept, kLdmWinPlex, ByteView(plex.data(), plex.size())));
    EXPECT_EQ(kept.rid, 0x99u);
    EXPECT_EQ(kept.version, 4);
    EXPECT_EQ(kept.plex.parent, 0x42u);

    // Short data, no data, other kinds: nothing is read.
    LdmRecord untouched;
    // One byte less than the layout needs is enough to refuse the whole element. The length has to
    // be checked before the first field is written.
    EXPECT_FALSE(LdmWinUpdateRecord(untouched, kLdmWinPlex, ByteView(plex.data(), plex.size() - 1)));
    EXPECT_FALSE(LdmWinUpdateRecord(untouched, kLdmWinVolume, ByteView()));
    EXPECT_FALSE(LdmWinUpdateRecord(untouched, 6, ByteView(disk.data(), disk.size())));
    EXPECT_FALSE(LdmWinUpdateRecord(untouched, 0, ByteView(disk.data(), disk.size())));
    // The four refused calls share one record, so a partial write by any of them would show here.
    EXPECT_EQ(untouched.kind, 0);
    EXPECT_EQ(untouched.rid, 0u);
}

// Covers the two decisions behind the import hook: when the hooked call is repeated, and which
// entry of the import table is replaced.
TEST(LdmWinHook, RetriesOnceWithTheFlagAndPicksItsSlot) {
    struct Case {
        uint32_t firstResult;
        // Both the number of calls and the second argument of each are checked through this list.
        std::vector<uint32_t> seconds;   // second arguments seen
        uint32_t result;
    };
    // A first result of 0 ends the matter after one call. With 5, the call is repeated once with
    // 0x100000 as its second argument, replacing the 7 and not combined with it (that would be
    // 0x100007), and the 9 of the second call is the final result.
    for (const Case& c : {Case{0, {7}, 0}, Case{5, {7, 0x100000}, 9}}) {
        std::vector<uint32_t> seen;
        const uint32_t result = LdmImportHookCall(
            [&](uint32_t a, uint32_t b, uint32_t cc) {
                EXPECT_EQ(a, 1u);
                EXPECT_EQ(cc, 3u);
                seen.push_back(b);
                // The current call is already in `seen`, so size 1 means the first call. A third
                // call would also get 9 but would make `seen` too long.
                return seen.size() == 1 ? c.firstResult : 9u;
            },
            1, 7, 3);
        EXPECT_EQ(seen, c.seconds);
        EXPECT_EQ(result, c.result);
    }
    // The version pair selects the entry: 5.0 and 0.1 give entry 1, while 5.1 and 5.2 give entry
    // 16. The major and the minor number both count, as 0.1 differs from 5.1.
    EXPECT_EQ(LdmImportSlot(5, 0), 1u);
    EXPECT_EQ(LdmImportSlot(0, 1), 1u);
    EXPECT_EQ(LdmImportSlot(5, 1), 16u);
    EXPECT_EQ(LdmImportSlot(5, 2), 16u);
}

// A library image as loaded (32-bit, or 64-bit when `wide`): headers, two
// import descriptors ("kernel32.dll" and `second`), their names and address
// tables.
std::vector<uint8_t> LibraryImage(uint16_t major, uint16_t minor, const char* second, bool wide = false) {
    // Offsets in this buffer serve as both file offsets and loaded addresses, since it imitates an
    // image already in memory. The zeros do work too: they terminate the names and the descriptor
    // list.
    std::vector<uint8_t> image(0x400, 0);
    auto put = [&image](size_t offset, uint64_t value, size_t width) {
        for (size_t i = 0; i < width; ++i) image[offset + i] = uint8_t(value >> (8 * i));
    };
    std::memcpy(&image[0], "MZ", 2);
    // Offset 0x3C of the DOS header says where the PE header is. With it at 0x80, the 4-byte
    // signature and the 20-byte file header put the optional header at 0x98.
    put(0x3C, 0x80, 4);
    std::memcpy(&image[0x80], "PE\0\0", 4);
    put(0x98, wide ? 0x20B : 0x10B, 2);   // the optional header's magic
    // Offsets 40 and 42 of the optional header hold the operating system version, at the same
    // place in the 32-bit and the 64-bit form.
    put(0x98 + 40, major, 2);
    put(0x98 + 42, minor, 2);
    // The import entry is the second data directory. It lies 16 bytes further on in the 64-bit
    // header, whose fields before the directories are wider.
    put(0x98 + (wide ? 120 : 104), 0x200, 4);   // the import directory
    // Import descriptors are 20 bytes long, with the name's address at 12 and the address table's
    // at 16. The first is at 0x200 and the second at 0x214; the zeros at 0x228 end the list.
    put(0x200 + 12, 0x300, 4);
    put(0x200 + 16, 0x340, 4);
    put(0x214 + 12, 0x320, 4);
    put(0x214 + 16, 0x380, 4);
    std::memcpy(&image[0x300], "kernel32.dll", 12);
    std::memcpy(&image[0x320], second, std::strlen(second));
    return image;
}

// Checks the slot search on hand-made images: the right slot for each version, and no slot when
// the module name, the length or the width doesn't fit.
TEST(LdmWinImport, TheSlotFollowsTheLibrarysSystemVersion) {
    struct Case {
        uint16_t major, minor;
        const char* second;
        size_t size;
        std::optional<uint32_t> slot;
    };
    // The second table starts at 0x380. Version 5.0 takes entry 1, 0x380 + 4 = 0x384; 5.1 and 5.2
    // take entry 16, 0x380 + 64 = 0x3C0. The name is matched with its case. A length of 0x3C2 cuts
    // the 4-byte slot in two, and 0x210 cuts the first descriptor.
    for (const Case& c : {Case{5, 0, "ntdll.dll", 0x400, 0x384u}, Case{5, 1, "ntdll.dll", 0x400, 0x3C0u},
                          Case{5, 2, "ntdll.dll", 0x400, 0x3C0u}, Case{5, 1, "NTDLL.DLL", 0x400, std::nullopt},
                          Case{5, 1, "ntdll.dll", 0x3C2, std::nullopt}, Case{5, 1, "ntdll.dll", 0x210, std::nullopt}}) {
        const std::vector<uint8_t> image = LibraryImage(c.major, c.minor, c.second);
        // The view may be shorter than the buffer, so the search must respect the view's length
        // even though more bytes lie behind it.
        EXPECT_EQ(LdmFindImportSlot(ByteView(image.data(), c.size)), c.slot) << c.major << "." << c.minor << " " << c.second;
    }
    // The image as loaded spans its optional header's image size.
    std::vector<uint8_t> sized = LibraryImage(5, 1, "ntdll.dll");
    // The image size is at offset 56 of the optional header, low byte first: 80 03 reads as 0x380.
    sized[0x98 + 56] = 0x80;   // 0x380 bytes
    sized[0x98 + 57] = 0x03;
    EXPECT_EQ(LdmLoadedImage(sized.data()).Size(), 0x380u);
    // Without the "MZ" mark there is no size to rely on, so the view has to be empty.
    sized[0] = 'X';
    EXPECT_TRUE(LdmLoadedImage(sized.data()).Empty());
    std::vector<uint8_t> broken = LibraryImage(5, 1, "ntdll.dll");
    // Only the magic changes, to 0x20B. The call names no slot width and so expects the 32-bit
    // form, as the 4-byte results above show.
    broken[0x98] = 0x0B;
    broken[0x99] = 0x02;   // a 64-bit optional header
    EXPECT_EQ(LdmFindImportSlot(ByteView(broken.data(), broken.size())), std::nullopt);
    // A 64-bit library of a 64-bit build: 8-byte slots, the wider header;
    // each width takes only images of its own kind.
    struct WideCase {
        uint16_t minor;
        bool wide;
        uint32_t slotBytes;
        std::optional<uint32_t> slot;
    };
    // With 8-byte slots, entry 1 is at 0x380 + 8 = 0x388 and entry 16 at 0x380 + 128 = 0x400. A
    // 64-bit image with 4-byte slots, a 32-bit image with 8-byte slots and the width 3 give
    // nothing.
    for (const WideCase& c : {WideCase{0, true, 8, 0x388u}, WideCase{1, true, 8, 0x400u}, WideCase{1, true, 4, std::nullopt},
                              WideCase{1, false, 8, std::nullopt}, WideCase{1, true, 3, std::nullopt}}) {
        std::vector<uint8_t> image = LibraryImage(5, c.minor, "ntdll.dll", c.wide);
        image.resize(0x408);   // slot 16 of the second table ends here
        EXPECT_EQ(LdmFindImportSlot(ByteView(image.data(), image.size()), c.slotBytes), c.slot)
            << c.minor << " " << c.wide << " " << c.slotBytes;
    }
}

// ---- against the stand-in ----------------------------------------------------

constexpr const char* kGroupGuid = "3a2b0001-0000-0000-0000-0000000000aa";

// Adds a bare record to the model and returns it for the test to fill in. The reference is taken
// before the pointer is moved; the record itself stays where it is and belongs to the group from
// then on. Parents and children are not linked here: a test that needs them calls LinkRecords().
LdmRecord& AddRecord(LdmDgAccess& group, uint8_t kind, uint64_t rid, const std::string& name) {
    auto r = std::make_unique<LdmRecord>();
    r->kind = kind;
    r->version = 3;
    r->rid = rid;
    r->name = name;
    LdmRecord& made = *r;
    group.AddRecord(std::move(r));
    return made;
}

// A group "WinDg0" of two dynamic disks (Harddisk0 and 1, RIDs 0x21 and
// 0x22) with a third, basic disk (Harddisk2); the service holds the same.
class LdmWinWayTest : public ::testing::Test {
protected:
    // Builds the model and the service's view of it separately, with matching RIDs and names, so
    // that a reading back finds its counterparts and a test can make the two differ on purpose.
    void SetUp() override {
        group = computer.AddGroup(std::make_unique<LdmDgAccess>(&computer));
        group->groupName = "WinDg0";
        group->groupGuid = kGroupGuid;
        group->root = true;
        AddRecord(*group, kLdmRecordDiskGroup, 0x10, "WinDg0");
        for (unsigned number : {1u, 2u, 3u}) {
            engine.push_back(std::make_unique<Testing::EngineDisk>(number, nullptr));
            // The engine's number is one higher than the service's disk name: number 1 is
            // disks[0], RID 0x21, record "Disk1" and "Harddisk0".
            engine.back()->GetProperties().Put(Keys::kDiskNumber, number);
            LdmDisk* d = computer.AddDisk(std::make_unique<LdmDisk>(engine.back().get(), &computer));
            disks.push_back(d);
            // The third disk stays without a RID, a group or a record. The tests that add,
            // encapsulate or discover a disk start from this state.
            if (number == 3) {
                d->type = kLdmDiskBasic;
                continue;
            }
            d->type = kLdmDiskDynamic;
            d->rid = 0x20 + number;
            group->AddDisk(d);
            AddRecord(*group, kLdmRecordDisk, d->rid, "Disk" + std::to_string(number));
        }
        // Filled before it is installed, so that the code under test can't meet a half-filled
        // service.
        Serve(service);
        SetLdmWinService(&service);
        // The tests look for trace lines in the captured log, which needs tracing switched on.
        LdmTraceOn();
    }
    // The installed pointer refers to a member of the fixture and has to be withdrawn before that
    // member is destroyed.
    void TearDown() override { SetLdmWinService(nullptr); }

    // The service's side of the same scene.
    static void Serve(DmioStandin::Service& s) {
        // 0x77 is the id the service gives its root group. It has to turn up as rootGroupId after
        // the start-up and at offset 20 of the requests that name the group.
        s.SetGroup("WinDg0", kGroupGuid, 0x77);
        s.AddObject(kLdmWinDiskGroup, 0x10, "WinDg0", DmioStandin::GroupData(0x10, "WinDg0"));
        for (unsigned number : {1u, 2u, 3u}) {
            const std::string harddisk = "Harddisk" + std::to_string(number - 1);
            s.AddServiceDisk(harddisk);
            // Harddisk2 is known as a disk of the system but has no object in the group, which
            // matches its basic type in the model.
            if (number == 3) continue;
            const uint64_t rid = 0x20 + number;
            const std::string name = "Disk" + std::to_string(number);
            s.AddObject(kLdmWinDisk, rid, name, DmioStandin::DiskData(rid, name, harddisk));
        }
    }

    // Declared before the driver and so destroyed after it: the model's disks hold plain pointers
    // to these objects.
    std::vector<std::unique_ptr<Testing::EngineDisk>> engine;
    PSLdmDriver driver;
    // Initialised from `driver`, so it has to stay below it.
    LdmComputer& computer = driver.GetLdmComputer();
    LdmDgAccess* group = nullptr;
    // Plain pointers to disks that the model owns, in the order Harddisk0, 1, 2.
    std::vector<LdmDisk*> disks;
    DmioStandin::Service service;
};

TEST_F(LdmWinWayTest, StartUpRunsOnceAndLaterCallsReuseIt) {
    Testing::LogCapture log;
    ASSERT_TRUE(LdmWinInit().IsEmpty());
    for (const char* line : {"LdmWinInit: Create signleton", "LdmWinInit: Start DM service", "LdmWinInit: Load API interface",
                             "LdmWinInit: Create Configuration thread", "LdmWinInit: Wait for LDM config thread ready....",
                             "**** LDM ***: CONFIG STATUS = 4/3", "*** LDM ***: NO WORK",
                             "LdmWinApi::Request(): start, OPCODE=10", "LdmWinApi::Request(): success complete",
                             "LdmWinInit: Initialization complete"})
        EXPECT_TRUE(log.Contains(line)) << line;
    // The whole start-up sends one request, the rescan, and the 104 bytes below show that it is
    // the shorter start-up form.
    EXPECT_EQ(service.opcodes, std::vector<uint32_t>{kLdmWinRescanDisks});
    EXPECT_EQ(service.blocks.at(0).size(), 104u);
    // The id is picked up during the start-up; later operations send it as their group.
    EXPECT_EQ(LdmWinApi::Instance().rootGroupId, 0x77u);
    // Started once: one thread, one table, the patch put back.
    for (int call = 0; call < 2; ++call) ASSERT_TRUE(LdmWinInit().IsEmpty());
    EXPECT_EQ(service.threads, 1);
    EXPECT_EQ(service.tableLoads, 1);
    EXPECT_EQ(service.patches, 1);
    EXPECT_EQ(service.restores, 1);
    EXPECT_EQ(service.opcodes.size(), 1u);
}

// Lets one step fail at a time and checks that the start-up undoes what it had done, reports the
// same error and can be tried again.
TEST_F(LdmWinWayTest, StartUpStepsThatFailLeaveTheWayClosed) {
    struct Case {
        bool serviceRuns, libraryLoads, threadStarts;
        int restores;
    };
    // The expected number of restores shows how far each case gets. Without the service or the
    // library the import slot is not touched yet, so 0; when the thread fails to start the patch
    // is already in place and has to be put back, so 1.
    for (const Case& c : {Case{false, true, true, 0}, Case{true, false, true, 0}, Case{true, true, false, 1}}) {
        DmioStandin::Settings settings;
        settings.serviceRuns = c.serviceRuns;
        settings.libraryLoads = c.libraryLoads;
        settings.threadStarts = c.threadStarts;
        // Lives for one round only. The next round, or the working service after the loop, takes
        // its place before the start-up is called again.
        DmioStandin::Service failing(settings);
        SetLdmWinService(&failing);
        const Common::Error e = LdmWinInit();
        EXPECT_EQ(e.GetText(), Common::WideString(u"LDM API is not available."));
        EXPECT_EQ(failing.restores, c.restores);
        EXPECT_EQ(failing.threads, 0);
        // The operations refuse without a request.
        uint32_t id = 0;
        // 0x109054 says that the way is not open. A creation that the service itself refuses gives
        // 0x109055 instead, so the two causes can be told apart.
        EXPECT_EQ(group->WinCreateVolume(kLdmVolSimple, 100, 0, 0, {{0x21, 100}}, id).Code(), 0x109054u);
        EXPECT_TRUE(failing.opcodes.empty());
    }
    // A later start-up with a working service goes through.
    SetLdmWinService(&service);
    // An earlier failure must not be remembered as final: the same call now succeeds and starts
    // its thread.
    EXPECT_TRUE(LdmWinInit().IsEmpty());
    EXPECT_EQ(service.threads, 1);
}

// The types are checked directly because a data race might not show in a run. The repeated
// requests below then exercise the hand-over between threads.
TEST_F(LdmWinWayTest, FlagsSharedWithTheLibraryThreadsAreAtomic) {
    LdmWinApi& api = LdmWinApi::Instance();
    EXPECT_TRUE((std::is_same<decltype(api.configReady), std::atomic<uint8_t>>::value));
    EXPECT_TRUE((std::is_same<decltype(api.taskCompleted), std::atomic<uint8_t>>::value));
    EXPECT_TRUE((std::is_same<decltype(api.requestDone), std::atomic<uint8_t>>::value));
    EXPECT_TRUE((std::is_same<decltype(api.requestStatus), std::atomic<uint32_t>>::value));
    // The stand-in completes every request on a thread of its own.
    ASSERT_TRUE(LdmWinInit().IsEmpty());
    LdmRecord& volume = AddRecord(*group, kLdmRecordVolume, 0x30, "Volume1");
    // A failing status is chosen because it has to travel back from the service's thread: an old
    // or missed value would give success or another error.
    service.settings.statuses[kLdmWinReactivateDisk] = 5;
    // Each round has to reset the completion flags before it sends. A flag left set by the round
    // before could end the wait too early.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(group->WinReactivateDisk(*disks[0]).Code(), 0x10907Au);
    // The rescan of the start-up and the 20 reactivations.
    EXPECT_EQ(service.opcodes.size(), 21u);
    (void)volume;
}

// Follows a creation from the request through the completion and the reading back to the model,
// then removes the volume again.
TEST_F(LdmWinWayTest, CreatedVolumeIsReadBackWithItsPlexAndSubDisks) {
    ASSERT_TRUE(LdmWinInit().IsEmpty());
    uint32_t id = 0;
    Testing::LogCapture log;
    ASSERT_TRUE(group->WinCreateVolume(kLdmVolSpanned, 3000, 0, 0, {{0x21, 1000}, {0x22, 2000}}, id).IsEmpty());
    // Wraps the recorded bytes to use the Le32 and Le64 readers. The context offset and the result
    // stay empty because they aren't looked at.
    const LdmWinBlock sent{service.blocks.back(), 0, {}};
    EXPECT_EQ(service.opcodes.back(), uint32_t(kLdmWinCreateVolume));
    EXPECT_EQ(sent.Le64(20), 0x77u);   // the root group's id
    EXPECT_EQ(sent.Le32(72), 4u);      // simple or spanned
    EXPECT_EQ(sent.Le32(80), 2u);
    // The pairs start at 104 with 16 bytes each: the first disk's RID at 104, and the second
    // disk's 2000 sectors at 104 + 16 + 8 = 128.
    EXPECT_EQ(sent.Le64(104), 0x21u);
    EXPECT_EQ(sent.Le64(128), 2000u);
    // The service hands over a result for the creation, and it has to be given back exactly once.
    EXPECT_EQ(service.releasedResults, 1);
    LdmRecord* made = nullptr;
    // The id returned is the model's object id, not the service's RID, so the search goes by
    // objectId.
    for (const auto& r : group->records)
        if (r->objectId == id) made = r.get();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->kind, kLdmRecordVolume);
    EXPECT_EQ(made->volume.volSize, 3000u);
    // What was read from the service is not a pending change of the model.
    EXPECT_FALSE(made->changeMark);
    // The model works out the type itself. The request says 4 for simple and spanned alike, so the
    // two sub-disks read back have to make the difference.
    EXPECT_EQ(group->ClassifyVolume(*made), uint32_t(kLdmVolSpanned));
    ASSERT_EQ(made->children.size(), 1u);
    EXPECT_EQ(made->children[0]->children.size(), 2u);
    ASSERT_NE(computer.FindLdmVolume(made, group), nullptr);
    EXPECT_EQ(computer.FindLdmVolume(made, group)->size, 3000u);
    EXPECT_TRUE(log.Contains("LdmDgAccess::SynchronizeWinAndRawLdm(): Create record, rid = 4096, type=1"));
    EXPECT_TRUE(log.Contains("WE LOCK LDM CONFIG"));
    // The configuration lock taken for reading back is released as often as it is taken.
    EXPECT_EQ(service.locks, service.unlocks);

    // Deleting it takes it from the model and the service.
    const size_t before = computer.volumes.size();
    ASSERT_TRUE(group->WinDeleteVolume(*made).IsEmpty());
    EXPECT_EQ(computer.volumes.size(), before - 1);
    // Searches by kind, since `made` points to a record that the deletion has removed.
    for (const auto& r : group->records) EXPECT_NE(r->kind, kLdmRecordVolume);
}

TEST_F(LdmWinWayTest, CreationThatShowsNoNewVolumeFails) {
    ASSERT_TRUE(LdmWinInit().IsEmpty());
    // The service reports success but lists no new volume. Success of the request alone is not
    // enough: without a new volume there is no id to return.
    service.settings.createShowsNothing = true;
    uint32_t id = 0;
    const size_t records = group->records.size();
    const Common::Error e = group->WinCreateVolume(kLdmVolSimple, 1000, 0, 0, {{0x21, 1000}}, id);
    EXPECT_EQ(e.Code(), 0x109055u);
    EXPECT_EQ(e.GetText(), Common::WideString(u"Failed to create the volume."));
    // The caller's id keeps its old value when the creation fails.
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(group->records.size(), records);
    EXPECT_TRUE(computer.volumes.empty());
}

// Runs the operations against a service that refuses their opcode, one at a time, and checks the
// error, the last request sent and that the model is as before.
TEST_F(LdmWinWayTest, RefusedRequestsGiveTheirOperationsErrorsAndChangeNothing) {
    ASSERT_TRUE(LdmWinInit().IsEmpty());
    // The volume exists on both sides, in the model and in the service, so a reading back by an
    // earlier case would not drop it as unseen.
    LdmRecord& volume = AddRecord(*group, kLdmRecordVolume, 0x30, "Volume1");
    service.AddObject(kLdmWinVolume, 0x30, "Volume1", DmioStandin::VolumeData(0x30, "Volume1", 100, 1, 3));
    LdmRecord& plex = AddRecord(*group, kLdmRecordPlex, 0x31, "Volume1-01");
    plex.plex.parent = 0x30;
    plex.plex.layout = 2;
    LdmRecord& sub = AddRecord(*group, kLdmRecordSubdisk, 0x32, "Disk1-01");
    sub.subdisk.plexRid = 0x31;
    sub.subdisk.diskRid = 0x21;
    // Turns the RID references set above (sub-disk to plex, plex to volume) into children. The
    // check on volume.children below depends on it.
    group->LinkRecords();
    const std::string letter = "E:";
    struct Case {
        uint32_t opcode;
        // Run later inside the loop. The lambdas capture by reference, so the records and `letter`
        // have to outlive the table.
        std::function<Common::Error()> run;
        uint32_t code;
    };
    const std::vector<Case> cases = {
        {kLdmWinCreateVolume, [&] { uint32_t id = 0; return group->WinCreateVolume(kLdmVolMirrored, 100, 1, 0, {{0x21, 100}, {0x22, 100}}, id); }, 0x109055},
        {kLdmWinDeleteVolume, [&] { return group->WinDeleteVolume(volume); }, 0x109057},
        {kLdmWinGrowVolume, [&] { return group->WinGrowVolume(volume, 200, {{0x22, 100}}); }, 0x109059},
        {kLdmWinRemoveMirror, [&] { return group->WinRemoveMirror(volume, plex); }, 0x10905B},
        {kLdmWinAddMirror, [&] { return group->WinAddMirror(volume, {{0x22, 100}}); }, 0x10905F},
        {kLdmWinDriveLetter, [&] { return group->WinSetDriveLetter(volume, &letter); }, 0x109063},
        {kLdmWinReactivateDisk, [&] { return group->WinReactivateDisk(*disks[0]); }, 0x10907A},
        {kLdmWinAddDisk, [&] { return group->WinAddDiskToGroup(*disks[2], false); }, 0x109068},
        {kLdmWinBasicFirstStep, [&] { return group->WinConvertEmptyDiskToBasic(*disks[1]); }, 0x109072},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("opcode " + std::to_string(c.opcode));
        // Removes the refusal of the case before, so that the opcode under test is the one
        // refused.
        service.settings.statuses.clear();
        service.settings.statuses[c.opcode] = 1;
        const size_t records = group->records.size();
        EXPECT_EQ(c.run().Code(), c.code);
        // The refused request is also the last one. For the conversion to basic this means that
        // neither the rescan nor the second step follows a failed first step.
        EXPECT_EQ(service.opcodes.back(), c.opcode);
        EXPECT_EQ(group->records.size(), records);
        EXPECT_EQ(volume.children.size(), 1u);
    }
    // A column replaced by the disk that holds it needs no request; an
    // unknown column is refused.
    const size_t sent = service.opcodes.size();
    EXPECT_TRUE(group->WinReplaceRaid5Column(volume, 0, 0x21).IsEmpty());
    // The volume has one column, so column 3 doesn't exist. It is refused from the model alone, as
    // the unchanged number of requests shows.
    EXPECT_EQ(group->WinReplaceRaid5Column(volume, 3, 0x22).Code(), uint32_t(kErrLdmParameter));
    EXPECT_EQ(service.opcodes.size(), sent);
}

// Calls the reading back directly, without a request before it, on a service whose objects differ
// from the model in several ways at once.
TEST_F(LdmWinWayTest, ReadingBackKeepsOtherKindsDropsUnseenRecordsAndTakesNewDisks) {
    ASSERT_TRUE(LdmWinInit().IsEmpty());
    // The service's plex 0x40 meets a volume record of that RID; record 0x50
    // is not in the service; Harddisk2 shows as a disk of the group; an
    // element of kind 6 and one without data are passed over.
    LdmRecord& other = AddRecord(*group, kLdmRecordVolume, 0x40, "Volume7");
    // A marker: if the plex data were written into this volume record, the 77 would be at risk and
    // the kind would change.
    other.volume.volSize = 77;
    // RID 0x50 is the 80 in the "Remove record" line expected below.
    AddRecord(*group, kLdmRecordVolume, 0x50, "Gone");
    service.AddObject(kLdmWinPlex, 0x40, "Volume7-01", DmioStandin::PlexData(0x40, "Volume7-01", 0x30, 2, 1));
    service.AddObject(kLdmWinDisk, 0x23, "Disk3", DmioStandin::DiskData(0x23, "Disk3", "Harddisk2"));
    service.AddObject(6, 0x60, "Odd", DmioStandin::GroupData(0x60, "Odd"));
    // The element is listed but its data pointer is null. It must be skipped before its contents
    // are read.
    service.AddObject(kLdmWinVolume, 0x61, "NoData", {}).nullData = true;
    Testing::LogCapture log;
    group->SynchronizeWinAndRawLdm();
    EXPECT_EQ(other.kind, kLdmRecordVolume);
    EXPECT_EQ(other.volume.volSize, 77u);
    EXPECT_EQ(group->FindRecordByRid(0x50), nullptr);
    EXPECT_EQ(group->FindRecordByRid(0x60), nullptr);
    EXPECT_EQ(group->FindRecordByRid(0x61), nullptr);
    ASSERT_NE(group->FindRecordByRid(0x23), nullptr);
    // The basic disk is recognised by the name "Harddisk2" in the disk object and then takes on
    // the type, the RID and the group.
    EXPECT_EQ(disks[2]->type, uint32_t(kLdmDiskDynamic));
    EXPECT_EQ(disks[2]->rid, 0x23u);
    EXPECT_EQ(disks[2]->group, group);
    for (LdmDisk* d : disks) EXPECT_TRUE(d->inService);
    for (const char* line : {"LdmDgAccess::SynchronizeWinAndRawLdm(): Start records processing",
                             "LdmDgAccess::SynchronizeWinAndRawLdm(): Process element 'Volume7-01'",
                             "LdmDgAccess::SynchronizeWinAndRawLdm(): Remove record, rid = 80, type=1",
                             "LdmDgAccess::SynchronizeWinAndRawLdm(): Complete"})
        EXPECT_TRUE(log.Contains(line)) << line;

    // A group the service does not hold is left alone.
    group->groupName = "Elsewhere";
    // The group's GUID still equals the service's, so a different name alone is enough for the
    // group not to be found. Without a match nothing may be removed, or the model would lose all
    // its records.
    const size_t records = group->records.size();
    group->SynchronizeWinAndRawLdm();
    EXPECT_TRUE(log.Contains("LdmDgAccess::SynchronizeWinAndRawLdm(): Group 'Elsewhere' is not found in LDM"));
    EXPECT_EQ(group->records.size(), records);
}

// A global, because the clock is installed as a plain function pointer and can't carry state of
// its own.
uint64_t g_clock = 0;
// Each reading is one higher than the last, so two equal times in the requests prove that the
// clock was read once and the value kept.
uint64_t TickingClock() { return ++g_clock; }

TEST_F(LdmWinWayTest, ConversionToBasicStampsBothRequestsWithOneTime) {
    ASSERT_TRUE(LdmWinInit().IsEmpty());
    // Starts from a copy of the default calls and replaces just the clock, so the other system
    // calls work as usual.
    SysInfo::SystemCalls calls = SysInfo::DefaultSystemCalls();
    calls.systemTime = &TickingClock;
    SysInfo::SetSystemCalls(&calls);
    const Common::Error e = group->WinConvertEmptyDiskToBasic(*disks[1]);
    // Put back before the result is checked. An assertion that ends the test here would otherwise
    // leave a pointer to the local `calls` installed.
    SysInfo::SetSystemCalls(nullptr);
    ASSERT_TRUE(e.IsEmpty());
    const size_t n = service.opcodes.size();
    // Guards the `end() - 3` below. The rescan of the start-up comes before these three.
    ASSERT_GE(n, 3u);
    EXPECT_EQ(std::vector<uint32_t>(service.opcodes.end() - 3, service.opcodes.end()),
              (std::vector<uint32_t>{kLdmWinBasicFirstStep, kLdmWinRescanDisks, kLdmWinEmptyDiskToBasic}));
    const LdmWinBlock first{service.blocks[n - 3], 0, {}};
    const LdmWinBlock last{service.blocks[n - 1], 0, {}};
    // The first step names the disk by its RID, the last one by its name, "Harddisk1" at offset
    // 20. Both mean disks[1].
    EXPECT_EQ(first.Le64(28), 0x22u);
    EXPECT_NE(first.Le64(36), 0u);
    // The time is the first field of the context, which begins at 36 in the first block and at 52
    // in the last.
    EXPECT_EQ(first.Le64(36), last.Le64(52));        // T in both
    // Offset 24 of the last block's context takes the time of sending, which the ticking clock
    // makes later than T.
    EXPECT_GT(last.Le64(52 + 24), last.Le64(52));    // the current time after it
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&last.bytes[20])), "Harddisk1");
}

// Encapsulation asks first and acts second. The table shows which statuses stop it after the query
// and which error each step gives.
TEST_F(LdmWinWayTest, EncapsulationStatusesHaveTheirMeanings) {
    ASSERT_TRUE(LdmWinInit().IsEmpty());
    struct Case {
        uint32_t query, encapsulate;
        uint32_t code;   // 0: success
        size_t requests;
    };
    // The same status means different things by step: 237 from the query lets the work go on, but
    // from the encapsulation it is 0x100C0E. 227 and 3 from the query end after one request; 4
    // from the encapsulation comes after two.
    for (const Case& c : {Case{0, 0, 0, 2}, Case{237, 0, 0, 2}, Case{227, 0, 0x10901B, 1}, Case{3, 0, 0x10906A, 1},
                          Case{0, 237, 0x100C0E, 2}, Case{0, 4, 0x10906B, 2}}) {
        // Replaces the whole table of statuses, so nothing remains of the case before.
        service.settings.statuses = {{kLdmWinQueryEncapsulation, c.query}, {kLdmWinEncapsulate, c.encapsulate}};
        const size_t before = service.opcodes.size();
        EXPECT_EQ(computer.WinEncapsulateDisk(*disks[2]).Code(), c.code);
        EXPECT_EQ(service.opcodes.size() - before, c.requests);
    }
}

TEST_F(LdmWinWayTest, StartUpWithTheGroupsReactivatesOnlyStalledDisksWithoutRedundantVolumes) {
    // Disk 1 holds a sub-disk of a two-plex mirror, disk 2 only a simple
    // volume; the start-up reads them from the service.
    const uint64_t volumes[2] = {0x30, 0x33};
    // Three RIDs in a row make one volume: 0x30, 0x31 and 0x32 for the volume, plex and sub-disk
    // on disk 1, and 0x33 to 0x35 for those on disk 2.
    for (int i = 0; i < 2; ++i) {
        const uint64_t v = volumes[i];
        // The volume on disk 1 states two plexes, though one is added here, so its second child is
        // known from the volume's own count alone.
        service.AddObject(kLdmWinVolume, v, "Volume", DmioStandin::VolumeData(v, "Volume", 100, i == 0 ? 2 : 1, 3));
        service.AddObject(kLdmWinPlex, v + 1, "Plex", DmioStandin::PlexData(v + 1, "Plex", v, 2, 1));
        service.AddObject(kLdmWinSubdisk, v + 2, "Sub",
                          DmioStandin::SubdiskData(v + 2, "Sub", v + 1, disks[size_t(i)]->rid, 0, 0, 100));
    }
    // Both disks are stalled before the start-up, so the volumes alone decide which one is
    // reactivated.
    disks[0]->type = kLdmDiskStalled;
    disks[1]->type = kLdmDiskStalled;
    Testing::LogCapture log;
    // Takes the model as well as opening the way, because the groups have to be read back before
    // the redundancy of a disk can be judged.
    ASSERT_TRUE(LdmWinInitExt(computer).IsEmpty());
    EXPECT_TRUE(LdmIsRedundantDisk(*group, *disks[0]));
    EXPECT_FALSE(LdmIsRedundantDisk(*group, *disks[1]));
    EXPECT_TRUE(log.Contains("LdmWinInitExt: Redundant disk - skip reactivation"));
    EXPECT_TRUE(log.Contains("LdmWinInitExt: Stalled Disk Reactivation success"));
    EXPECT_EQ(disks[0]->type, uint32_t(kLdmDiskStalled));
    EXPECT_EQ(disks[1]->type, uint32_t(kLdmDiskDynamic));
    // Counts by opcode, as the start-up sends its rescan too, and checks through the RID at offset
    // 28 that the right disk was chosen.
    size_t reactivations = 0;
    for (size_t i = 0; i < service.opcodes.size(); ++i)
        if (service.opcodes[i] == kLdmWinReactivateDisk) {
            ++reactivations;
            const LdmWinBlock sent{service.blocks[i], 0, {}};
            EXPECT_EQ(sent.Le64(28), disks[1]->rid);
        }
    EXPECT_EQ(reactivations, 1u);
}

// Through the driver: with no disk service (natively there is none) a
// creation the dynamic-disk service would accept goes its way (5), and the
// drive hint becomes the volume's drive letter.
TEST_F(LdmWinWayTest, DriverCreationTakesTheServiceWayWithItsDriveLetter) {
    // A conversion with an emulated disk opens no Windows way.
    {
        PSDriverFactory factory(0, 0);
        // Marks the disk for this block alone. Left set, it could also keep the creation below
        // from going to the service.
        engine[0]->GetProperties().Put(Keys::kEmulated, true);
        Testing::LogCapture quiet;
        EXPECT_TRUE(driver.ConvertDisk(&factory, DiskMap{{engine[0]->GetId(), engine[0].get()}}, Layer(), VarContainer())
                        .IsEmpty());
        EXPECT_FALSE(quiet.Contains("Try INIT WINDOWS LDM: WIN WAY"));
        // No thread means that the start-up was not even attempted, which the missing log line
        // alone would not prove.
        EXPECT_EQ(service.threads, 0);
        engine[0]->GetProperties().Put(Keys::kEmulated, false);
    }
    VarContainer bag;
    bag.Put(Keys::kVolumeType, LdmVolType(kLdmVolSimple));
    bag.Put(Keys::kVolumeSize, uint64_t(1000));
    LdmOpRequest request;
    request.diskKey = disks[0]->GetDiskId();
    // Covers the volume size of 1000 with one stretch of the same length on one disk, which suits
    // a simple volume.
    request.count = 1000;
    bag.Put(Keys::kOpRequest, LdmOpRequests{request});
    bag.Put(Keys::kRealOperation, true);
    bag.Put(Keys::kDriveHint, std::string("F:"));
    SetLdmPlatformFlags(0x15);   // Windows XP Professional
    uint32_t made = 0;
    Testing::LogCapture log;
    const Common::Error e = driver.CreatePortion(bag, made);
    // The platform flags are global to the process. They go back to the system's before an
    // assertion can end the test.
    UseSystemLdmPlatformFlags();
    ASSERT_TRUE(e.IsEmpty()) << std::hex << e.GetCode();
    EXPECT_TRUE(log.Contains("Try INIT WINDOWS LDM: WIN WAY"));
    EXPECT_TRUE(log.Contains("CreatePortion(): Volume Luid = " + std::to_string(made)));
    ASSERT_GE(service.opcodes.size(), 3u);
    // The letter is set with a request of its own after the creation, since the volume must exist
    // before its RID can be named.
    EXPECT_EQ(std::vector<uint32_t>(service.opcodes.end() - 2, service.opcodes.end()),
              (std::vector<uint32_t>{kLdmWinCreateVolume, kLdmWinDriveLetter}));
    const LdmWinBlock letter{service.blocks.back(), 0, {}};
    // Two 16-bit characters read as one number: 'F' is 0x46 and ':' is 0x3A, together 0x003A0046.
    EXPECT_EQ(letter.Le32(36), uint32_t('F') | uint32_t(':') << 16);
    LdmRecord* volume = nullptr;
    for (const auto& r : group->records)
        if (r->objectId == made) volume = r.get();
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->volume.ntMountName, "F:");
    EXPECT_FALSE(driver.QueryFlag());   // the Windows ways stay open

    // Emptying the disk through the service: its three requests.
    PSDriverFactory factory(0, 0);
    VarContainer clear;
    clear.Put(Keys::kWindowsLdm, true);
    clear.Put(Keys::kInitWindowsLdm, true);
    ASSERT_TRUE(driver.ClearScheme(&factory, DiskMap{{engine[0]->GetId(), engine[0].get()}}, driver.GetPortions(), clear)
                    .IsEmpty());
    EXPECT_TRUE(log.Contains("INIT WINDOWS LDM"));
    ASSERT_GE(service.opcodes.size(), 3u);
    EXPECT_EQ(std::vector<uint32_t>(service.opcodes.end() - 3, service.opcodes.end()),
              (std::vector<uint32_t>{kLdmWinBasicFirstStep, kLdmWinRescanDisks, kLdmWinEmptyDiskToBasic}));
    // The first of the three requests carries the RID of the disk to be emptied at offset 28.
    EXPECT_EQ((LdmWinBlock{service.blocks[service.blocks.size() - 3], 0, {}}.Le64(28)), disks[0]->rid);

    // A real delete through the service: its refusal is the result and the
    // volume stays; then it goes.
    VarContainer remove;
    remove.Put(Keys::kPortionID, static_cast<unsigned long>(made));
    remove.Put(Keys::kRealOperation, true);
    remove.Put(Keys::kWindowsLdm, true);
    // Refuses the first attempt. The same bag is used again after the status is cleared, which
    // shows that a failed delete can simply be repeated.
    service.settings.statuses[kLdmWinDeleteVolume] = 2;
    EXPECT_EQ(driver.DeletePortion(remove).Code(), 0x109057u);
    EXPECT_EQ(service.opcodes.back(), uint32_t(kLdmWinDeleteVolume));
    EXPECT_NE(group->FindRecordByRid(volume->rid), nullptr);
    service.settings.statuses.clear();
    // Copied first, because the successful delete removes the record that `volume` points to.
    const uint64_t rid = volume->rid;
    ASSERT_TRUE(driver.DeletePortion(remove).IsEmpty());
    EXPECT_EQ(group->FindRecordByRid(rid), nullptr);
    EXPECT_EQ(computer.FindLdmVolume(volume, group), nullptr);
}

// The driver's conversion of a basic disk through the service: a new group
// by encapsulation, else the existing group's, encapsulating a disk that
// holds partitions and adding an empty one.
TEST_F(LdmWinWayTest, DriverConversionEncapsulatesOrAddsTheDisk) {
    ASSERT_TRUE(LdmWinInit().IsEmpty());
    struct Case {
        bool firstGroup;
        bool holdsPartitions;
        std::vector<uint32_t> opcodes;
    };
    const std::vector<Case> cases = {
        {true, false, {kLdmWinQueryEncapsulation, kLdmWinEncapsulate}},
        {false, true, {kLdmWinQueryEncapsulation, kLdmWinEncapsulate}},
        {false, false, {kLdmWinAddDisk}},
    };
    for (const Case& c : cases) {
        // Null asks for a new group. The conversion takes this pointer by reference and sets it,
        // which the last check of the loop relies on.
        LdmDgAccess* target = c.firstGroup ? nullptr : group;
        // The fixture's service keeps its list of requests over the cases, so each case compares
        // what was added after this point.
        const size_t before = service.opcodes.size();
        ASSERT_TRUE(LdmConvertDiskByWay(kLdmWayWindows, computer, target, *disks[2], c.holdsPartitions).IsEmpty());
        EXPECT_EQ(std::vector<uint32_t>(service.opcodes.begin() + long(before), service.opcodes.end()), c.opcodes);
        const LdmWinBlock sent{service.blocks.back(), 0, {}};
        // A new group is asked for with id 0, an existing one by the root group's id.
        EXPECT_EQ(sent.Le64(20), c.firstGroup ? 0u : 0x77u);
        EXPECT_EQ(target, group);   // the model's first group serves the following disks
    }
}

// The driver's whole conversion of the image at `path` through the service,
// the stand-in carrying the encapsulation out on the image by the raw way:
// the requests in order; the disks read again (as after the system's
// rescan) hold one group whose one volume starts at `start` for `sectors`.
void ConvertImageThroughService(DmioStandin::Service& service, const std::string& path, uint64_t& start,
                                uint64_t& sectors) {
    // Names the image that the service works on when it encapsulates "Harddisk0".
    service.settings.images = {path};
    {
        // The way is opened once a process; an earlier driver may have opened it.
        ASSERT_TRUE(LdmWinInit().IsEmpty());
        DmioStandin::ImageDriver image;
        // This driver lives in a block of its own, so it is gone before the image is opened again
        // and the second reading comes from the image, not from the first model.
        ASSERT_TRUE(image.Open(path).IsEmpty());
        const size_t before = service.opcodes.size();
        Testing::LogCapture log;
        const Common::Error e = image.Convert(false);
        ASSERT_TRUE(e.IsEmpty()) << std::hex << e.GetCode();
        EXPECT_TRUE(log.Contains("WinConvertDiskToDynamic: Encapsulate disk = 'Harddisk0'"));
        EXPECT_EQ(std::vector<uint32_t>(service.opcodes.begin() + long(before), service.opcodes.end()),
                  (std::vector<uint32_t>{kLdmWinQueryEncapsulation, kLdmWinEncapsulate}));
    }
    DmioStandin::ImageDriver again;
    ASSERT_TRUE(again.Open(path).IsEmpty());
    LdmComputer& model = again.Driver().GetLdmComputer();
    ASSERT_EQ(model.groups.size(), 1u);
    const LdmDgAccess& made = *model.groups.front();
    size_t volumes = 0;
    for (const auto& r : made.records) {
        // The kind is judged by its low four bits, so a volume record with higher bits set is
        // counted too.
        if ((r->kind & 0x0F) != kLdmRecordVolume) continue;
        ++volumes;
        ASSERT_EQ(r->children.size(), 1u);
        ASSERT_EQ(r->children[0]->children.size(), 1u);
        const LdmRecord& sub = *r->children[0]->children[0];
        const LdmDisk* disk = made.FindDiskByRid(sub.subdisk.diskRid);
        ASSERT_NE(disk, nullptr);
        // A sub-disk's start counts from the disk's public region. Adding the region's start gives
        // the sector on the whole disk, which the callers compare with the partition's 2048.
        start = disk->publicStart + sub.subdisk.start;
        sectors = sub.subdisk.size;
    }
    // An assertion that fails in this helper ends the helper, not the calling test. The callers
    // start both results at 0, so their own checks fail as well.
    EXPECT_EQ(volumes, 1u);
}

#ifndef _WIN32
// A basic disk with a FAT partition becomes a group ldmtool reads, whose
// volume holds the partition's bytes at the partition's place.
TEST_F(LdmWinWayTest, DriverConvertsAnImageThroughTheServiceKeepingThePartition) {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char folder[] = "/tmp/ldm_win_convert_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    // Removes the folder in its destructor, so this happens also when an assertion leaves the test
    // early.
    struct Removed {
        std::string dir;
        ~Removed() { EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0); }
    } removed{dir};
    // Runs a command inside the folder. The steps are joined with &&, so 0 means that each of them
    // succeeded.
    const auto shell = [&dir](const std::string& command) { return std::system(("cd " + dir + " && " + command).c_str()); };
    // The FAT volume is made as a file of its own and copied into the partition, which leaves
    // part.img as the reference for the final comparison. The sizes agree: 10240 KiB are 20480
    // sectors of 512 bytes, written from sector 2048 on.
    ASSERT_EQ(shell("truncate -s 64M a.img && echo 'start=2048, size=20480, type=c' | sfdisk -q a.img >/dev/null"
                    " && mkfs.fat -C -n FIRST part.img 10240 >/dev/null"
                    " && dd if=part.img of=a.img bs=512 seek=2048 conv=notrunc status=none"),
              0);
    uint64_t start = 0, sectors = 0;
    ConvertImageThroughService(service, dir + "/a.img", start, sectors);
    EXPECT_EQ(start, 2048u);
    // Ends the test on a wrong size, as the copy below takes its length from this value.
    ASSERT_EQ(sectors, 20480u);
    // ldmtool reads one group with one simple volume of the partition's size.
    EXPECT_EQ(shell("ldmtool -d a.img scan 2>/dev/null > scan.json && G=$(python3 -c 'import json; g = json.load(open(\"scan.json\"));"
                    " assert len(g) == 1; print(g[0])') && ldmtool -d a.img show volume $G Volume1 2>/dev/null > volume.json"
                    " && python3 -c 'import json; v = json.load(open(\"volume.json\"));"
                    " assert v[\"type\"] == \"simple\" and v[\"size\"] == 20480, v'"),
              0);
    // Cuts the volume out at the place the model reports and compares it byte for byte with the
    // partition made at the start.
    EXPECT_EQ(shell("dd if=a.img of=got.img bs=512 skip=" + std::to_string(start) + " count=" + std::to_string(sectors) +
                    " status=none && cmp -s got.img part.img && fsck.fat -n got.img >/dev/null"),
              0);
}
#else
// The same conversion under Wine on the image ldm_win_image_wine makes (in
// WZT_LDM_IMAGE: a FAT partition at 2048 of 20480 sectors); the script
// judges the image with ldmtool and fsck.fat afterwards.
using LdmWinImage = LdmWinWayTest;

TEST_F(LdmWinImage, DriverConvertsTheImageThroughTheService) {
    const char* path = std::getenv("WZT_LDM_IMAGE");
    // Has to end the test: a null pointer can't be turned into the path string below.
    ASSERT_NE(path, nullptr) << "WZT_LDM_IMAGE names no image";
    uint64_t start = 0, sectors = 0;
    ConvertImageThroughService(service, path, start, sectors);
    EXPECT_EQ(start, 2048u);
    EXPECT_EQ(sectors, 20480u);
}
#endif

#ifdef _WIN32
// The live start-up through the stand-in library "dmconfig.dll" beside the
// program (run by ldm_win_library_wine): the "dmio" service is answered as
// running, the library's table is taken and called through, its import
// slot holds the hook while the configuration thread starts and the kept
// address afterwards, and a volume is made through it.
namespace live {
// Knows one service name and gives null for others. The handle is an invented number that the
// system would not recognise, so the query and the close have to be replaced together with this
// function.
SC_HANDLE WINAPI OpenDmio(SC_HANDLE, LPCSTR name, DWORD) {
    return std::strcmp(name, "dmio") == 0 ? reinterpret_cast<SC_HANDLE>(0x4D10) : nullptr;
}
// Clears the structure first, so that just the state is set and the remaining fields don't hold
// stack contents.
BOOL WINAPI QueryRunning(SC_HANDLE, SERVICE_STATUS* status) {
    *status = SERVICE_STATUS{};
    status->dwCurrentState = SERVICE_RUNNING;
    return TRUE;
}
BOOL WINAPI CloseAny(SC_HANDLE) { return TRUE; }
}  // namespace live

using LdmWinLibrary = LdmWinWayTest;

TEST_F(LdmWinLibrary, StartUpAndACreationGoThroughTheLoadedLibrary) {
    // Loaded here first to reach its service object. A later load by the same name in this process
    // gives the same module, so the start-up works with the service filled below.
    const HMODULE library = LoadLibraryA("dmconfig.dll");
    ASSERT_NE(library, nullptr) << "dmconfig.dll is not beside the program";
    const auto standin = reinterpret_cast<DmioStandin::Service*(LDM_WIN_CALL*)()>(reinterpret_cast<void*>(GetProcAddress(library, "dmio_standin")));
    ASSERT_NE(standin, nullptr);
    // This service lives inside the library. The fixture's own `service` plays no part from here
    // on.
    DmioStandin::Service& served = *standin();
    Serve(served);
    Testing::FunctionPatch open(L"advapi32.dll", "OpenServiceA", reinterpret_cast<const void*>(&live::OpenDmio));
    Testing::FunctionPatch query(L"advapi32.dll", "QueryServiceStatus", reinterpret_cast<const void*>(&live::QueryRunning));
    Testing::FunctionPatch close(L"advapi32.dll", "CloseServiceHandle", reinterpret_cast<const void*>(&live::CloseAny));
    // All three have to be in place before the start-up, or it would ask the real service manager
    // for "dmio".
    ASSERT_TRUE(open.Active() && query.Active() && close.Active());

    SetLdmWinService(nullptr);   // the live service
    Testing::LogCapture log;
    ASSERT_TRUE(LdmWinInit().IsEmpty());
    for (const char* line : {"LdmWinInit: Load API interface", "**** LDM ***: CONFIG STATUS = 4/3", "*** LDM ***: NO WORK",
                             "**** LDM ****: Task completion 10:0:0:0", "**** LDM ****: Request callback status = 0",
                             "LdmWinInit: Initialization complete"})
        EXPECT_TRUE(log.Contains(line)) << line;
    EXPECT_EQ(served.tableLoads, 1);
    EXPECT_EQ(served.threads, 1);
    EXPECT_EQ(served.opcodes, std::vector<uint32_t>{kLdmWinRescanDisks});
    EXPECT_EQ(served.blocks.at(0).size(), 104u);
    EXPECT_EQ(LdmWinApi::Instance().rootGroupId, 0x77u);
    // The hook stood in the library's import slot while its thread started; the kept address is back.
    ASSERT_NE(served.slotAtTable, 0u);
    // The two values were recorded by the library itself, at the taking of its table and at the
    // start of its thread; they differ because the hook was put in between.
    EXPECT_NE(served.slotAtThread, served.slotAtTable);
    const auto* base = reinterpret_cast<const uint8_t*>(library);
    // The pointer size selects the form that this build can load: 4-byte slots in a 32-bit
    // program, 8-byte slots in a 64-bit one.
    const std::optional<uint32_t> slot = LdmFindImportSlot(LdmLoadedImage(base), sizeof(void*));
    ASSERT_TRUE(slot.has_value());
    LdmWinWord now = 0;
    // Reads the slot as it stands in memory now, after the start-up has finished.
    std::memcpy(&now, base + *slot, sizeof now);
    EXPECT_EQ(now, served.slotAtTable);

    // A spanned volume over both disks: the request, its completion and the reading back.
    uint32_t id = 0;
    ASSERT_TRUE(group->WinCreateVolume(kLdmVolSpanned, 3000, 0, 0, {{0x21, 1000}, {0x22, 2000}}, id).IsEmpty());
    EXPECT_EQ(served.opcodes.back(), uint32_t(kLdmWinCreateVolume));
    const LdmWinBlock sent{served.blocks.back(), 0, {}};
    EXPECT_EQ(sent.Le64(20), 0x77u);
    EXPECT_EQ(sent.Le32(72), 4u);
    // The second pair starts 16 bytes after the first, at 104 + 16 = 120.
    EXPECT_EQ(sent.Le64(120), 0x22u);
    EXPECT_EQ(served.releasedResults, 1);
    EXPECT_GE(served.locks, 1);
    EXPECT_EQ(served.locks, served.unlocks);
    const LdmRecord* volume = nullptr;
    size_t plexes = 0, subdisks = 0;
    for (const auto& r : group->records) {
        if (r->objectId == id) volume = r.get();
        // A comparison gives 0 or 1, so the sums count the records of each kind.
        plexes += r->kind == kLdmRecordPlex;
        subdisks += r->kind == kLdmRecordSubdisk;
    }
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->kind, kLdmRecordVolume);
    EXPECT_EQ(volume->volume.volSize, 3000u);
    EXPECT_EQ(plexes, 1u);
    EXPECT_EQ(subdisks, 2u);
}
#endif

// Uses the real system calls with nothing installed in their place. The error text is the same
// whichever step fails, so the log has to tell the reason.
TEST(LdmWinLive, WithoutTheServiceTheStartUpFailsAndSaysWhy) {
    SetLdmWinService(nullptr);
    LdmTraceOn();
    Testing::LogCapture log;
    const Common::Error e = LdmWinInit();
    EXPECT_EQ(e.GetText(), Common::WideString(u"LDM API is not available."));
#ifdef _WIN32
    // Wine has a service manager but no "dmio".
    EXPECT_TRUE(log.Contains("WIN_LDM_INIT: LoadDmService(): Can't open DMIO service"));
    // With the service running but no library to load, the next step says so.
    {
        Testing::FunctionPatch open(L"advapi32.dll", "OpenServiceA", reinterpret_cast<const void*>(&live::OpenDmio));
        Testing::FunctionPatch query(L"advapi32.dll", "QueryServiceStatus",
                                     reinterpret_cast<const void*>(&live::QueryRunning));
        Testing::FunctionPatch close(L"advapi32.dll", "CloseServiceHandle", reinterpret_cast<const void*>(&live::CloseAny));
        // A library that is already loaded would be found and the expected failure would not
        // occur. The library test loads it and does not free it, so the two can't share a process
        // in that order.
        ASSERT_EQ(GetModuleHandleA("dmconfig.dll"), nullptr);
        // The second call has to try again after the first failure; with the service now answered
        // as running, it gets one step further.
        EXPECT_EQ(LdmWinInit().GetText(), Common::WideString(u"LDM API is not available."));
        EXPECT_TRUE(log.Contains("WIN_LDM_INIT: LoadApiInterface(): Can't load DMCONFIG.DLL"));
    }
#else
    EXPECT_TRUE(log.Contains("WIN_LDM_INIT: LoadDmService(): Can't open service manager"));
#endif
}

}  // namespace
}  // namespace Fdisk
