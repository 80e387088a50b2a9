#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "da_api/da_api.h"
#include "da_api/seams/resizer_seam.h"
#include "da_api/state/volume_fs_object.h"
#include "engine/vol_handler.h"
#include "fdisk/simple_disk.h"
#include "resizer/error.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/no_resize.h"
#include "resizer/nofs/nofs.h"
#include "resizer/reiserfs/reiserfs.h"
#include "resizer/request.h"
#include "../memory_model.h"

namespace resizer_seam_tests {

// Every field of the command interface's record survives the trip through
// the resizers' record and back.
TEST(ResizerSeamTest, RecordsConvertFieldByField) {
    DaApi::PartitionParameters in;
    in.sectorSize = 4096;
    in.start = 1001;
    in.length = 1002;
    in.fsKind = 10;
    in.error = Common::Error(1, 2, 0x70019, "File record corrupted");
    in.warnings = 1003;
    in.fsSize = 1004;
    in.sectorsPerBlock = 8;
    in.blocks = 1005;
    in.blocksFree = 1006;
    in.bootValue = 1007;
    in.optionWord = 1008;
    in.fatValue = 1009;
    in.fatCount = 2;
    in.rootEntries16 = 1010;
    in.rootUsed = 1011;
    in.inode = 1012;
    in.inodes = 1013;
    in.inodeBytes = 1014;
    std::memcpy(in.label, u"LABEL", 12);
    for (int i = 0; i < 16; ++i) in.serial[i] = uint8_t(i + 1);
    in.useful = 1015;
    in.blocksBad = 1016;
    in.inodesFree = 1017;
    in.files = 1018;
    in.dirs = 1019;
    in.linksHard = 1020;
    in.linksSym = 1021;
    in.devsBlock = 1022;
    in.devsChar = 1023;
    in.sockets = 1024;
    in.fifos = 1025;
    in.journal = 1026;
    in.safeShrinkSize = 1027;
    resizer::PartitionInfo info;
    Resizer::ToPartitionInfo(in, info);
    EXPECT_EQ(info.conditionFlags, 1003u);
    EXPECT_EQ(info.fsSectors, 1004u);
    EXPECT_EQ(info.reservedSectors, 1007u);
    EXPECT_EQ(info.fsOptions, 1008u);
    EXPECT_EQ(info.fatSize, 1009u);
    EXPECT_EQ(info.totalFileBytes, 1015u);
    EXPECT_EQ(info.minimumSectors, 1027u);
    EXPECT_EQ(info.disk, nullptr);   // no engine disk of number 0
    DaApi::PartitionParameters out;
    Resizer::ToParameters(info, out);
    EXPECT_EQ(out.sectorSize, in.sectorSize);
    EXPECT_EQ(out.start, in.start);
    EXPECT_EQ(out.length, in.length);
    EXPECT_EQ(out.fsKind, in.fsKind);
    EXPECT_EQ(out.error.GetCode(), 0x70019u);
    const uint64_t a[] = {out.warnings, out.fsSize, out.sectorsPerBlock, out.blocks, out.blocksFree, out.bootValue,
                          out.optionWord, out.fatValue, out.fatCount, out.rootEntries16, out.rootUsed, out.inode,
                          out.inodes, out.inodeBytes, out.useful, out.blocksBad, out.inodesFree, out.files, out.dirs,
                          out.linksHard, out.linksSym, out.devsBlock, out.devsChar, out.sockets, out.fifos,
                          out.journal, out.safeShrinkSize};
    const uint64_t b[] = {in.warnings, in.fsSize, in.sectorsPerBlock, in.blocks, in.blocksFree, in.bootValue,
                          in.optionWord, in.fatValue, in.fatCount, in.rootEntries16, in.rootUsed, in.inode,
                          in.inodes, in.inodeBytes, in.useful, in.blocksBad, in.inodesFree, in.files, in.dirs,
                          in.linksHard, in.linksSym, in.devsBlock, in.devsChar, in.sockets, in.fifos,
                          in.journal, in.safeShrinkSize};
    for (size_t i = 0; i < sizeof a / sizeof a[0]; ++i) EXPECT_EQ(a[i], b[i]) << i;
    EXPECT_EQ(std::memcmp(out.label, in.label, sizeof in.label), 0);
    EXPECT_EQ(std::memcmp(out.serial, in.serial, sizeof in.serial), 0);
}

// The resizers' notification reaches the command interface's sink as eight
// words, the 64-bit values low word first.
TEST(ResizerSeamTest, ProgressNotificationBecomesEightWords) {
    struct Sink : Resizer::ResizerCallback {
        int32_t Progress(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g,
                         int32_t h) override {
            words = {a, b, c, d, e, f, g, h};
            return 0;
        }
        std::vector<int32_t> words;
    } sink;
    resizer::ResizerCallback& asResizer = sink;
    asResizer.Notify(500, 1000, 0x0000000200000003ull, 0x0000000400000005ull, 0x0000000600000007ull);
    EXPECT_EQ(sink.words, (std::vector<int32_t>{500, 1000, 3, 2, 5, 4, 7, 6}));
}

// What reaches the core and what keeps the seam's answers: merges of kinds
// with processors answer "Merge impossible", anything needing a kind
// without one its "not available" code.
TEST(ResizerSeamTest, AnswersByRegisteredKinds) {
    Resizer::RegisterNoFSProcessor();
    DaApi::PartitionParameters raw;
    raw.sectorSize = 512;
    raw.start = 100;
    raw.length = 1000;
    // HFS+ has no processor in the program.
    DaApi::PartitionParameters hfs = raw;
    hfs.fsKind = Resizer::kFsHfsPlus;
    DaApi::PartitionParameters place = raw;
    place.length = 3000;
    struct Case {
        const DaApi::PartitionParameters* source;
        const DaApi::PartitionParameters* second;
        uint32_t fs;
        uint32_t merge;
        uint32_t resize;
    } cases[] = {
        {&raw, &raw, Resizer::kFsNone, 0x70024, 0x70001},   // no disk behind the raw records
        {&raw, &hfs, Resizer::kFsNone, 0x70007, 0x70001},
        {&hfs, &raw, Resizer::kFsHfsPlus, 0x70007, 0x70007},
        {&raw, &raw, Resizer::kFsHfsPlus, 0x70007, 0x70007},
    };
    for (const auto& c : cases) {
        Resizer::RunObjects objects;
        objects.target = &place;
        objects.source = c.source;
        objects.second = c.second;
        Resizer::OperationParameters request;
        request.fs = c.fs;
        uint64_t size = 0;
        EXPECT_EQ(Resizer::MergeFileSystems(objects, request, size).GetCode(), c.merge) << c.fs;
        bool partly = true;
        EXPECT_EQ(Resizer::ResizeFileSystem(objects, request, partly).GetCode(), c.resize) << c.fs;
        EXPECT_FALSE(partly);
    }
    Resizer::OperationParameters request;
    uint64_t size = 0;
    EXPECT_TRUE(Resizer::CalculateLayout(request, 777, size).IsEmpty());
    EXPECT_EQ(size, 777u);
    request.fs = Resizer::kFsHfsPlus;
    EXPECT_EQ(Resizer::CalculateLayout(request, 777, size).GetCode(), 0x70008u);
}

// The registrations reach the factory table: the engine scope's
// registration stores the FAT12/16, FAT32, HPFS, NTFS, ext2/3/4, ReiserFS
// and swap processors, the boot-loader engine's extra registration adds XFS,
// JFS and Reiser4.
TEST(ResizerSeamTest, RegistrationsFillTheSlotsOfTheBuiltProcessors) {
    resizer::ResetProcessorFactoriesForTesting();
    const uint32_t engineKinds = (1u << Resizer::kFsFat16) | (1u << Resizer::kFsFat32) | (1u << Resizer::kFsHpfs) |
                                 (1u << Resizer::kFsNtfs) | (1u << Resizer::kFsExt2) | (1u << Resizer::kFsExt3) | (1u << Resizer::kFsExt4) |
                                 (1u << Resizer::kFsReiser) | (1u << Resizer::kFsLinuxSwap);
    DaApi::DaApiRegisterResizers();
    EXPECT_EQ(Resizer::RegisteredKinds(), engineKinds);
    DaApi::DaApiRegisterExtraResizers();
    EXPECT_EQ(Resizer::RegisteredKinds(), engineKinds | (1u << Resizer::kFsXfs) | (1u << Resizer::kFsJfs) | (1u << Resizer::kFsReiser4));
    // Again: the same factories again.
    DaApi::DaApiRegisterResizers();
    DaApi::DaApiRegisterExtraResizers();
    EXPECT_EQ(Resizer::RegisteredKinds(), engineKinds | (1u << Resizer::kFsXfs) | (1u << Resizer::kFsJfs) | (1u << Resizer::kFsReiser4));
    Resizer::RegisterNoFSProcessor();
}

// ---- the query forms ------------------------------------------------------------

// A test-only kind in the empty slot 16: it recognises a partition whose
// first sector begins with "PROBE" and keeps the read modes it is asked for.
std::vector<uint32_t>& ProbeReads() {
    static std::vector<uint32_t> modes;
    return modes;
}

class ProbeProcessor : public resizer::NoResizeFSProcessor {
public:
    uint32_t GetKind() const override { return kProbeKind; }
    void ReadSuperblock() override {
        static Common::ErrorRecord notProbe =
            resizer::MakeStaticErrorRecord(1, 0x5EA3, resizer::kErrInvalidFormat, "Invalid format");
        resizer::SectorBuffer sector(sectorSize, sectorSize);
        ReadSectors(0, 1, sector.Data());
        if (std::memcmp(sector.Data(), "PROBE", 5) != 0) throw resizer::InvalidFileSystem(&notProbe);
        sectorsPerBlock = 1;
        blockCount = uint32_t(fsSectors);
        freeBlocks = 0;
    }
    void ReadControlStructures(uint32_t mode, const resizer::PartitionInfo*) override { ProbeReads().push_back(mode); }
    void GetBitmap(resizer::Bitmap*) override {}
    static constexpr uint32_t kProbeKind = 16;
};

resizer::FSProcessor* CreateProbe() { return new ProbeProcessor; }

// The command interface asks for a full read by an open for writing: with
// the volume held locked that is the full form, otherwise the quick one once
// the complete resizer set is registered (detection only before).
TEST(ResizerSeamTest, QueryFormChosenByFullReadLockAndRegistration) {
    const struct {
        bool fullRead, locked, registered;
        uint32_t form;
    } cases[] = {
        {false, false, false, 0x8}, {false, true, true, 0x8}, {true, false, false, 0x8},
        {true, false, true, 0x9},   {true, true, false, 0x18}, {true, true, true, 0x18},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Resizer::QueryFormFor(c.fullRead, c.locked, c.registered), c.form)
            << c.fullRead << c.locked << c.registered;
}

// Each form reaches the recognised processor as its request: detection
// reads no control structures, the quick form asks for the quick read, the
// locked form for the full one.
TEST(ResizerSeamTest, QueryFormsReadWhatTheyName) {
    Resizer::RegisterNoFSProcessor();
    resizer::RegisterProcessorFactory(ProbeProcessor::kProbeKind, CreateProbe);
    Fdisk::MemoryDisk disk(200);
    std::memcpy(disk.Bytes().data() + 100 * 512, "PROBE", 5);
    const struct {
        uint32_t form;
        std::vector<uint32_t> modes;
    } cases[] = {{Resizer::kQueryDetect, {}}, {Resizer::kQueryQuick, {1}}, {Resizer::kQueryLockedFull, {0}}};
    for (const auto& c : cases) {
        ProbeReads().clear();
        DaApi::PartitionParameters out;
        EXPECT_TRUE(Resizer::QueryFileSystemInfo(disk, 100, 50, out, c.form).IsEmpty()) << c.form;
        EXPECT_EQ(out.fsKind, ProbeProcessor::kProbeKind) << c.form;
        EXPECT_EQ(out.blocks, 50u) << c.form;
        EXPECT_EQ(ProbeReads(), c.modes) << c.form;
    }
    resizer::RegisterProcessorFactory(ProbeProcessor::kProbeKind, nullptr);
}

// A memory disk whose first `holeEnd` sectors cannot be read; it counts the
// reads it is asked for.
class HoleDisk : public Fdisk::MemoryDisk {
public:
    HoleDisk(uint64_t sectors, uint64_t holeEnd) : Fdisk::MemoryDisk(sectors), holeEnd_(holeEnd) {}
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        if (operation != Fdisk::kIoRead) return Fdisk::MemoryDisk::Io(operation, sector, buffer, count);
        ++reads;
        if (sector < holeEnd_) return Common::Error(1, 2, 0x1234, "Read error");
        return Fdisk::MemoryDisk::Io(operation, sector, buffer, count);
    }
    int reads = 0;

private:
    uint64_t holeEnd_;
};

// With the swap processor registered, a swap area is recognised with its
// label and pages; a range whose first sector cannot be read (as the
// easy-volume pseudo-disk's ranges) holds nothing recognisable: kind 0, no
// error, and nothing read after that sector.
TEST(ResizerSeamTest, SwapRecognisedAndAnUnreadableRangeIsNoFileSystem) {
    Resizer::RegisterNoFSProcessor();
    Resizer::RegisterLinuxSwapProcessor();
    HoleDisk disk(300, 64);
    uint8_t* page = disk.Bytes().data() + 64 * 512;
    const uint32_t version = 1, lastPage = 9;
    std::memcpy(page + 1024, &version, 4);   // little-endian host, as the tests' images
    std::memcpy(page + 1028, &lastPage, 4);
    std::memcpy(page + 1052, "SWAP", 4);
    std::memcpy(page + 4086, "SWAPSPACE2", 10);

    DaApi::PartitionParameters swap;
    EXPECT_TRUE(Resizer::QueryFileSystemInfo(disk, 64, 100, swap).IsEmpty());
    EXPECT_EQ(swap.fsKind, Resizer::kFsLinuxSwap);
    EXPECT_EQ(swap.blocks, 10u);
    EXPECT_EQ(std::u16string(swap.label), u"SWAP");

    disk.reads = 0;
    DaApi::PartitionParameters hole;
    hole.fsKind = 99;
    EXPECT_TRUE(Resizer::QueryFileSystemInfo(disk, 0, 100, hole).IsEmpty());
    EXPECT_EQ(hole.fsKind, Resizer::kFsNone);
    EXPECT_TRUE(hole.error.IsEmpty());
    EXPECT_EQ(hole.start, 0u);
    EXPECT_EQ(hole.length, 100u);
    EXPECT_EQ(disk.reads, 1);
}

// A memory disk that keeps the range of every read and counts the writes.
class WatchedDisk : public Fdisk::MemoryDisk {
public:
    using Fdisk::MemoryDisk::MemoryDisk;
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        if (operation == Fdisk::kIoWrite) ++writes;
        if (operation == Fdisk::kIoRead) {
            lowest = std::min(lowest, sector);
            highest = std::max(highest, sector + count);
        }
        return Fdisk::MemoryDisk::Io(operation, sector, buffer, count);
    }
    void Forget() {
        writes = 0;
        lowest = UINT64_MAX;
        highest = 0;
    }
    int writes = 0;
    uint64_t lowest = UINT64_MAX, highest = 0;
};

// With the engine scope's registration a ReiserFS volume is recognised in
// every query form with its size, free blocks and label, reading only
// inside its range and writing nothing (queries run on every partition at
// each engine open).
TEST(ResizerSeamTest, ReiserFSRecognisedInEveryFormWithoutWriting) {
    constexpr uint64_t kFirst = 64, kCount = 20000;
    WatchedDisk disk(kFirst + kCount + 100);
    {
        resizer::ReiserFSProcessor format;
        format.SetPlacement(&disk, 512, kFirst, kCount, nullptr, nullptr, nullptr, nullptr);
        resizer::OperationParameters params;
        params.blockSize = 2;
        params.setVolumeLabel = 1;
        std::memcpy(params.volumeLabel, u"seam", sizeof u"seam");
        format.CalculateParameters(&params, nullptr);
        format.Format();
    }
    Resizer::RegisterNoFSProcessor();
    Resizer::RegisterReiserFSProcessor();
    for (uint32_t form : {Resizer::kQueryDetect, Resizer::kQueryQuick, Resizer::kQueryLockedFull}) {
        SCOPED_TRACE(form);
        disk.Forget();
        DaApi::PartitionParameters out;
        const Common::Error error = Resizer::QueryFileSystemInfo(disk, kFirst, kCount, out, form);
        EXPECT_TRUE(error.IsEmpty());
        EXPECT_EQ(out.fsKind, Resizer::kFsReiser);
        EXPECT_EQ(out.blocks, 10000u);
        EXPECT_EQ(out.blocksFree, 10000u - 2 - 8192);
        EXPECT_EQ(std::u16string(out.label), u"seam");
        EXPECT_EQ(out.dirs, 1u);
        EXPECT_EQ(out.files, 0u);
        EXPECT_EQ(disk.writes, 0);
        EXPECT_GE(disk.lowest, kFirst);
        EXPECT_LE(disk.highest, kFirst + kCount);
    }
    resizer::RegisterProcessorFactory(Resizer::kFsReiser, nullptr);
}

// With the FAT processors registered, FAT12/16 and FAT32 volumes are
// recognised by them in every query form: kind, cluster count, the FAT12
// mark the engine writes partition types from, and the label (from the
// root directory, which detection alone does not read), reading only
// inside the range and writing nothing.
TEST(ResizerSeamTest, FatRecognisedInEveryFormWithoutWriting) {
    struct Case {
        uint32_t kind;
        uint64_t count;
        bool fat12;
    } cases[] = {{Resizer::kFsFat16, 4000, true}, {Resizer::kFsFat16, 8000, false}, {Resizer::kFsFat32, 140000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        constexpr uint64_t kFirst = 64;
        WatchedDisk disk(kFirst + c.count + 100);
        uint32_t clusters = 0;
        Resizer::RegisterNoFSProcessor();
        resizer::RegisterFATProcessors();
        {
            std::unique_ptr<resizer::FSProcessor> format = resizer::CreateProcessor(c.kind);
            ASSERT_TRUE(format);
            format->SetPlacement(&disk, 512, kFirst, c.count, nullptr, nullptr, nullptr, nullptr);
            resizer::OperationParameters params;
            params.setVolumeLabel = 1;
            std::memcpy(params.volumeLabel, u"SEAM", sizeof u"SEAM");
            format->CalculateParameters(&params, nullptr);
            format->Format();
            clusters = format->blockCount;
        }
        for (uint32_t form : {Resizer::kQueryDetect, Resizer::kQueryQuick, Resizer::kQueryLockedFull}) {
            SCOPED_TRACE(form);
            disk.Forget();
            DaApi::PartitionParameters out;
            const Common::Error error = Resizer::QueryFileSystemInfo(disk, kFirst, c.count, out, form);
            EXPECT_TRUE(error.IsEmpty());
            EXPECT_EQ(out.fsKind, c.kind);
            EXPECT_EQ(out.blocks, clusters);
            EXPECT_EQ((out.optionWord & 1) != 0, c.fat12);
            EXPECT_EQ((out.flags & DaApi::kParamFat12) != 0, c.fat12);
            EXPECT_EQ(std::u16string(out.label), u"SEAM");
            EXPECT_EQ(disk.writes, 0);
            EXPECT_GE(disk.lowest, kFirst);
            EXPECT_LE(disk.highest, kFirst + c.count);
        }
    }
    resizer::ResetProcessorFactoriesForTesting();
    Resizer::RegisterNoFSProcessor();
}

// A plain disk whose sectors are kept in memory.
class SectorDisk : public Engine::PlainDisk {
public:
    SectorDisk(Engine::Computer* owner, uint64_t sectors) : PlainDisk(owner), bytes(sectors * 512) {
        SetLastSector(sectors - 1);
    }
    Common::Error OpInt(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        if (operation == Fdisk::kIoRead) std::memcpy(buffer, bytes.data() + sector * 512, count * 512);
        return Common::Error();
    }
    std::vector<uint8_t> bytes;
};

class RangeQueryTest : public DaApi::MemoryModelTest {
protected:
    void SetUp() override {
        MemoryModelTest::SetUp();
        Resizer::RegisterNoFSProcessor();
        resizer::RegisterProcessorFactory(ProbeProcessor::kProbeKind, CreateProbe);
        disk_ = new SectorDisk(local_, 4096);
        local_->disks.Append(disk_);
        tables_.push_back(std::make_unique<Engine::TableHolder>(disk_, 0, 0, nullptr));
        std::memcpy(disk_->bytes.data() + 2048 * 512, "PROBE", 5);
        holder_ = AddPartition(disk_, 0, 2048, 0x83, 0, {});
    }
    void TearDown() override {
        holder_->AttachVolume(nullptr);
        resizer::RegisterProcessorFactory(ProbeProcessor::kProbeKind, nullptr);
        MemoryModelTest::TearDown();
    }
    SectorDisk* disk_ = nullptr;
    Engine::PartitionHolder* holder_ = nullptr;
};

// The file-system object of a partition reads in the form its open asks
// for: a read-only open detects; an open for writing reads fully, in the
// quick form once the resizers are registered and in the full form while
// the partition's volume is held locked, again after a lighter read, and
// never again for a read that takes no more.
TEST_F(RangeQueryTest, OpenForWritingReadsTheFileSystemFully) {
    const struct {
        const char* name;
        bool registered;
        bool volume;
        uint32_t lockMode;
        std::vector<uint32_t> modes;  // of the writable open after a read-only one
    } cases[] = {
        {"not registered: detection again is not read", false, false, 0, {}},
        {"registered: the quick read", true, false, 0, {1}},
        {"a partition without a volume locks nothing", true, false, 2, {1}},
        {"a volume not held: the quick read", true, true, 0, {1}},
        {"a volume held locked: the full read", true, true, 2, {0}},
        {"held locked before registration: the full read", false, true, 1, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaApi::Module().resizersRegistered = c.registered ? 1 : 0;
        // The holder's reference is the handler's only one.
        holder_->AttachVolume(c.volume ? new Engine::VolHandler(c.lockMode) : nullptr);
        DaApi::RangeFsObject object(disk_, 2048, 1000);
        object.ownerId = holder_->GetId();
        bool changed = false;
        ProbeReads().clear();
        EXPECT_TRUE(object.Open(DaApi::kFsOpenReadOnly, changed).IsEmpty());
        EXPECT_TRUE(changed);
        EXPECT_EQ(object.Parameters().fsKind, ProbeProcessor::kProbeKind);
        EXPECT_TRUE(ProbeReads().empty());
        EXPECT_TRUE(object.Open(DaApi::kFsOpenWritable, changed).IsEmpty());
        EXPECT_FALSE(changed);
        EXPECT_EQ(ProbeReads(), c.modes);
        // What was read answers the same open again.
        EXPECT_TRUE(object.Open(DaApi::kFsOpenWritable, changed).IsEmpty());
        EXPECT_TRUE(object.Open(DaApi::kFsOpenReadOnly, changed).IsEmpty());
        EXPECT_EQ(ProbeReads(), c.modes);
        holder_->AttachVolume(nullptr);
    }
    DaApi::Module().resizersRegistered = 0;
}

}  // namespace resizer_seam_tests
