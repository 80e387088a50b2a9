// What the volume handler base answers for operations a platform does not
// supply, the sector view it keeps, the snapshot volume interface's
// defaults, the catalog texts of the volume codes, and the bounds of a
// volume's sectors seen as a sector interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/disk.h"
#include "engine/vol_handler.h"
#include "engine/volume_errors.h"
#include "engine/volume_sectors.h"
#include "fdisk/fdisk_error.h"
#include "fdisk/snapshot_volume.h"
#include "support/catalog_fixture.h"

namespace {

using namespace Engine;

std::u16string Text(const Common::Error& error) {
    std::u16string text;
    error.GetText(text);
    return text;
}

// Overrides nothing, so each call on it lands in the VolHandler base itself.
class BaseHandler : public VolHandler {
public:
    BaseHandler() : VolHandler(0) {}
};

// The five failing calls run while the table is being built, so letter and counter already hold
// what the base wrote by the time the loop starts.
TEST(VolumeBase, PlatformOperationsAnswerInternalErrors) {
    Testing::EnsureProductCatalog();
    // Given up with Release at the end instead of delete, because handlers are reference counted;
    // nothing may use the pointer after that.
    auto* handler = new BaseHandler();
    uint8_t letter = 1;
    uint64_t counter = 1;
    const struct {
        Common::Error error;
        uint32_t code;
        const char16_t* text;
    } cases[] = {
        {handler->VolExtend(10), kErrBaseVolExtend, u"Internal error: base vol_handler::VolExtend called."},
        {handler->VolGetLetter(letter), kErrBaseVolGetLetter, u"Internal error: base vol_handler::VolGetLetter called."},
        {handler->VolGetWriteCounter(counter), kErrBaseVolWriteCounter,
         u"Internal error: base vol_handler::VolGetWriteCounter called."},
        {handler->VolLockFast(), kErrBaseVolLockFast, u"Internal error: base vol_handler::VolLockFast called."},
        {handler->VolCreateInt(nullptr, 0, 1, 0), kErrBaseVolCreateInt,
         u"Internal error: base vol_handler::VolCreateInt called."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.GetCode(), c.code);
        EXPECT_EQ(Text(c.error), c.text);
    }
    // Both started at 1, so the zeros show that the base clears the caller's variable even though
    // it returns an error.
    EXPECT_EQ(letter, 0);
    EXPECT_EQ(counter, 0u);
    // The harmless ones succeed and report nothing.
    bool restart = true;
    // The flag goes in as true, so reading false afterwards proves that the call writes it.
    EXPECT_TRUE(handler->VolSetLetter('E', restart).IsEmpty());
    EXPECT_FALSE(restart);
    uint32_t state = 7;
    // A false result still fills the output: the 7 is replaced by the "off" state, so callers
    // never read a stale value.
    EXPECT_FALSE(handler->QueryState(state));
    EXPECT_EQ(state, uint32_t(kSystemRestoreOff));
    EXPECT_FALSE(handler->VolSetSystemRestore(true));
    EXPECT_EQ(handler->systemRestoreState, uint32_t(kSystemRestoreAsk));
    // Three entries and a kind of 9 go in, so the empty list and the ordinary kind can only have
    // been set by the call. The GUID and path checks below work the same way.
    std::vector<VolumeLocation> locations(3);
    uint32_t kind = 9;
    EXPECT_TRUE(handler->VolGetLocations(locations, kind).IsEmpty());
    EXPECT_TRUE(locations.empty());
    EXPECT_EQ(kind, uint32_t(kVolumeOrdinary));
    std::vector<uint8_t> guid(16);
    EXPECT_TRUE(handler->VolGetSysGuid(guid).IsEmpty());
    EXPECT_TRUE(guid.empty());
    const char16_t* path = u"x";
    EXPECT_TRUE(handler->VolGetPath(path).IsEmpty());
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(handler->VolCreateSnapshot(), nullptr);
    EXPECT_FALSE(handler->VolCanSnapshot());
    // The sector view of a range; 512-byte sectors until a device says more.
    EXPECT_EQ(handler->GetSectorSize(), 512u);
    // The view is a base sector and a length in sectors, and it can be set without a device.
    handler->SetView(nullptr, 2048, 4096);
    EXPECT_EQ(handler->GetBaseSector(), 2048u);
    EXPECT_EQ(handler->GetSectorCount(), 4096u);
    // Replaces both the sector size and the count: 4096 sectors of 512 bytes become 100 sectors of
    // 4096 bytes.
    handler->SetSectorGeometry(4096, 100);
    EXPECT_EQ(handler->GetSectorSize(), 4096u);
    EXPECT_EQ(handler->GetSectorCount(), 100u);
    handler->Release();
}

// Answers just enough for an object to exist. The functions the next test calls are left to the
// base on purpose; overriding one here would make that test check this class instead of the
// defaults.
class PlainSnapshot : public Fdisk::SnapshotVolume {
public:
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetLastSector() const override { return 0; }
    Fdisk::ChsAddress GetGeometry() const override { return {}; }
    Common::Error Io(uint32_t, uint64_t, void*, uint64_t) override { return Common::Error(); }
    Common::Error Prepare(uint32_t) override { return Common::Error(); }
    Common::Error SetBitmap(uint64_t, uint32_t, uint64_t, const uint8_t*) override { return Common::Error(); }
    Common::Error GetReadInfo(Fdisk::SnapshotVolume*&, uint64_t&) override { return Common::Error(); }
    Common::Error GetVolumeStat(uint64_t&) override { return Common::Error(); }
    bool IsDirectKind() const override { return false; }
    bool IsSnapshotKind() const override { return false; }
    uint32_t GetBlockSectors() const override { return 1; }
    int32_t GetUnusedAnswer() const override { return -1; }
    Common::Error AllocateMemory(size_t, void*&) override { return Common::Error(); }
    Common::Error GetOpenedFileIds(std::vector<uint64_t>&) override { return Common::Error(); }
};

TEST(VolumeBase, SnapshotInterfaceDefaults) {
    Testing::EnsureProductCatalog();
    PlainSnapshot snapshot;
    EXPECT_EQ(snapshot.GetTempFileId(), 0u);
    // The default key is the object's own address, so two snapshots alive at once do not share a
    // group unless a class overrides this.
    EXPECT_EQ(snapshot.GetGroupKey(), &snapshot);
    EXPECT_FALSE(snapshot.JoinSet(&snapshot));
    EXPECT_FALSE(snapshot.HasBlockDevice());
    // Each unsupported operation has a code and text of its own, so a caller can tell which
    // request was turned down.
    const Common::Error handle = snapshot.SetSnapshotHandle(1);
    EXPECT_EQ(handle.GetCode(), uint32_t(Fdisk::kErrSnapshotHandleUnsupported));
    EXPECT_EQ(Text(handle), u"Snapshot handle setting is not supported.");
    const Common::Error vss = snapshot.SetVssEntries(nullptr, 0);
    EXPECT_EQ(vss.GetCode(), uint32_t(Fdisk::kErrSnapshotVssUnsupported));
    EXPECT_EQ(Text(vss), u"VSS snapshot parameters setting is not supported.");
    const Common::Error device = snapshot.CreateBlockDevice();
    EXPECT_EQ(device.GetCode(), uint32_t(Fdisk::kErrSnapshotBlockDeviceUnsupported));
    EXPECT_EQ(Text(device), u"Snapshot block device creation is not supported.");
    const Common::Error ext2 = snapshot.SetExt2Optimization(true);
    EXPECT_EQ(ext2.GetCode(), uint32_t(Fdisk::kErrSnapshotExt2Unsupported));
    EXPECT_EQ(Text(ext2), u"Snapshot optimization for Ext2/Ext3 is not supported.");
}

// Every volume code has its catalog text; the block limit carries its count.
TEST(VolumeBase, VolumeCodesHaveTexts) {
    Testing::EnsureProductCatalog();
    // Walks 0x100000 to 0x100FFF. A null means the code is not in use and is passed over; a text
    // that exists must not be empty.
    for (uint32_t code = 0x100000; code < 0x101000; ++code) {
        const char16_t* text = VolumeCodeText(code);
        if (text) {
            EXPECT_NE(text[0], u'\0') << std::hex << code;
        }
    }
    // The scan above would also pass if every lookup returned null, so these codes must have a
    // text. The last two, 0x10C447 and 0x10C466, lie beyond the scanned range.
    for (uint32_t code : {0x100025u, 0x1000C4u, 0x1000D0u, 0x10003Fu, 0x100041u, 0x10C447u, 0x10C466u})
        EXPECT_NE(VolumeCodeText(code), nullptr) << std::hex << code;
    EXPECT_EQ(std::u16string(VolumeCodeText(kErrWinVolGuidShort)),
              u"Cannot retrieve the volume's GUID from information that has been issued by FrzCore (step 1).");
    EXPECT_EQ(Text(SnapshotDirectReadError(1, 2)), u"Failed to read the volume.");
    EXPECT_EQ(Text(VolumeError(1, 2, kErrSnapRead)), u"Failed to read the snapshot.");
    // The count needs 33 bits, so storing it in 32 would return 0x23456789 and fail the check
    // below.
    const Common::Error limit = BlockLimitError(1, 2, 0x123456789ull);
    EXPECT_EQ(limit.GetCode(), uint32_t(kErrSnapBlockLimit));
    EXPECT_EQ(limit.GetNumber("blocks"), 0x123456789ull);
    // A parameter the error does not carry reads as 0; the name list confirms that "blocks" is the
    // only one.
    EXPECT_EQ(limit.GetNumber("code"), 0u);
    EXPECT_STREQ(limit.ParameterNames(), "blocks");
    EXPECT_EQ(Text(limit), u"Block count limit of the snapshot manager has been exceeded.");
}

// Records the sectors each I/O asks for.
class RecordingHandler : public VolHandler {
public:
    RecordingHandler() : VolHandler(2) {}
    // Succeeds without touching the buffer, so a failure seen by the test comes from the sector
    // adapter in front of it.
    Common::Error OpInt(uint32_t operation, uint64_t sector, void*, uint64_t count) override {
        calls.push_back({operation, sector, count});
        return Common::Error();
    }
    struct Call {
        uint32_t operation;
        uint64_t sector;
        uint64_t count;
    };
    // Requests in order of arrival; one refused earlier leaves no entry.
    std::vector<Call> calls;
};

TEST(VolumeSectors, IoPastTheVolumesEndIsRefusedBeforeTheHandler) {
    Testing::EnsureProductCatalog();
    auto* handler = new RecordingHandler();
    // A volume of 10 sectors starting at sector 100. The adapter numbers them from 0, so its last
    // sector is 9.
    ASSERT_TRUE(handler->VolCreate(nullptr, 100, 10, 0).IsEmpty());
    PlainDisk disk(nullptr);
    VolumeSectors sectors(handler, disk);
    handler->Release();   // the adapter keeps its own reference
    EXPECT_EQ(sectors.GetLastSector(), 9u);
    // The volume ends at 10: 8+2 just fits, while 8+4, 10+1 and 0+11 do not. The largest 64-bit
    // sector plus 2 wraps round to 1, so comparing the plain sum with 10 would let it through.
    const struct {
        uint32_t operation;
        uint64_t sector;
        uint64_t count;
        bool passes;
    } cases[] = {
        {Fdisk::kIoRead, 0, 10, true},       {Fdisk::kIoWrite, 8, 2, true},
        {Fdisk::kIoWrite, 8, 4, false},      {Fdisk::kIoWrite, 10, 1, false},
        {Fdisk::kIoRead, 0, 11, false},      {Fdisk::kIoWrite, ~uint64_t(0), 2, false},
        {Fdisk::kIoFlush, 0, 0, true},
    };
    // Room for 11 sectors, the longest request in the table, so even a request wrongly let through
    // would stay within the buffer.
    uint8_t buffer[512 * 11] = {};
    size_t passed = 0;
    for (const auto& c : cases) {
        const Common::Error error = sectors.Io(c.operation, c.sector, buffer, c.count);
        EXPECT_EQ(error.IsEmpty(), c.passes) << c.operation << " " << c.sector << "+" << c.count;
        if (c.passes) {
            ++passed;
        } else {
            EXPECT_EQ(error.GetCode(), uint32_t(Fdisk::kErrDmRangeOverflow));
        }
    }
    // Three cases pass, the flush among them, so the four refused ones never reached OpInt.
    ASSERT_EQ(handler->calls.size(), passed);
    // The second recorded call is the write of 8+2. It arrives as sector 8, not 108: the handler
    // is given sectors relative to the volume.
    EXPECT_EQ(handler->calls[1].sector, 8u);
    EXPECT_EQ(handler->calls[1].count, 2u);
}

}  // namespace
