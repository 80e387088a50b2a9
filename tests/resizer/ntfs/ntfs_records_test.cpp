// The NTFS record toolkit over hand-made records and run lists: size codes,
// update sequences, attribute-header and record checks, the run-list
// decoder, encoder, stored list and counting decoder, names and
// compression units, the record transfer through a fragmented list, and a
// record rewritten for clusters of half the size.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/support.h"

using namespace resizer;
using namespace resizer::ntfs;
using resizer_test::Text;

namespace ntfs_records_tests {

// Runs f and gives back the text of the Common::Error it throws, or an empty string when f returns
// normally. That lets a case table write "" for input that must be accepted and compare both
// outcomes with one EXPECT_EQ. An exception of another type is not caught here and fails the test.
template <typename F>
std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const Common::Error& error) {
        return Text(error);
    }
    return "";
}

// The three Put helpers overwrite little-endian values at a byte offset. They never grow the
// vector, so the offset plus the width has to lie inside it already.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { StoreAt(b.data() + at, Le16::From(v)); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { StoreAt(b.data() + at, Le32::From(v)); }
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { StoreAt(b.data() + at, Le64::From(v)); }

// A processor of 512-byte sectors, 1024-byte records and `clusters` clusters.
struct Toy {
    // Sets the geometry fields directly and attaches no disk, so a Toy serves checks and
    // conversions in memory. By default a cluster is 8 sectors of 512 bytes, 4096 in all, and a
    // record is two sectors. With 64 records, 63 is the highest valid record number, which the
    // attribute-list cases rely on.
    explicit Toy(uint32_t clusters = 1000, uint32_t perCluster = 8) {
        p.sectorSize = 512;
        p.sectorsPerBlock = perCluster;
        p.recordSectors = 2;
        p.blockCount = clusters;
        p.recordCount = 64;
    }
    NTFSProcessor p;
};

// A 1024-byte record in use, unpatched, with the attributes given (each
// already a multiple of 8 long) and the end marker.
std::vector<uint8_t> MakeRecord(const std::vector<std::vector<uint8_t>>& attributes, uint16_t flags = 1,
                                uint16_t sequence = 7) {
    std::vector<uint8_t> r(1024, 0);
    Put32(r, 0, kRecordMagic);
    // The update sequence array starts at 0x30 and has three words: the number itself and one
    // saved word for each of the two 512-byte strides. It ends at 0x36, so the first attribute
    // goes to the next multiple of 8, 0x38.
    Put16(r, 4, 0x30);
    Put16(r, 6, 3);
    Put16(r, 0x10, sequence);
    Put16(r, 0x14, 0x38);
    Put16(r, 0x16, flags);
    Put32(r, 0x1C, 1024);
    Put16(r, 0x30, 0x1234);   // the update sequence number
    size_t at = 0x38;
    for (const auto& a : attributes) {
        // The copy has no bounds check. The attributes, the 0x38 bytes before them and the 8 bytes
        // for the end marker must together fit into 1024 bytes.
        std::memcpy(r.data() + at, a.data(), a.size());
        at += a.size();
    }
    Put32(r, at, kAttrEnd);
    // The bytes in use count 8 bytes for the end marker, though only its 4-byte type is written. A
    // record without attributes therefore has 0x38 + 8 = 0x40 bytes in use.
    Put32(r, 0x18, uint32_t(at + 8));
    return r;
}

// The record as the disk holds it: strides ending in the sequence number.
std::vector<uint8_t> Patched(std::vector<uint8_t> r) {
    // PatchRecord works in place, and r is a copy, so the caller keeps its unpatched record and
    // can patch it again for another case.
    PatchRecord(r.data());
    return r;
}

// Builds a resident attribute: a header of 0x18 bytes, the optional name, then the value. An empty
// name leaves the value directly at 0x18.
std::vector<uint8_t> Resident(uint32_t type, const std::vector<uint8_t>& value, const std::u16string& name = u"") {
    // The value starts at the next multiple of 8 after the name. For "$I30" that is 0x18 + 8 =
    // 0x20; for the 15 characters of "Zone.Identifier" it is 0x18 + 30 = 0x36, rounded up to 0x38.
    const uint32_t nameOffset = 0x18, valueOffset = uint32_t((0x18 + 2 * name.size() + 7) & ~size_t(7));
    // The whole length is rounded up to 8 as well, which MakeRecord needs to place the next
    // attribute. A 3-byte value at 0x38 ends at 0x3B and gives an attribute of 0x40 bytes.
    std::vector<uint8_t> a((valueOffset + value.size() + 7) & ~size_t(7), 0);
    Put32(a, 0, type);
    Put32(a, 4, uint32_t(a.size()));
    a[9] = uint8_t(name.size());
    Put16(a, 0xA, uint16_t(nameOffset));
    Put32(a, 0x10, uint32_t(value.size()));
    Put16(a, 0x14, uint16_t(valueOffset));
    for (size_t i = 0; i < name.size(); ++i) Put16(a, nameOffset + 2 * i, name[i]);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes. The empty attribute list in ListChecks comes through here.
    if (!value.empty()) std::memcpy(a.data() + valueOffset, value.data(), value.size());
    return a;
}

// Builds a non-resident attribute without a name around encoded run pairs. The pairs must bring
// their own terminating zero byte. The size fields stay zero, so a test that depends on them
// writes them itself at 0x28, 0x30, 0x38 and 0x40.
std::vector<uint8_t> NonResident(uint32_t type, const std::vector<uint8_t>& pairs, uint64_t lowest = 0,
                                 uint64_t highest = 0, uint16_t flags = 0, uint8_t unit = 0) {
    // The field for the compressed size at 0x40 exists only in the extent that starts at VCN 0, so
    // only that one gets the longer header. A compressed extent from VCN 10 has its pairs at 0x40
    // like a plain one.
    const uint32_t header = (flags & kAttrSizedFlags) && lowest == 0 ? 0x48 : 0x40;
    std::vector<uint8_t> a((header + pairs.size() + 7) & ~size_t(7), 0);
    Put32(a, 0, type);
    Put32(a, 4, uint32_t(a.size()));
    a[8] = 1;
    Put16(a, 0xC, flags);
    Put64(a, 0x10, lowest);
    Put64(a, 0x18, highest);
    Put16(a, 0x20, uint16_t(header));
    a[0x22] = unit;
    std::memcpy(a.data() + header, pairs.data(), pairs.size());
    return a;
}

TEST(NtfsSizeCodes, DecodeAndEncode) {
    // A value of 0 in sectors marks a code that must be refused. A negative code is a power of two
    // in bytes: 0xF6 is -10, so 1024 bytes or two sectors of 512. A positive code counts clusters:
    // 0x01 at 8 sectors per cluster is 8 sectors.
    struct Case {
        uint8_t code;
        uint32_t perCluster, sectorSize, sectors;
    } cases[] = {
        {0xF6, 8, 512, 2},      // -10: 1024 bytes
        {0xF6, 1, 4096, 0},     // 1024 bytes of 4096-byte sectors: none
        {0xE0, 8, 512, 0},      // -32
        {0x00, 8, 512, 0},
        {0x01, 8, 512, 8},
        {0x03, 8, 512, 0},      // 24 sectors: not a power of two
        {0x02, 128, 512, 0},    // 256 sectors
        {0xF4, 2, 4096, 1},     // 4096 bytes
    };
    for (const Case& c : cases) {
        uint32_t got = 0;
        const std::string error = ErrorOf([&] { got = DecodeSizeCode(c.code, c.perCluster, c.sectorSize); });
        EXPECT_EQ(error, c.sectors ? "" : "Invalid format") << int(c.code);
        if (c.sectors) {
            EXPECT_EQ(got, c.sectors) << int(c.code);
            // The round trip compares sectors and not code bytes, because one size can have two
            // codes: 8 sectors of 512 bytes are one cluster (0x01) and also 2 to the power of 12
            // bytes (0xF4).
            EXPECT_EQ(DecodeSizeCode(EncodeSizeCode(got, c.perCluster, c.sectorSize), c.perCluster, c.sectorSize),
                      got);
        }
    }
    // Two sectors are less than a cluster of eight, so the size has to be written as a power of
    // two: 1024 bytes, -10, 0xF6. Sixteen sectors are two whole clusters and are written as 2.
    EXPECT_EQ(EncodeSizeCode(2, 8, 512), 0xF6);
    EXPECT_EQ(EncodeSizeCode(16, 8, 512), 2);
}

TEST(NtfsUpdateSequence, UnpatchChecksEveryStrideAndTheArray) {
    const std::vector<uint8_t> plain = MakeRecord({});
    struct Case {
        const char* name;
        // The change is made to the record after patching, so it stands for damage on disk. The
        // lambdas capture nothing, which is what lets them convert to this plain function pointer.
        void (*spoil)(std::vector<uint8_t>&);
        bool ok;
    } cases[] = {
        {"intact", [](std::vector<uint8_t>&) {}, true},
        {"second stride", [](std::vector<uint8_t>& r) { r[1022] ^= 1; }, false},
        {"count", [](std::vector<uint8_t>& r) { Put16(r, 6, 2); }, false},
        {"offset below the minimum", [](std::vector<uint8_t>& r) { Put16(r, 4, 0x28); }, false},
        {"array past the first stride", [](std::vector<uint8_t>& r) { Put16(r, 4, 0x1FA); }, false},
        {"last fitting offset", [](std::vector<uint8_t>& r) {
             // The three words move to 0x1F8 and end at 0x1FE, just before the last word of the
             // first stride. One word further, at 0x1FA, the array would reach 0x200 and cover the
             // word that patching replaces, as in the case before.
             std::memmove(r.data() + 0x1F8, r.data() + 0x30, 6);
             Put16(r, 4, 0x1F8);
         }, true},
        {"zero number", [](std::vector<uint8_t>& r) {
             // The number and both stride ends are set to the same value, so they still agree with
             // each other. What is left to refuse is the value zero itself.
             Put16(r, 0x30, 0);
             Put16(r, 510, 0);
             Put16(r, 1022, 0);
         }, false},
    };
    for (const Case& c : cases) {
        // Each case starts from a freshly patched copy, because both the damage and UnpatchRecord
        // work on the bytes in place.
        std::vector<uint8_t> r = Patched(plain);
        c.spoil(r);
        EXPECT_EQ(UnpatchRecord(r.data(), 0x2A, 1024), c.ok) << c.name;
    }
    // 0xFFFF is followed by 1, never 0, and the saved words come back.
    std::vector<uint8_t> r = plain;
    // Byte 510 begins the last word of the first stride, which patching overwrites with the
    // number. A recognisable value there shows that the word was saved in the array and put back
    // by unpatching.
    r[510] = 0xAB;
    Put16(r, 0x30, 0xFFFF);
    PatchRecord(r.data());
    EXPECT_EQ(r[510] | r[511] << 8, 1);
    EXPECT_EQ(r[0x30] | r[0x31] << 8, 1);
    ASSERT_TRUE(UnpatchRecord(r.data(), 0x2A, 1024));
    EXPECT_EQ(r[510], 0xAB);
}

TEST(NtfsFileRecord, LoadChecks) {
    Toy toy;
    // The pair 0x11, 0x04, 0x20 is one run of four clusters at LCN 0x20, which agrees with VCNs 0
    // to 3. The cases below that reuse this attribute each break one thing about it or about its
    // place.
    const std::vector<uint8_t> data = NonResident(kAttrData, {0x11, 0x04, 0x20, 0}, 0, 3);
    struct Case {
        const char* name;
        std::vector<uint8_t> record;   // unpatched
        // When false, the record is loaded without its strides being patched. The words at 510 and
        // 1022 are then zero while the array says 0x1234, so the update sequence does not match.
        bool patch;
        std::string error;
        bool noMagic;
    };
    std::vector<Case> cases;
    cases.push_back({"good", MakeRecord({Resident(0x10, std::vector<uint8_t>(48)), data}), true, "", false});
    {
        std::vector<uint8_t> r = MakeRecord({});
        Put32(r, 0, 0x44414142);
        cases.push_back({"signature", r, true, "File record corrupted", true});
    }
    {
        std::vector<uint8_t> r = MakeRecord({});
        Put32(r, 0x1C, 4096);
        cases.push_back({"bytes allocated", r, true, "File record corrupted", false});
    }
    // This case and the next carry the same damage and differ in the in-use flag alone. A record
    // in use raises the general error, while a free one raises NoFileRecordMagic, so a caller can
    // tell a slot without a record from a damaged file.
    cases.push_back({"bad sequence in use", MakeRecord({}), false, "File record corrupted", false});
    cases.push_back({"bad sequence free", MakeRecord({}, 0), false, "File record corrupted", true});
    {
        // End marker 8 bytes before the bytes-in-use mark: accepted; 12: corrupt.
        std::vector<uint8_t> r = MakeRecord({});
        // The end marker sits at 0x38. A mark of 0x40 leaves exactly the 8 bytes it is counted
        // with, and 0x44 leaves 12, so the chain no longer ends where the header says.
        Put32(r, 0x18, 0x38 + 8);
        cases.push_back({"end marker in the last 8 bytes", r, true, "", false});
        Put32(r, 0x18, 0x38 + 12);
        cases.push_back({"end marker 12 bytes before", r, true, "File record corrupted", false});
    }
    // Attributes have to stand in ascending order of type, and here type 0x80 comes before 0x30.
    cases.push_back({"types out of order", MakeRecord({data, Resident(0x30, std::vector<uint8_t>(70))}), true,
                     "File record corrupted", false});
    {
        std::vector<uint8_t> bad = data;
        Put64(bad, 0x10, 5);   // lowest above highest
        cases.push_back({"vcn range", MakeRecord({bad}), true, "File record corrupted", false});
    }
    {
        std::vector<uint8_t> bad = Resident(0x80, std::vector<uint8_t>(8));
        // The attribute is 0x20 bytes long with its 8-byte value at 0x18, so a value length of 9
        // ends one byte behind it.
        Put32(bad, 0x10, 9);   // value runs past the attribute
        cases.push_back({"resident value", MakeRecord({bad}), true, "File record corrupted", false});
    }
    {
        std::vector<uint8_t> bad = Resident(0x80, std::vector<uint8_t>(8));
        Put32(bad, 4, 0);   // a zero length would never advance
        cases.push_back({"zero length", MakeRecord({bad}), true, "File record corrupted", false});
    }
    {
        std::vector<uint8_t> bad = NonResident(kAttrData, {0}, 0, 0, 1);
        // Flag 1 and a lowest VCN of 0 give this attribute the longer header, so the compressed
        // size is at 0x40. The allocated size at 0x28 was left at 0, which makes 1 already too
        // much.
        Put64(bad, 0x40, 1);   // compressed size above the allocated size (0)
        cases.push_back({"compressed size", MakeRecord({bad}), true, "File record corrupted", false});
    }
    for (const Case& c : cases) {
        FileRecord record(&toy.p, false);
        const std::vector<uint8_t> bytes = c.patch ? Patched(c.record) : c.record;
        // ErrorOf returns a text but not the type that was thrown. The handlers are written out
        // here so that NoFileRecordMagic can be told from other errors with the same text.
        bool noMagic = false;
        std::string error;
        try {
            record.Load(20, bytes.data());
        } catch (const NTFSProcessor::NoFileRecordMagic& e) {
            noMagic = true;
            error = Text(e);
        } catch (const Common::Error& e) {
            error = Text(e);
        }
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(noMagic, c.noMagic) << c.name;
        // A load that throws must leave the record marked as not loaded, and one that succeeds
        // must mark it loaded.
        EXPECT_EQ(record.Loaded(), c.error.empty()) << c.name;
    }
}

TEST(NtfsFileRecord, FindsAttributesByTypeVcnAndName) {
    Toy toy;
    std::vector<uint8_t> bytes = Patched(MakeRecord({Resident(0x30, std::vector<uint8_t>(70)),
                                                     NonResident(kAttrData, {0x11, 0x02, 0x20, 0}, 0, 1),
                                                     NonResident(kAttrData, {0x11, 0x02, 0x30, 0}, 2, 3),
                                                     Resident(kAttrData, {1, 2, 3}, u"Zone.Identifier")}));
    // The second argument lets the record grow past its size on disk while it is worked on. The
    // record named fixed below is made without it and refuses such growth at once.
    FileRecord record(&toy.p, true);
    record.Load(20, bytes.data());
    // The VCN has to be the first one of an extent, not just lie inside it. The unnamed extents
    // begin at 0 and 2, so 2 is found, while 1, which the first extent covers, gives null.
    EXPECT_EQ(LowestVcn(record.FindAttr(kAttrData, 2, nullptr, 0)), 2u);
    EXPECT_EQ(record.FindAttr(kAttrData, 1, nullptr, 0), nullptr);
    // Names match without regard to ASCII letter case but over their whole length, so 14 of the 15
    // characters find nothing.
    EXPECT_NE(record.FindAttr(kAttrData, 0, u"zone.IDENTIFIER", 15), nullptr);
    EXPECT_EQ(record.FindAttr(kAttrData, 0, u"Zone.Identifie", 14), nullptr);
    EXPECT_EQ(record.FindAttr(kAttrBitmap, 0, nullptr, 0), nullptr);
    EXPECT_EQ(ErrorOf([&] { record.FindAttr(kAttrEnd, 0, nullptr, 0); }),
              "Internal error: invalid attribute type in FileRecord::FindAttr");
    // Growing an attribute moves what follows and keeps the chain whole.
    uint8_t* name = record.FindAttr(0x30, 0, nullptr, 0);
    // The attribute is used through the returned pointer from here on, and the others are looked
    // up again, since a resize moves what lies behind it.
    name = record.ResizeAttr(name, 0x200, false);
    EXPECT_EQ(AttrLength(name), 0x200u);
    EXPECT_NE(record.FindAttr(kAttrData, 0, u"Zone.Identifier", 15), nullptr);
    EXPECT_EQ(LowestVcn(record.FindAttr(kAttrData, 2, nullptr, 0)), 2u);
    // Past the record size it may be worked on but not saved.
    name = record.ResizeAttr(name, 0x500, false);
    // An attribute of 0x500 bytes alone is larger than the 1024-byte record. The growth itself is
    // accepted, and the refusal comes when the record is to be written out.
    EXPECT_EQ(ErrorOf([&] { record.Save(bytes.data()); }), "Internal error: attempt to save expanded record");
    FileRecord fixed(&toy.p, false);
    fixed.Load(20, Patched(MakeRecord({Resident(0x30, std::vector<uint8_t>(70))})).data());
    EXPECT_EQ(ErrorOf([&] { fixed.ResizeAttr(fixed.FindAttr(0x30, 0, nullptr, 0), 0x400, false); }),
              "Resize impossible");
}

// A length of 0 removes an attribute: the next one takes its place whole
// and the bytes in use shrink by its length.
TEST(NtfsFileRecord, ResizingToZeroRemovesTheAttribute) {
    Toy toy;
    std::vector<uint8_t> bytes = Patched(MakeRecord({NonResident(kAttrData, {0x11, 0x02, 0x20, 0}, 0, 1),
                                                     NonResident(kAttrData, {0x11, 0x02, 0x30, 0}, 2, 3),
                                                     Resident(kAttrData, {1, 2, 3}, u"Zone.Identifier")}));
    FileRecord record(&toy.p, false);
    record.Load(20, bytes.data());
    const uint32_t inUse = HeaderAt<RecordHeader>(record.Data()).bytesInUse;
    uint8_t* first = record.FindAttr(kAttrData, 0, nullptr, 0);
    // The length has to be read before the resize. Afterwards the same address holds the header of
    // the attribute that moved up.
    const uint32_t length = AttrLength(first);
    uint8_t* next = record.ResizeAttr(first, 0, false);
    EXPECT_EQ(next, first);
    EXPECT_EQ(LowestVcn(next), 2u);
    EXPECT_EQ(HeaderAt<RecordHeader>(record.Data()).bytesInUse, inUse - length);
    // The unnamed extent from VCN 0 is gone and the one left starts at 2, so a search at VCN 0
    // without a name finds nothing, although a named attribute of the same type still starts
    // there.
    EXPECT_EQ(record.FindAttr(kAttrData, 0, nullptr, 0), nullptr);
    EXPECT_NE(record.FindAttr(kAttrData, 0, u"Zone.Identifier", 15), nullptr);
    // The record saves and loads again as it now stands.
    record.Save(bytes.data());
    FileRecord again(&toy.p, false);
    again.Load(20, bytes.data());
    EXPECT_EQ(LowestVcn(again.FindAttr(kAttrData, 2, nullptr, 0)), 2u);
}

TEST(NtfsNames, CompareIgnoresOnlyAsciiLetterCase) {
    // The pairs "a@" and "a`" differ in bit 0x20 alone (0x40 and 0x60), just as upper and lower
    // case letters do. Folding that bit without first checking for a letter would make them equal.
    // The accented pair (0xE9 and 0xC9) shows the same for letters outside ASCII.
    struct Case {
        std::u16string a, b;
        bool equal;
    } cases[] = {
        {u"$Bad", u"$BAD", true}, {u"abc1", u"ABC1", true}, {u"abc1", u"abc!", false},
        {u"abc", u"abcd", false}, {u"a@", u"a`", false},    {u"\u00e9", u"\u00c9", false},
    };
    for (const Case& c : cases) {
        // The second name is laid out as little-endian bytes, the form it has inside an attribute,
        // while the first is passed as UTF-16 characters.
        std::vector<uint8_t> b(2 * c.b.size());
        for (size_t i = 0; i < c.b.size(); ++i) Put16(b, 2 * i, c.b[i]);
        EXPECT_EQ(CompareAttrNames(c.a.data(), uint32_t(c.a.size()), b.data(), uint32_t(c.b.size())), c.equal)
            << std::string(c.a.begin(), c.a.end());
    }
}

TEST(NtfsCompressionUnit, SupportedUnits) {
    // The unit byte is an exponent: 4 means 16 clusters. A result of 1 stands for an attribute
    // that is not compressed, 0 for a unit or method that is not supported. Sixteen clusters are
    // accepted at 8 sectors per cluster and refused at 16.
    struct Case {
        uint16_t flags;
        uint8_t unit;
        uint32_t perCluster, clusters;
    } cases[] = {
        {0, 0, 8, 1}, {0x8000, 0, 8, 1}, {1, 4, 8, 16}, {1, 4, 16, 0}, {1, 4, 1, 16}, {1, 3, 1, 0}, {2, 4, 8, 0},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> a = NonResident(kAttrData, {0}, 0, 0, c.flags, c.unit);
        EXPECT_EQ(GetCompressionUnit(a.data(), c.perCluster), c.clusters) << c.flags << " " << int(c.unit);
    }
    // The compression unit is asked of the extent that starts at VCN 0. One that covers VCNs 4 to
    // 7 is a mistake of the caller and gets an internal error, not the result 0.
    const std::vector<uint8_t> later = NonResident(kAttrData, {0}, 4, 7);
    EXPECT_EQ(ErrorOf([&] { GetCompressionUnit(later.data(), 8); }),
              "Internal error: non-zero vcn in GetCompressionUnit");
}

struct Pair {
    uint32_t lcn, length;
    bool operator==(const Pair& o) const { return lcn == o.lcn && length == o.length; }
};

TEST(NtfsRunlistReader, DecodesEveryPairForm) {
    // The first byte of a pair holds the count of length bytes in its low half and of offset bytes
    // in its high half. Offsets are signed and relative to the last real run: 512 followed by
    // 0xF0, which is -16, gives 496. No offset bytes at all mean a hole, and the next offset still
    // counts from the run before it: 16 + 8 = 24.
    struct Case {
        const char* name;
        std::vector<uint8_t> pairs;
        std::vector<Pair> runs;
        std::string error;
    } cases[] = {
        {"one run", {0x11, 0x04, 0x20, 0}, {{0x20, 4}}, ""},
        {"sparse between", {0x11, 0x02, 0x10, 0x01, 0x05, 0x11, 0x01, 0x08, 0}, {{16, 2}, {kNone32, 5}, {24, 1}}, ""},
        {"negative offset", {0x21, 0x01, 0x00, 0x02, 0x11, 0x03, 0xF0, 0}, {{512, 1}, {496, 3}}, ""},
        {"eight-byte length", {0x18, 1, 0, 0, 0, 0, 0, 0, 0, 0x05, 0}, {{5, 1}}, ""},
        {"length above 32 bits", {0x05, 0, 0, 0, 0, 1, 0}, {}, "Runlist corrupted"},
        {"zero length", {0x11, 0x00, 0x05, 0}, {}, "Runlist corrupted"},
        {"negative length", {0x11, 0xFF, 0x05, 0}, {}, "Runlist corrupted"},
        {"no length bytes", {0x10, 0x05, 0}, {}, "Runlist corrupted"},
        {"nine offset bytes", {0x91, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, "Runlist corrupted"},
        {"past the volume", {0x21, 0x10, 0xE0, 0x03, 0}, {}, "Runlist corrupted"},   // 992 + 16 > 1000
        {"before the volume", {0x11, 0x01, 0x05, 0x11, 0x01, 0xF0, 0}, {{5, 1}}, "Runlist corrupted"},
        {"all ones is a hole", {0x11, 0x01, 0xFF, 0}, {{kNone32, 1}}, ""},
    };
    for (const Case& c : cases) {
        Toy toy;
        const std::vector<uint8_t> a = NonResident(kAttrData, c.pairs);
        RunlistReader reader(&toy.p, a.data());
        std::vector<Pair> runs;
        // Runs read before the error stay in the vector and are compared too. In the case "before
        // the volume" the run at 5 is delivered first, and the next pair, 5 - 16, is refused.
        const std::string error = ErrorOf([&] {
            Pair r{};
            while (reader.Next(r.lcn, r.length)) runs.push_back(r);
        });
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_TRUE(runs == c.runs) << c.name;
    }
    // A pair that runs into the end of the attribute leaves no terminator.
    Toy toy;
    std::vector<uint8_t> a = NonResident(kAttrData, {0x11, 0x04, 0x20, 0});
    // The attribute now ends at 0x43, directly behind the three bytes of the pair, so the
    // terminator at 0x43 lies outside it. The first call of Next already reports this.
    Put32(a, 4, 0x40 + 3);
    RunlistReader cut(&toy.p, a.data());
    uint32_t lcn, length;
    EXPECT_EQ(ErrorOf([&] { cut.Next(lcn, length); }), "Runlist corrupted");
    const std::vector<uint8_t> resident = Resident(kAttrData, {1});
    EXPECT_EQ(ErrorOf([&] { RunlistReader r(&toy.p, resident.data()); }),
              "Internal error: only non-resident attribute has runlist");
}

TEST(NtfsRunlistEncoder, FewestBytesMergingAndLimit) {
    // Lengths and offsets are signed, so a length of 0x80 needs a second, zero byte; one byte
    // alone would read as -128. Runs that continue each other are joined before they are encoded:
    // 2 at 0x10 and 3 at 0x12 become 5 at 0x10. After a hole the offset is taken from the last
    // real run: 90 - 100 = -10, or 0xF6.
    struct Case {
        const char* name;
        std::vector<Pair> runs;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}, {0}},
        {"length 0x80 takes two bytes", {{0x10, 0x80}}, {0x12, 0x80, 0x00, 0x10, 0}},
        {"backward step of one", {{0x10, 1}, {0x0F, 1}}, {0x11, 1, 0x10, 0x11, 1, 0xFF, 0}},
        {"adjacent runs merge", {{0x10, 2}, {0x12, 3}}, {0x11, 5, 0x10, 0}},
        {"adjacent holes merge", {{kNone32, 2}, {kNone32, 3}, {7, 1}}, {0x01, 5, 0x11, 1, 7, 0}},
        {"delta from before the hole", {{100, 1}, {kNone32, 4}, {90, 1}}, {0x11, 1, 100, 0x01, 4, 0x11, 1, 0xF6, 0}},
    };
    for (const Case& c : cases) {
        RunlistEncoder encoder(64);
        for (const Pair& r : c.runs) encoder.Add(r.lcn, r.length);
        // Flush writes the terminator and counts it in the size it returns, so an empty list has
        // size 1.
        const uint32_t size = encoder.Flush();
        EXPECT_EQ(std::vector<uint8_t>(encoder.Data(), encoder.Data() + size), c.bytes) << c.name;
        EXPECT_EQ(encoder.Flush(), size) << c.name;   // flushing again rewrites the same bytes
        // Exactly the encoded size fits; one byte less does not.
        RunlistEncoder exact(uint32_t(c.bytes.size()));
        for (const Pair& r : c.runs) exact.Add(r.lcn, r.length);
        EXPECT_EQ(exact.Flush(), c.bytes.size()) << c.name;
        // The empty list is left out because one byte less than its single terminator would be an
        // encoder of size 0.
        if (!c.runs.empty()) {
            RunlistEncoder tight(uint32_t(c.bytes.size() - 1));
            // Both the adding and the final Flush run inside ErrorOf, since the limit may be
            // exceeded in either of them.
            EXPECT_EQ(ErrorOf([&] {
                          for (const Pair& r : c.runs) tight.Add(r.lcn, r.length);
                          tight.Flush();
                      }),
                      "Resize impossible")
                << c.name;
        }
    }
    RunlistEncoder encoder(8);
    EXPECT_EQ(ErrorOf([&] { encoder.Add(1, 0); }), "Internal error: attempt to add empty run");
    uint8_t target[8];
    // The shortest form must keep the sign bit right. 0x7F fits one byte, while 0x80 takes a
    // second one. In the same way the largest value of seven bytes is 0x7F followed by six bytes
    // 0xFF, and one more takes eight.
    EXPECT_EQ(EncodeSignedLE(target, uint64_t(-1)), 1u);
    EXPECT_EQ(EncodeSignedLE(target, 0x7F), 1u);
    EXPECT_EQ(EncodeSignedLE(target, 0x80), 2u);
    EXPECT_EQ(EncodeSignedLE(target, 0x7FFFFFFFFFFFFFull), 7u);
    EXPECT_EQ(EncodeSignedLE(target, 0x80000000000000ull), 8u);
}

TEST(NtfsStoredRunlist, LookupsBothWays) {
    StoredRunlist list;
    // The arguments are VCN, LCN and length, and each call has to start at the VCN where the list
    // ends so far. The list built here covers VCNs 0 to 13, with a hole at 6 to 8.
    list.Add(0, 100, 4);
    list.Add(4, 104, 2);   // continues: merged
    list.Add(6, kNone32, 3);
    list.Add(9, 50, 5);
    EXPECT_EQ(list.Count(), 3u);
    // left is the number of clusters from the VCN to the end of its run: VCN 5 is the last of the
    // merged run 0 to 5, so 1. A hole and a VCN past the end both give kNone32, and only left
    // tells them apart: 2 at VCN 7, 0 at VCN 14.
    struct Case {
        uint32_t vcn, lcn, left;
    } cases[] = {{0, 100, 6}, {5, 105, 1}, {7, kNone32, 2}, {9, 50, 5}, {13, 54, 1}, {14, kNone32, 0}, {99, kNone32, 0}};
    for (const Case& c : cases) {
        // The start value is one that no case expects, so a Lookup that failed to write left would
        // show up, also for VCNs past the end.
        uint32_t left = 7777;
        EXPECT_EQ(list.Lookup(c.vcn, left), c.lcn) << c.vcn;
        EXPECT_EQ(left, c.left) << c.vcn;
    }
    EXPECT_EQ(ErrorOf([&] { list.ReverseLookup(100); }), "Internal error: runlist is not sorting yet");
    // The list already reaches VCN 14, so adding at 3 would go backwards. Further down, adding at
    // 14 is refused as well, though it is the right next VCN, because sorting has begun by then.
    EXPECT_EQ(ErrorOf([&] { list.Add(3, 1, 1); }), "Internal error: invalid call of StoredRunlist::Add");
    list.StartSorting();
    EXPECT_EQ(ErrorOf([&] { list.StartSorting(); }), "Internal error: runlist is already sorting");
    EXPECT_EQ(ErrorOf([&] { list.Add(14, 1, 1); }), "Internal error: invalid call of StoredRunlist::Add");
    // The cases sit on both sides of the run borders. LCNs 50 to 54 hold VCNs 9 to 13 and LCNs 100
    // to 105 hold VCNs 0 to 5, so 49, 55, 99 and 106 belong to no run.
    struct Reverse {
        uint32_t lcn, vcn;
    } reverse[] = {{49, kNone32}, {50, 9}, {54, 13}, {55, kNone32}, {99, kNone32}, {100, 0}, {105, 5}, {106, kNone32}};
    for (const Reverse& r : reverse) EXPECT_EQ(list.ReverseLookup(r.lcn), r.vcn) << r.lcn;
    // Marking twice is two files claiming the same clusters.
    Bitmap bits;
    bits.Resize(256);
    StoredRunlist plain;
    plain.Add(0, 10, 3);
    // The second argument is the number of bits per cluster. With 2, clusters 10 to 12 become bits
    // 20 to 25, six in all.
    plain.MarkInBitmap(bits, 2);
    EXPECT_EQ(CountBits(bits.Data(), 0, 256), 6u);
    EXPECT_TRUE(bits.Test(20) && bits.Test(25) && !bits.Test(26));
    EXPECT_EQ(ErrorOf([&] { plain.MarkInBitmap(bits, 2); }), "Runlist corrupted");
}

TEST(NtfsCountingRunlist, CountsAtLargerClusters) {
    Toy toy;
    struct Case {
        const char* name;
        std::vector<uint8_t> pairs;
        // Entry i is the number of clusters needed when a cluster is 2 to the power of i times as
        // large. A larger cluster counts once if any of its VCNs holds data. In the second case
        // data is at VCNs 0-1 and 8-9: at eight times the size these fall into clusters 0 and 1,
        // and at sixteen times both lie in cluster 0.
        uint32_t counts[8];
    } cases[] = {
        {"runs of 3 and 1", {0x11, 3, 0x10, 0x11, 1, 0x20, 0}, {4, 2, 1, 1, 1, 1, 1, 1}},
        {"a hole between", {0x11, 2, 0x10, 0x01, 6, 0x11, 2, 0x20, 0}, {4, 2, 2, 2, 1, 1, 1, 1}},
        {"one long run", {0x22, 0x00, 0x01, 0x10, 0x00, 0}, {256, 128, 64, 32, 16, 8, 4, 2}},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> a = NonResident(kAttrData, c.pairs, 0, 255);
        CountingRunlist runs(&toy.p, a.data());
        uint32_t lcn, length;
        // The list is read to its end before the counts are asked for. The runs themselves are of
        // no interest here, so the loop has no body.
        while (runs.Next(lcn, length)) {
        }
        for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(runs.ReqBlocks(i), c.counts[i]) << c.name << " " << i;
    }
    const std::vector<uint8_t> a = NonResident(kAttrData, {0});
    // Indexes 0 to 7 are valid, as the cases above use them, so 8 is the first one refused.
    CountingRunlist runs(&toy.p, a.data());
    EXPECT_EQ(ErrorOf([&] { runs.ReqBlocks(8); }), "Internal error: invalid index CountingRunlist::ReqBlocks");
}

// A disk with one record per run piece: item transfers gather fragments.
TEST(NtfsTransfer, ItemsThroughTheRunList) {
    resizer_test::RecordingDisk disk(4096);
    NTFSProcessor p;
    p.SetPlacement(&disk, 512, 0, 4096, nullptr, nullptr, nullptr, nullptr);
    p.sectorsPerBlock = 4;
    p.blockCount = 1000;
    StoredRunlist list;
    list.Add(0, 100, 2);
    list.Add(2, 200, 2);
    std::vector<uint8_t> storage(16 * 512 + 512);
    // Moves the start up to the next multiple of 512 bytes, for which storage has 512 bytes to
    // spare. An address 16 past a multiple advances by 496. The outer remainder turns the 512 of
    // an already aligned address into 0.
    uint8_t* buffer = storage.data() + (512 - reinterpret_cast<uintptr_t>(storage.data()) % 512) % 512;
    // Item 0 of 16 sectors covers VCNs 0 to 3 at four sectors per cluster. The two runs are not
    // adjacent, so it takes two transfers of 8 sectors: from sector 100 * 4 and from sector 200 *
    // 4, the second going into the buffer behind the first.
    p.TransferRunlistItem(false, buffer, list, 0, 16);
    ASSERT_EQ(disk.log.size(), 2u);
    EXPECT_EQ(disk.log[0].sector, 400u);
    EXPECT_EQ(disk.log[0].count, 8u);
    EXPECT_EQ(disk.log[1].sector, 800u);
    EXPECT_EQ(disk.log[1].count, 8u);
    EXPECT_EQ(disk.log[1].buffer, reinterpret_cast<uintptr_t>(buffer + 8 * 512));
    // Item 1 would start at VCN 4, where the list of four clusters has already ended.
    EXPECT_EQ(ErrorOf([&] { p.TransferRunlistItem(false, buffer, list, 1, 16); }), "Invalid file reference");
    // Two-sector records, eight sectors a cluster: record 5 is in VCN 1 at sector 2.
    disk.log.clear();
    p.sectorsPerBlock = 8;
    p.recordSectors = 2;
    p.recordCount = 16;
    p.mftRunlist.Add(0, 10, 1);
    p.mftRunlist.Add(1, 30, 3);
    p.TransferFileRecord(false, buffer, 5);
    ASSERT_EQ(disk.log.size(), 1u);
    EXPECT_EQ(disk.log[0].sector, 30u * 8 + 2);
    // With 16 records the last valid number is 15. The run list holds four clusters of eight
    // sectors, which is exactly 16 records.
    EXPECT_EQ(ErrorOf([&] { p.TransferFileRecord(false, buffer, 16); }), "Invalid file reference");
}

// An index header of `size` bytes whose entries are given as
// (length, key length, flags, child VCN).
struct Entry {
    uint16_t length, keyLength;
    uint32_t flags;
    uint64_t child;
};
// Lays the entries one behind another from 0x10, where the index header ends. Nothing checks that
// they fit into size. The file reference and key bytes stay zero, and lengths are taken as given,
// so a case can describe an entry that is inconsistent.
std::vector<uint8_t> IndexHeader(const std::vector<Entry>& entries, bool children, uint32_t size = 0x100) {
    std::vector<uint8_t> h(size, 0);
    uint32_t at = 0x10;
    for (const Entry& e : entries) {
        Put16(h, at + 8, e.length);
        Put16(h, at + 10, e.keyLength);
        Put32(h, at + 12, e.flags);
        // Bit 0 of the flags says that an entry has a child. Its VCN fills the last 8 bytes of the
        // entry, so its place follows from the entry's length.
        if (e.flags & 1) Put64(h, at + e.length - 8, e.child);
        at += e.length;
    }
    Put32(h, 0, 0x10);
    Put32(h, 4, at);
    Put32(h, 8, size);
    Put32(h, 12, children ? 1 : 0);
    return h;
}

TEST(NtfsIndexHeader, EntriesAndChildren) {
    // An entry has 0x10 bytes before its key. A key of 0x42 bytes ends at 0x52, which needs a
    // length of 0x58, or 0x60 with a child VCN. Hence 0x50 is too short for the key, and 0x58 too
    // short for key and child, which need 0x5A. Flag 2 marks the last entry.
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        bool children;
        uint32_t count;
        std::string error;
    } cases[] = {
        {"leaf", {{0x58, 0x42, 0, 0}, {0x10, 0, 2, 0}}, false, 0, ""},
        {"node", {{0x60, 0x42, 1, 4}, {0x18, 0, 3, 8}}, true, 2, ""},
        {"child VCN off the unit", {{0x60, 0x42, 1, 5}, {0x18, 0, 3, 8}}, true, 0, "Index corrupted"},
        {"child flag differs from the header", {{0x58, 0x42, 1, 0}, {0x10, 0, 2, 0}}, false, 0, "Index corrupted"},
        {"key longer than the entry", {{0x50, 0x42, 0, 0}, {0x10, 0, 2, 0}}, false, 0, "Index corrupted"},
        {"no room for the child VCN", {{0x58, 0x42, 1, 0}, {0x18, 0, 3, 8}}, true, 0, "Index corrupted"},
        {"no last entry", {{0x58, 0x42, 0, 0}}, false, 0, "Index corrupted"},
        {"bytes after the last entry", {{0x10, 0, 2, 0}, {0x10, 0, 0, 0}}, false, 0, "Index corrupted"},
    };
    Toy toy;
    for (const Case& c : cases) {
        std::vector<uint8_t> h = IndexHeader(c.entries, c.children);
        uint32_t count = 0;
        std::vector<uint32_t> children;
        // The third argument is the step between child VCNs, so 4 and 8 are accepted and 5 is
        // refused. The result is the number of children: 2 for the node, where the last entry has
        // one too, and 0 for the leaf.
        EXPECT_EQ(ErrorOf([&] { count = toy.p.CheckIndexHeader(h.data(), uint32_t(h.size()), 4, &children); }), c.error)
            << c.name;
        EXPECT_EQ(count, c.count) << c.name;
    }
    // A zero-length entry would never advance.
    std::vector<uint8_t> zero = IndexHeader({{0x58, 0x42, 0, 0}, {0x10, 0, 2, 0}}, false);
    // The first entry starts at 0x10, so 0x18 is its length and 0x1A its key length. The key
    // length is cleared too, which leaves the zero length of the entry as the cause of the
    // refusal.
    Put16(zero, 0x18, 0);
    Put16(zero, 0x1A, 0);
    EXPECT_EQ(ErrorOf([&] { toy.p.CheckIndexHeader(zero.data(), 0x100, 1); }), "Index corrupted");
    // The header's own sizes.
    std::vector<uint8_t> h = IndexHeader({{0x10, 0, 2, 0}}, false);
    EXPECT_EQ(ErrorOf([&] { toy.p.CheckIndexHeader(h.data(), 0x80, 1); }), "Index corrupted");   // allocated differs
    // The single last entry takes 0x10 bytes, so the bytes in use end at 0x20. A first entry at
    // that offset leaves no entry at all.
    Put32(h, 0, 0x20);   // first entry at the bytes-in-use mark
    EXPECT_EQ(ErrorOf([&] { toy.p.CheckIndexHeader(h.data(), 0x100, 1); }), "Index corrupted");
}

// An attribute-list entry naming `record` (sequence 7).
std::vector<uint8_t> ListEntry(uint32_t type, uint32_t record, uint16_t length = 0x20, uint8_t nameOffset = 0x1A,
                               uint8_t nameLength = 0) {
    // The fixed part of an entry is 0x1A bytes, which is where a name would start, and 0x20 is
    // that rounded up to 8. The starting VCN at offset 8 stays 0, and tests of later extents write
    // it there.
    std::vector<uint8_t> e(length, 0);
    Put32(e, 0, type);
    Put16(e, 4, length);
    e[6] = nameLength;
    e[7] = nameOffset;
    Put64(e, 0x10, MakeFileReference(record, 7));
    return e;
}

TEST(NtfsAttrlist, ListChecks) {
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // The limits behind the cases: a name cannot start before 0x1A, and four characters from there
    // end at 0x22, past the 0x20 bytes of the entry. Record 64 is the first one beyond the 64 of a
    // Toy. The short tail leaves 8 bytes, too few for another entry.
    struct Case {
        const char* name;
        std::vector<uint8_t> list;
        std::string error;
    } cases[] = {
        {"two entries", join({ListEntry(0x10, 20), ListEntry(0x30, 21)}), ""},
        {"empty", {}, "Attribute list corrupted"},
        {"last entry overruns", join({ListEntry(0x10, 20), ListEntry(0x30, 21)}), "Attribute list corrupted"},
        {"name offset inside the header", ListEntry(0x10, 20, 0x20, 0x18), "Attribute list corrupted"},
        {"name past the entry", ListEntry(0x10, 20, 0x20, 0x1A, 4), "Attribute list corrupted"},
        {"types descending", join({ListEntry(0x30, 21), ListEntry(0x10, 20)}), "Attribute list corrupted"},
        {"record beyond the MFT", ListEntry(0x10, 64), "Attribute list corrupted"},
        {"short tail", join({ListEntry(0x10, 20), std::vector<uint8_t>(8)}), "Attribute list corrupted"},
        {"base record of another sequence", [] {
             // The record is loaded as number 20 and MakeRecord gives it sequence 7, so an entry
             // that names record 20 with sequence 8 refers to another use of that record.
             std::vector<uint8_t> e = ListEntry(0x10, 20);
             Put64(e, 0x10, MakeFileReference(20, 8));
             return e;
         }(), "Invalid file reference"},
    };
    for (const Case& c : cases) {
        Toy toy;
        std::vector<uint8_t> list = c.list;
        // This case is spoilt here and not in the table, and it is found by its name, so both
        // strings have to stay the same. The second entry then claims 0x28 bytes while 0x20 are
        // left in the list.
        if (std::string(c.name) == "last entry overruns") Put16(list, 0x20 + 4, 0x28);
        FileRecord base(&toy.p, false);
        const std::vector<uint8_t> bytes = Patched(MakeRecord({Resident(kAttrStandardInformation, std::vector<uint8_t>(48)),
                                                               Resident(kAttrList, list)}));
        base.Load(20, bytes.data());
        // The constructor of Attrlist does the checking, so building one from the loaded base
        // record is the whole test.
        EXPECT_EQ(ErrorOf([&] { Attrlist attrs(base); }), c.error) << c.name;
    }
}

// A source of 4 KiB clusters, those of `used` in use, bound to a target of
// `targetPerCluster` sectors per cluster.
struct ClusterPair {
    // Fills in both processors by hand. The source has clusters of 8 sectors, and each pair in
    // used gives the first cluster and the one after the last. demand is the number of clusters
    // the target needs at its own size.
    ClusterPair(uint32_t targetPerCluster, uint32_t targetBlocks, uint32_t demand,
                std::initializer_list<std::pair<uint32_t, uint32_t>> used) {
        for (NTFSProcessor* p : {&s, &t}) {
            p->sectorSize = 512;
            p->recordSectors = 2;
            p->recordCount = 64;
        }
        s.sectorsPerBlock = 8;
        s.blockCount = 1000;
        s.blockBitmap.Resize(1000);
        for (const auto& [from, to] : used) s.blockBitmap.SetRange(from, to, true);
        t.sectorsPerBlock = targetPerCluster;
        t.blockCount = targetBlocks;
        t.reqBlocks[0] = demand;
        // BeginRemap comes after the geometry of both sides, the source bitmap and the target's
        // demand have been filled in, since these are what ties the two together.
        s.BeginRemap(&t);
        s.resizeRecords.Resize(64);
    }
    NTFSProcessor s, t;
};

// Clusters 0..49 and 100..109 used, 2 KiB target clusters: each used
// cluster packs into two target clusters.
struct HalvedPair : ClusterPair {
    // The 60 used clusters of 4 KiB need 120 of 2 KiB, which is the demand passed on.
    HalvedPair() : ClusterPair(4, 2000, 120, {{0, 50}, {100, 110}}) {}
};

// An index root of 4 KiB blocks (one cluster of the source) over `header`.
std::vector<uint8_t> IndexRoot(const std::vector<uint8_t>& header) {
    // The first 0x10 bytes describe the index: the type of the attribute indexed, the sort rule,
    // the block size in bytes and, at 0x0C, the block size as a code, here one cluster. The index
    // header follows, so the first entry is at 0x20 of the value.
    std::vector<uint8_t> value(0x10, 0);
    Put32(value, 0, kAttrFileName);
    Put32(value, 4, 1);
    Put32(value, 8, 4096);
    value[0x0C] = 1;
    value.insert(value.end(), header.begin(), header.end());
    return Resident(kAttrIndexRoot, value, u"$I30");
}

// Halving the cluster size: VCNs, compression unit and runs of a
// non-resident extent, the starting VCNs of a resident attribute list and
// the child VCNs and unit code of an index root all take the new unit.
TEST(NtfsHalvedClusters, RecordTakesTheSmallerUnit) {
    HalvedPair pair;
    std::vector<uint8_t> list = ListEntry(kAttrStandardInformation, 30);
    std::vector<uint8_t> later = ListEntry(kAttrData, 31);
    // Offset 8 of a list entry is its starting VCN. It is 10, the lowest VCN of the data extent
    // built below, so list and extent have to change alike.
    Put64(later, 8, 10);
    list.insert(list.end(), later.begin(), later.end());
    const std::vector<uint8_t> bytes = MakeRecord({
        Resident(kAttrStandardInformation, std::vector<uint8_t>(48)),
        Resident(kAttrList, list),
        // VCNs 10..19 at clusters 100..109, compressed in units of 16 clusters.
        NonResident(kAttrData, {0x21, 0x0A, 0x64, 0x00, 0x00}, 10, 19, 1, 4),
        IndexRoot(IndexHeader({{0x60, 0x42, 1, 3}, {0x18, 0, 3, 0}}, true)),
    });
    FileRecord record(&pair.s, false);
    record.Load(30, Patched(bytes).data());
    ASSERT_TRUE(pair.s.UpdateFileRecord(record));

    Attrlist attrs(record);
    const AttrListEntry second = HeaderAt<AttrListEntry>(attrs.Entries() + 0x20);
    EXPECT_EQ(uint64_t(second.lowestVcn), 20u);
    EXPECT_EQ(uint64_t(HeaderAt<AttrListEntry>(attrs.Entries()).lowestVcn), 0u);
    // The extent is looked up under its new starting VCN, 10 * 2 = 20. Its last cluster 19 becomes
    // 39, as the second half of the old cluster counts too: (19 + 1) * 2 - 1.
    const uint8_t* data = record.FindAttr(kAttrData, 20, nullptr, 0);
    ASSERT_NE(data, nullptr);
    const NonResidentAttr extent = HeaderAt<NonResidentAttr>(data);
    EXPECT_EQ(uint64_t(extent.highestVcn), 39u);
    // The unit keeps its size in bytes: 16 clusters of 4 KiB are 32 of 2 KiB, so the exponent
    // rises from 4 to 5.
    EXPECT_EQ(extent.compressionUnit, 5);
    // Sub-clusters 200..219 follow the 100 of clusters 0..49: one run of 20 at 100.
    RunlistReader runs(&pair.t, data);
    uint32_t lcn = 0, length = 0;
    ASSERT_TRUE(runs.Next(lcn, length));
    EXPECT_EQ(lcn, 100u);
    EXPECT_EQ(length, 20u);
    EXPECT_FALSE(runs.Next(lcn, length));
    // The index root counts 2 KiB clusters: child 3 becomes 6, the end
    // entry's child 0 stays, and the blocks below need the same.
    const uint8_t* root = record.FindAttr(kAttrIndexRoot, 0, u"$I30", 4);
    ASSERT_NE(root, nullptr);
    const uint8_t* value = root + ValueOffset(root);
    EXPECT_EQ(value[0x0C], 2);
    EXPECT_EQ(uint64_t(HeaderAt<Le64>(value + 0x20 + 0x60 - 8)), 6u);
    EXPECT_EQ(uint64_t(HeaderAt<Le64>(value + 0x20 + 0x60 + 0x18 - 8)), 0u);
    EXPECT_TRUE(pair.s.resizeRecords.Test(30));
}

// A small index and a non-resident attribute list: the root only changes
// its code; the list's record is noted for the list's own rewrite.
TEST(NtfsHalvedClusters, SmallIndexAndListInClusters) {
    HalvedPair pair;
    const std::vector<uint8_t> bytes = MakeRecord({
        Resident(kAttrStandardInformation, std::vector<uint8_t>(48)),
        NonResident(kAttrList, {0x11, 0x01, 0x05, 0x00}, 0, 0),
        IndexRoot(IndexHeader({{0x58, 0x42, 0, 0}, {0x10, 0, 2, 0}}, false)),
    });
    FileRecord record(&pair.s, false);
    record.Load(31, Patched(bytes).data());
    ASSERT_TRUE(pair.s.UpdateFileRecord(record));
    const uint8_t* root = record.FindAttr(kAttrIndexRoot, 0, u"$I30", 4);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root[ValueOffset(root) + 0x0C], 2);
    EXPECT_TRUE(pair.s.resizeRecords.Test(31));
    // The record itself is the only one marked; its list and its index add no other number.
    EXPECT_EQ(CountBits(pair.s.resizeRecords.Data(), 0, 64), 1u);
    const uint8_t* list = record.FindAttr(kAttrList, 0, nullptr, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(HighestVcn(list), 1u);   // one cluster of 4 KiB is two of 2 KiB
}

// A large root whose only child is block 0: the blocks below need their
// VCNs rescaled only when the allocation holds more blocks in use, or when
// the record cannot tell.
TEST(NtfsHalvedClusters, RootOverBlockZeroLooksAtTheAllocation) {
    // The named index allocation of `bytes` bytes (one run of two clusters).
    auto allocation = [](uint64_t bytes) {
        // NonResident leaves no room for a name, so the name is put in afterwards at 0x40. That
        // moves the pairs to 0x48, and the attribute length, name length, name offset and offset
        // of the pairs have to be corrected to match.
        std::vector<uint8_t> a = NonResident(kAttrIndexAllocation, {0x11, 0x02, 0x05, 0x00});
        a.insert(a.begin() + 0x40, 8, 0);   // the name "$I30" before the pairs
        Put32(a, 4, uint32_t(a.size()));
        a[9] = 4;
        Put16(a, 0xA, 0x40);
        Put16(a, 0x20, 0x48);
        for (size_t i = 0; i < 4; ++i) Put16(a, 0x40 + 2 * i, u"$I30"[i]);
        Put64(a, 0x18, 1);
        Put64(a, 0x28, 8192);
        Put64(a, 0x30, bytes);
        Put64(a, 0x38, bytes);
        return a;
    };
    // Child 0 stays 0 at either cluster size, so the root alone cannot show whether blocks below
    // need new VCNs. The size of the allocation gives the number of 4096-byte blocks, and the
    // bitmap tells which are in use: 8192 bytes and 0x03 are two used blocks. 6000 bytes are no
    // whole number of blocks.
    struct Case {
        const char* name;
        uint64_t allocated;       // 0: no allocation attribute in the record
        std::vector<uint8_t> bits;
        bool rescaleBlocks;
        std::string error;
    } cases[] = {
        {"one block", 4096, {0x01}, false, ""},
        {"second block in use", 8192, {0x03}, true, ""},
        {"second block free", 8192, {0x01}, false, ""},
        {"allocation elsewhere", 0, {0x01}, true, ""},
        {"size off the block", 6000, {0x01}, false, "Internal error: invalid index allocation size"},
        {"block 0 not in use", 8192, {0x02}, false, "Internal error: index bitmap corrupted"},
    };
    for (const Case& c : cases) {
        HalvedPair pair;
        std::vector<std::vector<uint8_t>> attributes = {
            Resident(kAttrStandardInformation, std::vector<uint8_t>(48)),
            IndexRoot(IndexHeader({{0x18, 0, 3, 0}}, true)),
        };
        if (c.allocated) attributes.push_back(allocation(c.allocated));
        // The bitmap is added last because its type is higher than that of the index allocation,
        // and a record with types out of order would not load.
        attributes.push_back(Resident(kAttrBitmap, c.bits, u"$I30"));
        const std::vector<uint8_t> bytes = MakeRecord(attributes);
        FileRecord record(&pair.s, false);
        record.Load(32, Patched(bytes).data());
        EXPECT_EQ(ErrorOf([&] { pair.s.UpdateFileRecord(record); }), c.error) << c.name;
        // This is checked in the error cases as well: a record that was refused must not have been
        // marked.
        EXPECT_EQ(pair.s.resizeRecords.Test(32), c.rescaleBlocks) << c.name;
    }
}

// Starting VCNs in list entries: rounded up into the new unit; a damaged
// entry is refused.
TEST(NtfsHalvedClusters, ListEntriesRescaledOrRefused) {
    HalvedPair pair;
    std::vector<uint8_t> list = ListEntry(kAttrData, 30);
    Put64(list, 8, 7);
    // The result tells whether an entry was changed. VCN 7 becomes 14, so true; the list below has
    // a single entry starting at VCN 0, which is the same in any unit, so false.
    EXPECT_TRUE(pair.s.RescaleAttrlistEntries(list.data(), uint32_t(list.size())));
    EXPECT_EQ(uint64_t(HeaderAt<AttrListEntry>(list.data()).lowestVcn), 14u);
    std::vector<uint8_t> first = ListEntry(kAttrData, 30);
    EXPECT_FALSE(pair.s.RescaleAttrlistEntries(first.data(), uint32_t(first.size())));
    // A length of 0 would never advance, 0x18 is shorter than the fixed part of an entry, and 0x28
    // runs past the 0x20 bytes of the list.
    for (uint16_t length : {0, 0x18, 0x28}) {
        std::vector<uint8_t> bad = ListEntry(kAttrData, 30);
        Put16(bad, 4, length);
        EXPECT_EQ(ErrorOf([&] { pair.s.RescaleAttrlistEntries(bad.data(), uint32_t(bad.size())); }),
                  "Attribute list corrupted")
            << length;
    }
}

// Larger clusters, four and sixteen times the source's 4 KiB: a record
// with a compressed extent (8 clusters of data, then holes to VCN 31), a
// list entry from VCN 10 and an index root of 4 KiB blocks.  The plan puts
// the boot group at cluster 0, a hole of 10 clusters after it, then the
// data's groups.
TEST(NtfsLargerClusters, RecordTakesTheLargerUnit) {
    // The 32 VCNs become 32 / 4 = 8 or 32 / 16 = 2 larger ones. The list entry from VCN 10 is
    // rounded up: 10 / 4 gives 3 and 10 / 16 gives 1. The compressed size counts the target
    // clusters that hold data: two of 16 KiB, or one of 64 KiB.
    struct Case {
        uint32_t factor;
        uint64_t highest;
        uint8_t unit;
        uint16_t flags;
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        uint64_t compressedSize, listVcn;
    } cases[] = {
        // Units of 16 clusters span four target clusters and stay compressed.
        {4, 7, 2, 0x0001, {{11, 2}, {kNone32, 6}}, 2 * 16384, 3},
        // A unit fills one target cluster: stored plain, the method cleared.
        {16, 1, 0, 0x0000, {{11, 1}, {kNone32, 1}}, 65536, 1},
    };
    for (const Case& c : cases) {
        ClusterPair pair(8 * c.factor, 500, 0, {{0, 2}, {100, 108}});
        NTFSProcessor& s = pair.s;
        NTFSProcessor& t = pair.t;
        NtfsMergePlan& plan = s.merge;
        // The plan is fed by hand with the same two files the record and bitmap describe. The
        // order matters: Start, then for each attribute its unit, extents and marking, then
        // FinishSequence, and only then sorting and placing. The clusters named must be exactly
        // the used ones, or the plan refuses.
        plan.Start(c.factor, 8, t.sectorsPerBlock, &s.remap.used, &s.blockBitmap);
        plan.BeginAttribute(1);
        plan.AddExtentToSequence(0, 1, {{0, 2}});
        plan.MarkCompressionUnits();
        plan.BeginAttribute(plan.PrepareCompressionTable(16));
        plan.AddExtentToSequence(0, 31, {{100, 8}, {kNone32, 24}});
        plan.MarkCompressionUnits();
        plan.FinishSequence();
        plan.SortGroups(2);
        // The boot group keeps cluster 0, and the groups from 1 on are shifted by 10, so the data
        // starts at cluster 11. At factor 4 its eight clusters are two groups, 11 and 12; at
        // factor 16 they fit into 11.
        plan.PlaceGroups(1, 10);
        s.remap.dataOrdinals = plan.dataClusters;

        std::vector<uint8_t> list = ListEntry(kAttrStandardInformation, 30);
        std::vector<uint8_t> later = ListEntry(kAttrData, 31);
        Put64(later, 8, 10);
        list.insert(list.end(), later.begin(), later.end());
        // The pairs are 8 clusters at LCN 100 and a hole of 24, together VCNs 0 to 31. With the
        // compressed flag and VCN 0 the header has the field for the compressed size, which is
        // filled in at 0x40 below.
        std::vector<uint8_t> data = NonResident(kAttrData, {0x11, 0x08, 0x64, 0x01, 0x18, 0x00}, 0, 31, 0x0001, 4);
        Put64(data, 0x28, 32 * 4096);   // allocated
        Put64(data, 0x30, 100000);      // data size
        Put64(data, 0x38, 100000);      // initialized
        Put64(data, 0x40, 8 * 4096);    // compressed
        const std::vector<uint8_t> bytes = MakeRecord({
            Resident(kAttrStandardInformation, std::vector<uint8_t>(48)),
            Resident(kAttrList, list),
            data,
            IndexRoot(IndexHeader({{0x60, 0x42, 1, 3}, {0x18, 0, 3, 0}}, true)),
        });
        FileRecord record(&s, false);
        record.Load(30, Patched(bytes).data());
        ASSERT_TRUE(s.UpdateFileRecord(record)) << c.factor;

        Attrlist attrs(record);
        EXPECT_EQ(uint64_t(HeaderAt<AttrListEntry>(attrs.Entries() + 0x20).lowestVcn), c.listVcn) << c.factor;
        const uint8_t* extent = record.FindAttr(kAttrData, 0, nullptr, 0);
        ASSERT_NE(extent, nullptr);
        const NonResidentAttr header = HeaderAt<NonResidentAttr>(extent);
        EXPECT_EQ(uint64_t(header.highestVcn), c.highest) << c.factor;
        EXPECT_EQ(header.compressionUnit, c.unit) << c.factor;
        EXPECT_EQ(uint16_t(header.header.flags), c.flags) << c.factor;
        // The allocated size is unchanged, since 128 KiB is a whole number of clusters at both new
        // sizes: eight of 16 KiB or two of 64 KiB.
        EXPECT_EQ(uint64_t(header.allocatedSize), 32u * 4096) << c.factor;
        EXPECT_EQ(uint64_t(header.dataSize), 100000u) << c.factor;
        EXPECT_EQ(uint64_t(HeaderAt<Le64>(extent + kCompressedSizeOffset)), c.compressedSize) << c.factor;
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        RunlistReader reader(&t, extent);
        uint32_t lcn = 0, length = 0;
        while (reader.Next(lcn, length)) runs.emplace_back(lcn, length);
        EXPECT_EQ(runs, c.runs) << c.factor;
        // 4 KiB blocks below the new cluster size count 512-byte units.
        const uint8_t* root = record.FindAttr(kAttrIndexRoot, 0, u"$I30", 4);
        ASSERT_NE(root, nullptr);
        const uint8_t* value = root + ValueOffset(root);
        // The block of 4096 bytes is 8 units of 512, so the code becomes 8 and child 3 becomes 3 *
        // 8 = 24.
        EXPECT_EQ(value[0x0C], 8) << c.factor;
        EXPECT_EQ(uint64_t(HeaderAt<Le64>(value + 0x20 + 0x60 - 8)), 24u) << c.factor;
        EXPECT_TRUE(s.resizeRecords.Test(30)) << c.factor;
    }
}

TEST(NtfsPartitionInfo, ValuesBothWays) {
    // The 1000 clusters of 8 sectors cover 8000 sectors. One more belongs to the file system when
    // the backup boot sector is not in the middle, but never more than the partition has: 9000
    // sectors give 8001, and 8000 give 8000.
    struct Case {
        uint64_t partitionSectors;
        uint8_t middleBackup;
        uint64_t fsSectors;
    } cases[] = {{8000, 0, 8000}, {8001, 0, 8001}, {8001, 1, 8000}, {9000, 0, 8001}};
    for (const Case& c : cases) {
        Toy toy(1000, 8);
        toy.p.sectorCount = c.partitionSectors;
        toy.p.fsSectors = c.partitionSectors;
        toy.p.midBackupBoot = c.middleBackup;
        // Eight different values, so an entry that was shifted or swapped on its way into the info
        // and back would show.
        for (uint32_t i = 0; i < 8; ++i) toy.p.reqBlocks[i] = 100 + i;
        PartitionInfo info;
        toy.p.GetPartitionInfo(&info);
        EXPECT_EQ(info.fsSectors, c.fsSectors) << c.partitionSectors;
        // Demand entries only while a cluster of 2^i clusters stays within 128 sectors.
        for (uint32_t i = 0; i < 8; ++i)
            EXPECT_EQ(HeaderAt<Le64>(info.kindData + 8 * i), i <= 4 ? 100 + i : 0u) << i;
        EXPECT_EQ(info.kindData[NTFSProcessor::kMidBackupBootOffset], c.middleBackup);
        NTFSProcessor back;
        back.SetPartitionInfo(&info);
        EXPECT_EQ(back.recordSectors, 2u);
        EXPECT_EQ(back.reqBlocks[3], 103u);
        EXPECT_EQ(back.midBackupBoot, c.middleBackup);
    }
    // Cluster counts: 0xFFFFFF00 taken back, one more refused.
    for (uint64_t clusters : {0xFFFFFF00ull, 0xFFFFFF01ull}) {
        PartitionInfo info;
        Toy toy(1000, 1);
        toy.p.sectorCount = toy.p.fsSectors = 0x100000000ull;
        toy.p.GetPartitionInfo(&info);
        // The count is replaced in an info that is otherwise filled in properly, so the two passes
        // of the loop differ in this number alone.
        info.blockCount = clusters;
        NTFSProcessor back;
        EXPECT_EQ(ErrorOf([&] { back.SetPartitionInfo(&info); }),
                  clusters > 0xFFFFFF00u ? "Filesystem too large for 32-bit version" : "")
            << clusters;
    }
}

TEST(NtfsFileInfo, AnswersFromTheKey) {
    // The kind depends on both values. A reparse tag counts on an entry flagged 0x400, so the
    // mount-point tag in the last case leaves a plain file of kind 0. The directory flag
    // 0x10000000 is turned into attribute 0x10: 0x10000400 is reported as 0x410.
    struct Case {
        uint32_t flags, tag, kind, attributes;
    } cases[] = {
        {0x20, 0, 0, 0x20},                              // a plain file
        {0x10000000, 0, 128, 0x10},                      // a directory: 0x10 set, the index flag gone
        {0x10000010, 0, 128, 0x10},
        {0x400, 0xA000000C, 5, 0x400},                   // a file symbolic link
        {0x10000400, 0xA000000C, 151, 0x410},            // a directory symbolic link
        {0x10000400, 0xA0000003, 150, 0x410},            // a junction
        {0x10000400, 0x80000017, 128, 0x410},            // a tag without the name-surrogate bit
        {0x402, 0xA0000003, 0, 0x402},                   // a mount-point tag on a file
    };
    Toy toy;
    FileRecord scratch(&toy.p, false);
    for (const Case& c : cases) {
        // A file-name key has 0x42 bytes before its name, and this name has one character. The
        // length in characters is at 0x40 and the namespace at 0x41.
        std::vector<uint8_t> key(0x42 + 2, 0);
        Put32(key, 0x38, c.flags);
        Put32(key, 0x3C, c.tag);
        key[0x40] = 1;
        key[0x41] = 3;
        // File times count 100 ns steps from 1601, and the large number is the start of 1970. The
        // result is in whole milliseconds, cut off and not rounded: 1234 for 1.2345678 s. A time
        // before 1970 is reported as 0.
        Put64(key, 0x08, 116444736000000000ull + 12345678);   // 1.2345678 s after 1970
        Put64(key, 0x20, 116444736000000000ull - 1);          // before 1970
        NTFSProcessor::FileInfo info(MakeFileReference(40, 2), u"/x", u"x", key.data(), nullptr, &scratch, 9);
        EXPECT_EQ(info.kind(), c.kind) << std::hex << c.flags << " " << c.tag;
        EXPECT_EQ(info.attributes(), c.attributes) << std::hex << c.flags;
        EXPECT_EQ(info.is_hidden(), (c.flags & 2) != 0);
        EXPECT_EQ(info.creation_time(), 1234);
        EXPECT_EQ(info.access_time(), 0);
        EXPECT_EQ(info.short_name(), nullptr);   // namespace 3: no separate short name
        EXPECT_EQ(info.file_index(), MakeFileReference(40, 2));
        EXPECT_EQ(info.GetCallbackValue(), 9u);
    }
    // A Win32 name takes the DOS name of the same parent only.
    std::vector<uint8_t> key(0x42 + 2, 0), dos(0x42 + 2 * 8, 0);
    // Offset 0 of a key is the reference of its parent directory. Both keys name record 5, and the
    // namespaces are 1 for the long name and 2 for the DOS name, so the two belong together.
    Put64(key, 0, MakeFileReference(5, 5));
    key[0x40] = 1;
    key[0x41] = 1;
    Put64(dos, 0, MakeFileReference(5, 5));
    dos[0x40] = 8;
    dos[0x41] = 2;
    for (int i = 0; i < 8; ++i) Put16(dos, 0x42 + 2 * i, u"LONGNA~1"[i]);
    NTFSProcessor::FileInfo named(MakeFileReference(40, 2), u"/x", u"x", key.data(), dos.data(), &scratch, 0);
    ASSERT_NE(named.short_name(), nullptr);
    EXPECT_EQ(std::u16string(named.short_name()), u"LONGNA~1");
    Put64(dos, 0, MakeFileReference(6, 6));   // another directory's name of the file
    NTFSProcessor::FileInfo other(MakeFileReference(40, 2), u"/x", u"x", key.data(), dos.data(), &scratch, 0);
    // The parents now differ, 5 against 6, so the DOS name is refused although it belongs to the
    // same file: it is the short form of a name in another directory.
    EXPECT_FALSE(other.CopyShortName(dos.data(), uint32_t(dos.size())));
}

}  // namespace ntfs_records_tests
