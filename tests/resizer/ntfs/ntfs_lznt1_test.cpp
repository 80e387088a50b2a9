// The decoder of NTFS compression units: hand-made units, one rule each
// (sizes, end marker, stored chunks, literals, back references and the
// shifting split of their tokens, damaged references), damaged units that
// must stay inside their buffers, and every unit ntfs-3g wrote for files
// copied onto compressing mkntfs volumes of four cluster sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "resizer/ntfs/ntfs_lznt1.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/support.h"
#include "support/file_bytes.h"

using namespace resizer;
using namespace resizer::ntfs;
using resizer_test::Text;

namespace ntfs_lznt1_tests {

using Bytes = std::vector<uint8_t>;

// A unit of `size` bytes: `stored` at its start, the rest `fill`.
Bytes Unit(const Bytes& stored, uint32_t size = 8192, uint8_t fill = 0xA5) {
    // The non-zero fill exposes a decoder that leaves the tail of the unit untouched, since the
    // expected results have zeros there.
    Bytes unit(size, fill);
    // Data longer than the unit is cut: two stored chunks are 2 * 4098 = 8196 bytes, so an
    // 8192-byte unit loses the last 4.
    std::copy(stored.begin(), stored.begin() + std::min<size_t>(size, stored.size()), unit.begin());
    return unit;
}

// A compressed chunk: its header and data.
Bytes Compressed(const Bytes& data) {
    // The data must be 1 to 4096 bytes long, because the header keeps its length minus one in 12
    // bits.
    Bytes chunk(data.size() + 2);
    chunk[0] = uint8_t(data.size() - 1);
    // The header is little-endian, with the compressed bit and the signature 3 above the length's
    // upper 4 bits. Four bytes of data give 03 B0.
    chunk[1] = uint8_t(0xB0 | (data.size() - 1) >> 8);
    std::copy(data.begin(), data.end(), chunk.begin() + 2);
    return chunk;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Takes the unit by value because DecompressUnit overwrites its buffer, so the caller's unit stays
// as it was.
Bytes Decoded(Bytes unit) {
    DecompressUnit(unit.data(), uint32_t(unit.size()));
    return unit;
}

// `head` then zeros up to `size`.
Bytes Padded(const Bytes& head, uint32_t size = 8192) {
    // The head must not be longer than the size, as it is copied whole.
    Bytes out(size, 0);
    std::copy(head.begin(), head.end(), out.begin());
    return out;
}

Bytes Text8(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Lznt1Test, RefusesOtherSizesAndLeavesTheBuffer) {
    // The accepted sizes are 8, 16, 32 and 64 KiB. These lie below and above that range, with
    // 12288 inside it but not a power of two.
    for (uint32_t size : {0u, 4096u, 12288u, 131072u}) {
        // The extra byte gives size 0 a real buffer and shows a write just past the end.
        Bytes buffer(size + 1, 0x5A);
        std::string error;
        try {
            DecompressUnit(buffer.data(), size);
        } catch (const Common::Error& e) {
            error = Text(e);
        }
        EXPECT_EQ(error, "Internal error: invalid size to decompress") << size;
        // The size must be refused before anything is written.
        EXPECT_EQ(buffer, Bytes(size + 1, 0x5A)) << size;
    }
}

// Chunk headers are 16 bits, low byte first. 0x3FFF is a stored chunk of 4096 bytes, a set top bit
// means compressed, and 0 ends the unit. The header 0x3010 is neither, and the unit then decodes
// to zeros. When a second stored chunk is cut by the unit's end, 4092 of its bytes remain.
TEST(Lznt1Test, HandMadeUnits) {
    Bytes stored(4096);
    for (uint32_t i = 0; i < 4096; ++i) stored[i] = uint8_t(i * 13 + 1);
    const Bytes abc = Text8("abcdefghijklmnopq");
    struct Case {
        const char* what;
        Bytes unit;
        Bytes decoded;
    };
    // A flag byte covers eight items, lowest bit first; a set bit is a two-byte token. After one
    // byte of output, 0x000F means displacement 0 + 1 and length 15 + 3 = 18. 0x1007 means
    // displacement 2 and length 10, so "ab" grows to 12 letters. After 17 bytes the length has 11
    // bits: 0x8002 is displacement 16 + 1 = 17 and length 5, which gives "abcde". In the damaged
    // chunk, 0x1000 reaches back 2 bytes with only "A" written; the next chunk still lands at
    // 4096.
    const Case cases[] = {
        {"only the end marker", Unit({0, 0}), Bytes(8192, 0)},
        {"a stored chunk, then the end marker", Unit(Cat({{0xFF, 0x3F}, stored, {0, 0}})), Padded(stored)},
        {"a stored chunk cut by the end of the unit", Unit(Cat({{0xFF, 0x3F}, stored, {0xFF, 0x3F}, stored})),
         Padded(Cat({stored, Bytes(stored.begin(), stored.end() - 4)}))},
        {"one literal and a run of 18 by displacement 1",
         Unit(Cat({Compressed({0x02, 'x', 0x0F, 0x00}), {0, 0}})), Padded(Bytes(19, 'x'))},
        {"a reference overlapping its own output",
         Unit(Cat({Compressed({0x04, 'a', 'b', 0x07, 0x10}), {0, 0}})), Padded(Text8("abababababab"))},
        // 17 literals: from here the token gives 11 bits to the length.
        {"the token's split after 17 bytes",
         Unit(Cat({Compressed(Cat({{0x00}, Bytes(abc.begin(), abc.begin() + 8), {0x00},
                                   Bytes(abc.begin() + 8, abc.begin() + 16), {0x02, 'q', 0x02, 0x80}})),
                   {0, 0}})),
         Padded(Text8("abcdefghijklmnopqabcde"))},
        {"a flag byte of 0 over only 5 bytes", Unit(Cat({Compressed({0x00, '1', '2', '3', '4', '5'}), {0, 0}})),
         Padded(Text8("12345"))},
        {"a reference before the chunk's start ends that chunk only",
         Unit(Cat({Compressed({0x06, 'A', 0x00, 0x10, 'B'}),
                   Compressed({0x00, 'n', 'e', 'x', 't', '!', '!', '!', '!'})})),
         Cat({Padded(Text8("A"), 4096), Padded(Text8("next!!!!"), 4096)})},
        {"a reference as the first item", Unit(Cat({Compressed({0x01, 0x00, 0x00, 'z'}), {0, 0}})), Bytes(8192, 0)},
        {"a chunk whose data runs into zero padding", Unit(Cat({{0xFF, 0xBF}, {0x00}, Text8("12345678")}), 8192, 0),
         Padded(Text8("12345678"))},
        {"a header neither compressed nor full", Unit(Cat({{0x10, 0x30}, Text8("abc")})), Bytes(8192, 0)},
    };
    // Compares the whole unit, so the bytes behind the decoded data must be zero too.
    for (const Case& c : cases) EXPECT_EQ(Decoded(c.unit), c.decoded) << c.what;
}

// Random and half-valid units of every size decode to their size and stay
// inside their buffers (the address sanitizer watches the reads).
TEST(Lznt1Test, DamagedUnitsStayInside) {
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(20261215);
    for (uint32_t size : {8192u, 16384u, 32768u, 65536u}) {
        for (int round = 0; round < 200; ++round) {
            auto unit = std::make_unique<uint8_t[]>(size);
            for (uint32_t i = 0; i < size; ++i) unit[i] = uint8_t(rng());
            // Every other round, chunk headers that claim to be compressed.
            if (round % 2)
                for (uint32_t at = 0; at + 2 <= size; at += 1 + rng() % 4096) unit[at + 1] |= 0x80;
            // Nothing is compared: the round passes if the call returns without an exception or a
            // bad access.
            DecompressUnit(unit.get(), size);
        }
    }
}

#ifndef _WIN32
using resizer_test::Capture;
using resizer_test::Shell;

// Files copied by ntfscp onto an mkntfs volume with compression on: every
// compression unit that ntfs-3g stored compressed (fewer clusters than the
// unit, the rest a hole) decodes to the file's bytes.
class Lznt1VolumeTest : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        // mkntfs often lives in an sbin directory that an ordinary user's PATH lacks.
        if (Shell("PATH=$PATH:/usr/sbin:/sbin; command -v mkntfs >/dev/null && command -v ntfscp >/dev/null") != 0) {
            // In CI a missing tool is a failure, so that these tests cannot drop out unnoticed;
            // elsewhere they are skipped.
            if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "mkntfs or ntfscp missing";
            GTEST_SKIP() << "mkntfs or ntfscp missing";
        }
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char pattern[] = "/tmp/wzt-ntfs-lznt1-XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        dir_ = made;
    }
    void TearDown() override {
        // After a skip no directory was made and dir_ is still empty, so there is nothing to
        // remove.
        if (!dir_.empty()) (void)Shell("rm -rf " + dir_);
    }
    std::string dir_;
};

Bytes ReadFile(const std::string& path) {
    return Testing::ReadFileBytes<Bytes>(path);
}

void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// The contents: text, runs, a mix of random and repeated stretches (units
// that compress only in part), and random bytes (units stored plain).
std::vector<std::pair<std::string, Bytes>> Contents() {
    std::vector<std::pair<std::string, Bytes>> files;
    std::string text;
    for (int i = 0; i < 9000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + " of a compressible text\n";
    files.emplace_back("text.txt", Bytes(text.begin(), text.end()));
    Bytes runs;
    // Runs of 1 to 700 equal bytes, for example 1, 38 and 75 for the first three, give references
    // of many lengths.
    for (int i = 0; i < 300; ++i) runs.insert(runs.end(), 1 + i * 37 % 700, uint8_t(i));
    files.emplace_back("runs.bin", runs);
    std::mt19937 rng(7);
    Bytes mixed;
    for (int i = 0; i < 120; ++i) {
        // Each stretch is shorter than a 4096-byte chunk, so random and repeated data meet within
        // the chunks.
        for (int k = 0; k < 1500; ++k) mixed.push_back(uint8_t(rng()));
        for (int k = 0; k < 1500; ++k) mixed.push_back(uint8_t("repeat"[k % 6]));
    }
    files.emplace_back("mixed.bin", mixed);
    // Longer than the largest unit of 64 KiB, so even with 4096-byte clusters there is one full
    // unit of random data.
    Bytes random(70000);
    for (auto& b : random) b = uint8_t(rng());
    files.emplace_back("random.bin", random);
    return files;
}

// Reads the image through the processor's own record and run list code, then checks each unit
// against the file's bytes.
TEST_P(Lznt1VolumeTest, DecodesWhatNtfs3gCompressed) {
    const uint32_t cluster = GetParam();
    const std::string image = dir_ + "/v.img";
    // The option -C turns compression on for the new volume, so files copied in afterwards are
    // compressed.
    ASSERT_EQ(Shell("truncate -s 12M " + image + " && PATH=$PATH:/usr/sbin:/sbin mkntfs -F -Q -q -C -c " +
                    std::to_string(cluster) + " " + image + " >/dev/null 2>&1"),
              0);
    const auto files = Contents();
    for (const auto& [name, data] : files) {
        WriteFile(dir_ + "/" + name, data);
        ASSERT_EQ(Shell("ntfscp -f " + image + " " + dir_ + "/" + name + " " + name + " >/dev/null 2>&1"), 0);
    }
    const Bytes bytes = ReadFile(image);
    Fdisk::MemoryDisk disk(bytes.size() / 512, 512);
    disk.Bytes() = bytes;
    NTFSProcessor p;
    p.SetPlacement(&disk, 512, 0, bytes.size() / 512, nullptr, nullptr, nullptr, nullptr);
    // The boot sector must be read first, as it gives the geometry for finding the system files;
    // the file records below need both.
    p.ReadSuperblock();
    p.ReadSystemFiles();
    // An NTFS compression unit is 16 clusters, so clusters of 512 to 4096 bytes give exactly the
    // four unit sizes the decoder accepts.
    const uint32_t unitClusters = 16;
    const uint32_t unitBytes = unitClusters * cluster;
    uint32_t compressedUnits = 0, plainUnits = 0;
    for (const auto& [name, data] : files) {
        const std::string listing = Capture("ntfsls -i " + image + " | grep ' " + name + "$'");
        // The listing begins with the record number; stoul skips leading blanks and stops behind
        // the digits.
        const uint32_t number = uint32_t(std::stoul(listing));
        FileRecord record(&p, false);
        record.Load(number);
        uint8_t* attribute = record.FindAttr(kAttrData, 0, nullptr, 0);
        ASSERT_NE(attribute, nullptr) << name;
        // A resident attribute keeps its data in the record and has no run list to follow.
        ASSERT_TRUE(IsNonResident(attribute)) << name;
        ASSERT_EQ(AttrFlags(attribute) & kAttrCompressionMask, 1) << name;
        // The clusters of every VCN (kNone32 in holes).
        std::vector<uint32_t> lcns;
        RunlistReader runs(&p, attribute);
        uint32_t lcn, length;
        // Holes get one entry per cluster as well, so that the index into lcns stays equal to the
        // VCN.
        while (runs.Next(lcn, length))
            for (uint32_t i = 0; i < length; ++i) lcns.push_back(lcn == kNone32 ? kNone32 : lcn + i);
        for (uint64_t start = 0; start < data.size(); start += unitBytes) {
            const uint32_t first = uint32_t(start / cluster);
            uint32_t allocated = 0;
            // A compressed unit keeps its data in its first clusters and leaves the rest as a
            // hole, so counting up to the first hole gives the stored length.
            while (allocated < unitClusters && first + allocated < lcns.size() &&
                   lcns[first + allocated] != kNone32)
                ++allocated;
            // The zeros behind the stored clusters stand for the hole and read as an end marker.
            Bytes unit(unitBytes, 0);
            for (uint32_t i = 0; i < allocated; ++i)
                std::memcpy(unit.data() + size_t(i) * cluster, bytes.data() + uint64_t(lcns[first + i]) * cluster,
                            cluster);
            // The last unit may reach past the end of the file; only the file's own bytes are
            // compared.
            const size_t valid = std::min<size_t>(unitBytes, data.size() - start);
            const Bytes want(data.begin() + start, data.begin() + start + valid);
            // With all 16 clusters allocated nothing was saved, so the unit holds plain data and
            // must not be decoded.
            if (allocated == unitClusters) {
                ++plainUnits;
                EXPECT_EQ(Bytes(unit.begin(), unit.begin() + valid), want) << name << " plain unit at " << start;
                continue;
            }
            ++compressedUnits;
            DecompressUnit(unit.data(), unitBytes);
            EXPECT_EQ(Bytes(unit.begin(), unit.begin() + valid), want) << name << " unit at " << start;
        }
    }
    // Without these counts the test could pass although one of the two kinds of unit never
    // occurred.
    EXPECT_GT(compressedUnits, 4u);
    EXPECT_GT(plainUnits, 0u);
}

// NTFS compresses only with clusters of up to 4096 bytes.
INSTANTIATE_TEST_SUITE_P(ClusterSizes, Lznt1VolumeTest, ::testing::Values(512u, 1024u, 2048u, 4096u));
#endif

}  // namespace ntfs_lznt1_tests
