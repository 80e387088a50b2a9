// The Windows volume handler over the raw-disk library stand-in, which serves
// image files made by sfdisk and mkfs.fat (volumes_wine.sh) as drives and
// logs every call: sfdisk -J is the oracle of where volumes lie, the log the
// oracle of what the handler asked of the library.
#include <cstring>
#include <memory>
#include <vector>

#include "engine/callbacks.h"
#include "engine/change_notice.h"
#include "engine/computer.h"
#include "engine/table_changes.h"
#include "engine/windows/disk_w.h"
#include "engine/windows/volume_attach.h"
#include "engine/windows/windows_computer.h"
#include "engine/engine_state.h"
#include "engine/volume_errors.h"
#include "volume_fixture.h"

namespace {

using namespace Engine;
using namespace VolumeTesting;

// Opens the volumes in the order of their numbers and compares them by position with expected.txt,
// so the library's numbering must follow the order of that file once the reserved volume is left
// out.
TEST_F(VolumeTest, LocationsMatchTheTables) {
    StartDefault();
    uint32_t count = 0;
    ASSERT_EQ(sbGetVolumes(&count), 0u);
    std::vector<ExpectedVolume> found;
    uint32_t dropped = 0;
    for (uint32_t n = 1; n <= count; ++n) {
        WinVolHandler* handler = Open(n);
        if (!handler) {
            ++dropped;
            continue;
        }
        std::vector<VolumeLocation> locations;
        // A start value that is no expected answer, so an output left unwritten fails the check
        // below.
        uint32_t kind = 99;
        ASSERT_TRUE(handler->VolGetLocations(locations, kind).IsEmpty());
        EXPECT_EQ(kind, uint32_t(kVolumeOrdinary));
        ASSERT_EQ(locations.size(), 1u);
        EXPECT_EQ(locations[0].diskNumber, 0u);   // the caller's to fill
        found.push_back(ExpectedVolume{locations[0].deviceNumber, locations[0].firstSector, locations[0].sectorCount});
        // The handler's own size comes from the volume's information.
        EXPECT_EQ(handler->GetSectorCount(), locations[0].sectorCount);
        EXPECT_EQ(handler->GetVolumeSectors(), locations[0].sectorCount);
        EXPECT_EQ(handler->GetSectorSize(), 512u);
        // The handler's device number is the library's volume number, while the deviceNumber of a
        // location is the drive.
        EXPECT_EQ(handler->GetDeviceNumber(), n);
    }
    const std::vector<ExpectedVolume> expected = ExpectedVolumes();
    // Must stop the test on a mismatch, because the loop indexes found up to the size of expected.
    ASSERT_EQ(found.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(found[i].drive, expected[i].drive) << i;
        EXPECT_EQ(found[i].first, expected[i].first) << i;
        EXPECT_EQ(found[i].count, expected[i].count) << i;
    }
    // The reserved partition is the one volume the library reports that
    // becomes no handler.
    EXPECT_EQ(dropped, 1u);
}

TEST_F(VolumeTest, ReservedPartitionBecomesNoHandler) {
    StartDefault();
    const uint32_t reserved = VolumeAt(2, 2048);
    ASSERT_NE(reserved, 0u);
    Frz::Handle handle = 0;
    ASSERT_EQ(sbOpenVolume(reserved, &handle), 0u);
    // Not null on purpose and never dereferenced: it shows that OpenVolHandler itself writes the
    // null.
    VolHandler* handler = reinterpret_cast<VolHandler*>(1);
    // The call reports success although it makes no handler, so callers have to check the pointer
    // as well as the result.
    EXPECT_TRUE(OpenVolHandler(handle, reserved, handler));
    EXPECT_EQ(handler, nullptr);
    // Its library handle went with the handler.
    EXPECT_EQ(CountLines("sbClose(" + HandleText(handle) + ") = 0x0"), 1u);
    // A second close is refused, which confirms that the handle is gone and not merely logged as
    // closed.
    EXPECT_EQ(sbClose(handle), Frz::kStatusInvalidSession);
}

TEST_F(VolumeTest, GuidIsTheLastSixteenBytesOfTheUniqueId) {
    const std::map<uint64_t, std::string> guids = ExpectedGuids();
    ASSERT_EQ(guids.size(), 1u);
    const uint64_t first = guids.begin()->first;
    const std::string& partitionGuid = guids.begin()->second;
    // The stand-in's id: "WZTVOLID", then the partition's GUID, cut or
    // padded to the configured length.
    const std::string prefix = Hex(std::vector<uint8_t>{'W', 'Z', 'T', 'V', 'O', 'L', 'I', 'D'});
    // The full id has 8 + 16 = 24 bytes. Cut to 16 it keeps the prefix and the first 8 GUID bytes,
    // which are 16 hex digits. Padded to 32, its last 16 bytes are the second half of the GUID and
    // 8 zero bytes. At 15 there are too few bytes to take sixteen from.
    const struct {
        DWORD length;
        std::string guid;     // empty: the step-1 refusal
    } cases[] = {
        {24, partitionGuid},
        {16, prefix + partitionGuid.substr(0, 16)},
        {32, partitionGuid.substr(16) + std::string(16, '0')},
        {15, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // Each case needs its own run of the library, as the id length is written to the settings
        // key before the start.
        StartDefault({{L"UniqueIdLength", c.length}});
        logStart_ = ReadFileBytes(InFolder(L"frzcore.log")).size();
        WinVolHandler* handler = Open(VolumeAt(2, first));
        ASSERT_NE(handler, nullptr);
        // VolumeAt and Open may ask for volume information themselves, so the mark moves again to
        // leave only the calls of VolGetSysGuid.
        logStart_ = ReadFileBytes(InFolder(L"frzcore.log")).size();
        std::vector<uint8_t> guid;
        const Common::Error error = handler->VolGetSysGuid(guid);
        if (c.guid.empty()) {
            EXPECT_EQ(error.GetCode(), uint32_t(kErrWinVolGuidShort));
            EXPECT_TRUE(guid.empty());
            EXPECT_EQ(CountCalls("sbGetVolumeInfo"), 1u);   // no second step
        } else {
            EXPECT_TRUE(error.IsEmpty());
            EXPECT_EQ(Hex(guid), c.guid);
            // A GUID that is delivered costs two calls; the refusal above comes after the first.
            EXPECT_EQ(CountCalls("sbGetVolumeInfo"), 2u);
        }
        // The next round starts the library again, so this one is ended here. Clearing handlers_
        // and started_ keeps TearDown from releasing or ending anything twice.
        for (VolHandler* h : handlers_) h->Release();
        handlers_.clear();
        sbDoneLib();
        started_ = false;
    }
}

// The full lock is refused for the system volume by the handler itself, while for another volume
// it goes to the library, which lets only one handle hold it.
TEST_F(VolumeTest, SystemVolumeIsNotLockedExclusively) {
    LibrarySetting setting;
    mbrImage_ = InFolder(L"work.img");
    ASSERT_TRUE(CopyFileW(InFolder(L"mbr.img").c_str(), mbrImage_.c_str(), FALSE));
    setting.drives.push_back(DriveSetting{mbrImage_, {}});
    // The volume at sector 2048 has the letter D, so this setting makes it the system volume, as
    // its flags confirm below.
    setting.texts[L"SystemLetter"] = L"D";
    Start(setting);
    WinVolHandler* system = Open(VolumeAt(1, 2048));
    WinVolHandler* other = Open(VolumeAt(1, 43008));
    ASSERT_NE(system, nullptr);
    ASSERT_NE(other, nullptr);
    uint32_t flags = 0;
    ASSERT_TRUE(system->VolGetFlags(flags).IsEmpty());
    EXPECT_EQ(flags & Frz::kVolumeSystem, uint32_t(Frz::kVolumeSystem));
    logStart_ = ReadFileBytes(InFolder(L"frzcore.log")).size();
    EXPECT_EQ(system->VolLockFull().GetCode(), uint32_t(kErrWinVolLockSystem));
    // The refusal must come before the library is asked: a lock attempted and then undone would
    // show in the log.
    EXPECT_EQ(CountCalls("sbLockVolume"), 0u);
    EXPECT_TRUE(other->VolLockFull().IsEmpty());
    // The 1 in the logged call is what a full lock passes.
    EXPECT_EQ(CountLines("sbLockVolume(" + HandleText(other->GetVolumeHandle()) + ", 1) = 0x0"), 1u);
    // A second handle's exclusive lock is refused while this one holds it.
    WinVolHandler* again = Open(VolumeAt(1, 43008));
    ASSERT_NE(again, nullptr);
    const Common::Error refused = again->VolLockFull();
    // The outer code names the step that failed; its cause carries the library's own status, read
    // below as the number "code".
    EXPECT_EQ(CodeChain(refused), (std::vector<uint32_t>{kErrWinVolLockFull, Common::kErrorNtStatus}));
    EXPECT_EQ(refused.GetCause().GetNumber("code"), uint64_t(Frz::kStatusAlreadyLocked));
    EXPECT_TRUE(other->VolUnlock().IsEmpty());
    // Once the first handle has let go, the second can lock. VolTmpUnlock is then called with that
    // fast lock held.
    EXPECT_TRUE(again->VolLockFast().IsEmpty());
    EXPECT_TRUE(again->VolTmpUnlock().IsEmpty());
}

// Checks the two outputs of VolSetLetter apart from each other: the error code, and whether a
// restart is needed. A status can report a restart and still count as success, as in the second
// case.
TEST_F(VolumeTest, LetterChangeThatNeedsARestart) {
    const struct {
        DWORD letterStatus;
        uint8_t letter;
        uint32_t code;
        bool restart;
    } cases[] = {
        {0, 'Q', 0, false},
        {0x60000006, 'Q', 0, true},
        {0, 'E', kErrWinVolSetLetter, true},   // taken by another volume: the library refuses
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.letterStatus);
        LibrarySetting setting;
        // Serves mbr.img itself and not a work copy, with the drive set read-only.
        setting.drives.push_back(DriveSetting{InFolder(L"mbr.img"), {{L"ReadOnly", 1}}});
        setting.values[L"LetterStatus"] = c.letterStatus;
        Start(setting);
        WinVolHandler* handler = Open(VolumeAt(1, 2048));
        ASSERT_NE(handler, nullptr);
        // Starts as the opposite of the expected value, so VolSetLetter has to write it in every
        // case, also when the change is refused.
        bool restart = !c.restart;
        EXPECT_EQ(handler->VolSetLetter(c.letter, restart).GetCode(), c.code);
        EXPECT_EQ(restart, c.restart);
        uint8_t letter = 0;
        ASSERT_TRUE(handler->VolGetLetter(letter).IsEmpty());
        // After a refusal the volume still has its old letter D.
        EXPECT_EQ(letter, c.code == 0 ? c.letter : uint8_t('D'));
        for (VolHandler* h : handlers_) h->Release();
        handlers_.clear();
        sbDoneLib();
        started_ = false;
    }
}

// Follows one sector from a write through the handler to the image file, then checks that
// malformed requests are turned away without a library call.
TEST_F(VolumeTest, ReadAndWriteLandOnTheVolume) {
    StartDefault();
    WinVolHandler* handler = Open(VolumeAt(1, 43008));
    ASSERT_NE(handler, nullptr);
    std::vector<uint8_t> sector(512, 0x6B);
    // A mounted volume is written only under a lock, as on Windows.
    const Common::Error unlocked = handler->OpInt(Fdisk::kIoWrite, 5, sector.data(), 1);
    EXPECT_EQ(CodeChain(unlocked), (std::vector<uint32_t>{kErrWinVolWrite, Common::kErrorNtStatus}));
    ASSERT_TRUE(handler->VolLockFast().IsEmpty());
    ASSERT_TRUE(handler->OpInt(Fdisk::kIoWrite, 5, sector.data(), 1).IsEmpty());
    // Reads sectors 4 and 5 in one request, so the written sector is the second half of the
    // buffer, from byte 512. This also checks that a request of several sectors starts at the
    // right place.
    std::vector<uint8_t> back(1024);
    ASSERT_TRUE(handler->OpInt(Fdisk::kIoRead, 4, back.data(), 2).IsEmpty());
    EXPECT_EQ(std::memcmp(back.data() + 512, sector.data(), 512), 0);
    uint64_t writes = 0;
    ASSERT_TRUE(handler->VolGetWriteCounter(writes).IsEmpty());
    // The write refused for want of a lock is not counted.
    EXPECT_EQ(writes, 1u);
    ASSERT_TRUE(handler->VolUnlock().IsEmpty());
    // Ends the library before the image is read as a file. The handlers are released after that,
    // so here Release runs with the library already ended.
    sbDoneLib();
    started_ = false;
    for (VolHandler* h : handlers_) h->Release();
    handlers_.clear();
    // The image holds the sector where the partition table puts it.
    EXPECT_EQ(ReadImageSectors(mbrImage_, 43008 + 5, 1), sector);
    // Bad requests never reach the library.
    StartDefault();
    handler = Open(VolumeAt(1, 43008));
    ASSERT_NE(handler, nullptr);
    logStart_ = ReadFileBytes(InFolder(L"frzcore.log")).size();
    EXPECT_EQ(handler->OpInt(Fdisk::kIoRead, 0, nullptr, 1).GetCode(), uint32_t(kErrWinVolReadNoBuffer));
    EXPECT_EQ(handler->OpInt(Fdisk::kIoWrite, 0, nullptr, 1).GetCode(), uint32_t(kErrWinVolWriteNoBuffer));
    // The buffer and count are valid here, so only the unknown operation number can cause the
    // refusal.
    EXPECT_EQ(handler->OpInt(6, 0, back.data(), 1).GetCode(), uint32_t(kErrWinVolUnknownOperation));
    // A flush needs neither buffer nor count, so the null check of reads and writes does not apply
    // to it.
    EXPECT_TRUE(handler->OpInt(Fdisk::kIoFlush, 0, nullptr, 0).IsEmpty());
    EXPECT_EQ(CountCalls("sbReadVolume") + CountCalls("sbWriteVolume"), 0u);
}

// A drive and a volume on it answer reads from what they read before: each
// reads what the other wrote since, a failed write leaves what the disk
// holds, and requests of 64 sectors (kept) and 65 (passed to the library)
// read the same bytes.
TEST_F(VolumeTest, DriveAndVolumeReadWhatTheOtherWrote) {
    mbrImage_ = InFolder(L"work.img");
    ASSERT_TRUE(CopyFileW(InFolder(L"mbr.img").c_str(), mbrImage_.c_str(), FALSE));
    constexpr uint64_t kFirst = 43008;   // the volume's first sector on the drive
    LibrarySetting setting;
    // The failing sector is given as a sector of the drive, 43014. It is sector 6 of the volume,
    // so a write fails there whether it comes through the drive or through the volume.
    setting.drives.push_back(DriveSetting{mbrImage_, {{L"FailWriteFirst", DWORD(kFirst + 6)}, {L"FailWriteCount", 1}}});
    Start(setting);
    Frz::Handle driveHandle = 0;
    ASSERT_EQ(sbOpenDrive(1, &driveHandle), 0u);
    Common::Error made;
    std::unique_ptr<DiskW> drive(new DiskW(driveHandle, 1, false, made));
    // The constructor reports failure through `made`, which has to be checked before the drive is
    // used.
    ASSERT_TRUE(made.IsEmpty());
    WinVolHandler* volume = Open(VolumeAt(1, kFirst));
    ASSERT_NE(volume, nullptr);
    ASSERT_TRUE(volume->VolLockFast().IsEmpty());   // the drive may write under the volume too
    std::vector<uint8_t> fromDrive(512), fromVolume(512), data(512);
    // Reads one sector by both ways: sector 5 of the volume is sector 43013 of the drive. Besides
    // comparing them, this leaves each side with the sector already read, which the writes that
    // follow depend on.
    auto readBoth = [&](uint64_t sector) {
        ASSERT_TRUE(drive->OpInt(Fdisk::kIoRead, kFirst + sector, fromDrive.data(), 1).IsEmpty());
        ASSERT_TRUE(volume->OpInt(Fdisk::kIoRead, sector, fromVolume.data(), 1).IsEmpty());
        EXPECT_EQ(fromDrive, fromVolume) << "sector " << sector;
    };
    // Without this first read neither side would hold old bytes of sector 5, and a side that
    // missed the other's write could not be told from one that saw it.
    readBoth(5);
    std::memset(data.data(), 0xB1, data.size());
    ASSERT_TRUE(volume->OpInt(Fdisk::kIoWrite, 5, data.data(), 1).IsEmpty());
    readBoth(5);
    EXPECT_EQ(fromDrive, data);
    std::memset(data.data(), 0xC2, data.size());
    // The same in the other direction: now the drive writes and the volume has to notice.
    ASSERT_TRUE(drive->OpInt(Fdisk::kIoWrite, kFirst + 5, data.data(), 1).IsEmpty());
    readBoth(5);
    EXPECT_EQ(fromVolume, data);
    readBoth(6);
    // The content before the failing writes, which both sides must still return after them.
    const std::vector<uint8_t> held = fromDrive;
    std::memset(data.data(), 0xD3, data.size());
    // Both ways are tried, since each side could wrongly keep the bytes of its own failed write.
    EXPECT_FALSE(drive->OpInt(Fdisk::kIoWrite, kFirst + 6, data.data(), 1).IsEmpty());
    EXPECT_FALSE(volume->OpInt(Fdisk::kIoWrite, 6, data.data(), 1).IsEmpty());
    readBoth(6);
    EXPECT_EQ(fromDrive, held);
    // 64 sectors from the drive are kept; ten of them written through the
    // volume; 64 and 65 sectors read back as the image holds them.
    std::vector<uint8_t> run(65 * 512);
    ASSERT_TRUE(drive->OpInt(Fdisk::kIoRead, kFirst + 10, run.data(), 64).IsEmpty());
    std::vector<uint8_t> ten(10 * 512, 0xE4);
    // The read above covers sectors 10 to 73 of the volume and this write 60 to 69, so it changes
    // bytes 25600 to 30719 of the run and leaves old data on both sides of them.
    ASSERT_TRUE(volume->OpInt(Fdisk::kIoWrite, 60, ten.data(), 10).IsEmpty());
    for (const uint64_t count : {64u, 65u}) {
        ASSERT_TRUE(drive->OpInt(Fdisk::kIoRead, kFirst + 10, run.data(), count).IsEmpty());
        // Cut to the length just read, because comparing vectors compares their sizes too; the
        // full size is restored for the next round.
        run.resize(count * 512);
        EXPECT_EQ(run, ReadImageSectors(mbrImage_, kFirst + 10, count)) << count << " sectors";
        run.resize(65 * 512);
    }
    ASSERT_TRUE(volume->VolUnlock().IsEmpty());
    // The drive and the handler go before the library ends.
    drive.reset();
    for (VolHandler* h : handlers_) h->Release();
    handlers_.clear();
    sbDoneLib();
    started_ = false;
}

// The library takes 32-bit counts: a count it cannot take whole must be
// refused before the call, not cut to its low half and reported done.
TEST_F(VolumeTest, CountsBeyond32BitsAreRefusedBeforeTheCall) {
    StartDefault();
    WinVolHandler* handler = Open(VolumeAt(1, 43008));
    ASSERT_NE(handler, nullptr);
    ASSERT_TRUE(handler->VolLockFast().IsEmpty());
    // Room for 8 sectors, far less than the counts asked for below, so none of those reads may be
    // carried out.
    std::vector<uint8_t> buffer(8 * 512);
    logStart_ = ReadFileBytes(InFolder(L"frzcore.log")).size();
    // 4294967298, whose low 32 bits are 2. Cut to 32 bits it would be a valid request for two
    // sectors, and the caller would be told that all of them were done.
    const uint64_t huge = (uint64_t(1) << 32) + 2;
    const Common::Error read = handler->OpInt(Fdisk::kIoRead, 0, buffer.data(), huge);
    // The refusal has the same outer code as a failed read; the cause tells that the parameter was
    // at fault and not the disk.
    EXPECT_EQ(CodeChain(read), (std::vector<uint32_t>{kErrWinVolRead, Fdisk::kErrInvalidParameter}));
    const Common::Error write = handler->OpInt(Fdisk::kIoWrite, 0, buffer.data(), huge);
    EXPECT_EQ(CodeChain(write), (std::vector<uint32_t>{kErrWinVolWrite, Fdisk::kErrInvalidParameter}));
    EXPECT_EQ(CountCalls("sbReadVolume") + CountCalls("sbWriteVolume"), 0u);
    // Just below the limit the call goes out with the whole count.
    const Common::Error below = handler->OpInt(Fdisk::kIoRead, 0, buffer.data(), 0xFFFFFFFFull);
    EXPECT_FALSE(below.IsEmpty());   // past the volume's end
    EXPECT_EQ(CountLines("sbReadVolume(") , 1u);
    for (const std::string& line : Log()) {
        if (line.rfind("sbReadVolume(", 0) == 0) {
            // Start sector and count as logged: the count must appear whole, not shortened to fit
            // the volume.
            EXPECT_NE(line.find(", 0, 4294967295, "), std::string::npos) << line;
        }
    }
}

TEST_F(VolumeTest, NamesPathAndFlags) {
    StartDefault();
    WinVolHandler* handler = Open(VolumeAt(1, 2048));
    ASSERT_NE(handler, nullptr);
    std::u16string name;
    ASSERT_TRUE(handler->GetDeviceName(name).IsEmpty());
    // Builds the number from one digit, so it holds for volume numbers up to 9: volume 3 gives a
    // name that ends in "HarddiskVolume3".
    EXPECT_EQ(name, u"\\Device\\HarddiskVolume" + std::u16string(1, char16_t(u'0' + handler->GetDeviceNumber())));
    const char16_t* path = nullptr;
    ASSERT_TRUE(handler->VolGetPath(path).IsEmpty());
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::u16string(path), u"D:\\");
    uint8_t letter = 0;
    ASSERT_TRUE(handler->VolGetLetter(letter).IsEmpty());
    EXPECT_EQ(letter, 'D');
    // Dismounted, the volume has no path; unhidden it mounts again.
    ASSERT_TRUE(handler->VolUmount().IsEmpty());
    ASSERT_TRUE(handler->VolGetPath(path).IsEmpty());
    // Having no path is not an error: the call succeeds and gives null, so callers must test the
    // pointer.
    EXPECT_EQ(path, nullptr);
    ASSERT_TRUE(handler->VolAllowMount().IsEmpty());
    ASSERT_TRUE(handler->VolGetPath(path).IsEmpty());
    EXPECT_NE(path, nullptr);
    EXPECT_TRUE(handler->VolGetOpenFiles().empty());
    std::vector<char16_t> buffer;
    EXPECT_TRUE(handler->GetOpenFilesBuffer(buffer).IsEmpty());
    EXPECT_TRUE(buffer.empty());
    // Without a computer no snapshot is offered.
    EXPECT_FALSE(handler->VolCanSnapshot());
}

// System Restore is asked about by the volume's path: without one (the
// volume dismounted) there is no answer and nothing is switched; with one,
// a state that cannot be told still answers for a hard-disk letter.
TEST_F(VolumeTest, SystemRestoreNeedsThePath) {
    StartDefault();
    WinVolHandler* handler = Open(VolumeAt(1, 43008));
    ASSERT_NE(handler, nullptr);
    // Not one of the two states accepted below, so QueryState has to write an answer.
    uint32_t state = 9;
    EXPECT_TRUE(handler->QueryState(state));
    EXPECT_TRUE(state == kSystemRestoreOff || state == kSystemRestoreOn);
    ASSERT_TRUE(handler->VolUmount().IsEmpty());
    state = 9;
    EXPECT_FALSE(handler->QueryState(state));
    // Even when there is no answer the state is written, as off, and does not keep the 9.
    EXPECT_EQ(state, uint32_t(kSystemRestoreOff));
    EXPECT_FALSE(handler->VolSetSystemRestore(true));
}

// Without a library volume the queries, reads and writes each fail with a code of their own, while
// locking, mounting, deleting and setting the letter succeed and do nothing. Callers can therefore
// run those steps on a handler that was never opened.
TEST_F(VolumeTest, UncreatedHandlerAnswersWithoutTheLibrary) {
    StartDefault();
    auto* handler = dynamic_cast<WinVolHandler*>(NewUnopenedVolHandler());
    ASSERT_NE(handler, nullptr);
    handlers_.push_back(handler);
    EXPECT_EQ(handler->mode, 2u);
    // The start of the library is logged as well; from here on the log has to stay empty.
    logStart_ = ReadFileBytes(InFolder(L"frzcore.log")).size();
    std::u16string name;
    std::vector<uint8_t> guid;
    std::vector<VolumeLocation> locations;
    uint32_t kind = 0, flags = 0;
    uint8_t letter = 0;
    const char16_t* path = nullptr;
    uint64_t counter = 0;
    std::vector<char16_t> files;
    EXPECT_EQ(handler->GetDeviceName(name).GetCode(), uint32_t(kErrWinVolDevNameNotCreated));
    EXPECT_EQ(handler->VolGetSysGuid(guid).GetCode(), uint32_t(kErrWinVolGuidNotCreated));
    EXPECT_EQ(handler->VolGetLocations(locations, kind).GetCode(), uint32_t(kErrWinVolLocationsNotCreated));
    EXPECT_EQ(handler->VolGetFlags(flags).GetCode(), uint32_t(kErrWinVolFlagsNotCreated));
    EXPECT_EQ(handler->VolGetLetter(letter).GetCode(), uint32_t(kErrWinVolLetterNotCreated));
    EXPECT_EQ(handler->VolGetPath(path).GetCode(), uint32_t(kErrWinVolPathNotCreated));
    EXPECT_EQ(handler->VolGetWriteCounter(counter).GetCode(), uint32_t(kErrWinVolWriteCounterNotCreated));
    EXPECT_EQ(handler->GetOpenFilesBuffer(files).GetCode(), uint32_t(kErrWinVolOpenFilesNotCreated));
    std::vector<uint8_t> sector(512);
    EXPECT_EQ(handler->OpInt(Fdisk::kIoRead, 0, sector.data(), 1).GetCode(), uint32_t(kErrWinVolReadNotCreated));
    EXPECT_EQ(handler->OpInt(Fdisk::kIoWrite, 0, sector.data(), 1).GetCode(), uint32_t(kErrWinVolWriteNotCreated));
    EXPECT_EQ(handler->GetVolumeSectors(), 0u);
    // Set to true so that the check below can tell an untouched flag from one that was cleared.
    bool restart = true;
    EXPECT_TRUE(handler->VolLockFast().IsEmpty());
    EXPECT_TRUE(handler->VolLockFull().IsEmpty());
    EXPECT_TRUE(handler->VolTmpUnlock().IsEmpty());
    EXPECT_TRUE(handler->VolUnlock().IsEmpty());
    EXPECT_TRUE(handler->VolUmount().IsEmpty());
    EXPECT_TRUE(handler->VolAllowMount().IsEmpty());
    EXPECT_TRUE(handler->VolDelete().IsEmpty());
    EXPECT_TRUE(handler->VolSetLetter('R', restart).IsEmpty());
    EXPECT_TRUE(restart);   // untouched
    EXPECT_EQ(handler->VolCreateSnapshot(), nullptr);
    EXPECT_FALSE(handler->VolCanSnapshot());
    // Covers the calls above only; the creation that follows is outside this check.
    EXPECT_TRUE(Log().empty());
    // A handler that is not created may be asked to create a volume, but it needs a disk to do so.
    EXPECT_EQ(handler->VolCreateInt(nullptr, 0, 1, 0).GetCode(), uint32_t(kErrWinVolCreateNoDisk));
}

// The engine creates a volume on a drive's range, extends it and deletes it.
TEST_F(VolumeTest, CreateExtendAndDeleteOnADrive) {
    // The two rounds differ in what happens to the handle of a new volume: normally the handler
    // keeps it and can go on working, in autopart mode it is closed and only the range stays
    // known.
    for (bool autopart : {false, true}) {
        SCOPED_TRACE(autopart);
        mbrImage_ = InFolder(L"work.img");
        // A fresh copy for each round, as the round before changed the drive.
        ASSERT_TRUE(CopyFileW(InFolder(L"mbr.img").c_str(), mbrImage_.c_str(), FALSE));
        LibrarySetting setting;
        setting.drives.push_back(DriveSetting{mbrImage_, {}});
        Start(setting);
        Frz::Handle driveHandle = 0;
        ASSERT_EQ(sbOpenDrive(1, &driveHandle), 0u);
        Common::Error made;
        auto* drive = new DiskW(driveHandle, 1, false, made);
        ASSERT_TRUE(made.IsEmpty());
        SetAutopartMode(autopart);
        auto* handler = dynamic_cast<WinVolHandler*>(NewUnopenedVolHandler());
        ASSERT_NE(handler, nullptr);
        handlers_.push_back(handler);
        logStart_ = ReadFileBytes(InFolder(L"frzcore.log")).size();
        // Takes the first sector on the drive, the sector count and the letter; 'R' appears in the
        // log as 0x52.
        ASSERT_TRUE(handler->VolCreate(drive, 100000, 2048, 'R').IsEmpty());
        char expected[96];
        std::snprintf(expected, sizeof expected, "sbCreateVolume(0x%llX, 100000, 2048, 0x52, 0x0, 0x0) = 0x0",
                      static_cast<unsigned long long>(driveHandle));
        EXPECT_EQ(CountLines(expected), 1u);
        EXPECT_TRUE(handler->doNotAsk);
        // Base and count are set in both modes, even where no handle is left to ask.
        EXPECT_EQ(handler->GetBaseSector(), 100000u);
        EXPECT_EQ(handler->GetSectorCount(), 2048u);
        if (autopart) {
            // The library keeps the new volume: the handle is closed at once.
            EXPECT_FALSE(handler->IsCreated());
            EXPECT_EQ(CountCalls("sbClose"), 1u);
        } else {
            ASSERT_TRUE(handler->IsCreated());
            std::vector<VolumeLocation> locations;
            uint32_t kind = 0;
            ASSERT_TRUE(handler->VolGetLocations(locations, kind).IsEmpty());
            ASSERT_EQ(locations.size(), 1u);
            EXPECT_EQ(locations[0].deviceNumber, 1u);
            EXPECT_EQ(locations[0].firstSector, 100000u);
            // The argument is the new total size, not the amount to add: from 2048 sectors the
            // volume grows to 4096, not 6144.
            ASSERT_TRUE(handler->VolExtend(4096).IsEmpty());
            EXPECT_EQ(handler->GetSectorCount(), 4096u);
            EXPECT_EQ(handler->GetVolumeSectors(), 4096u);
            // 1073741824 sectors, which is 512 GiB, is refused.
            EXPECT_EQ(handler->VolExtend(1 << 30).GetCode(), uint32_t(kErrWinVolExtend));
            std::vector<uint8_t> sector(512);
            ASSERT_TRUE(handler->OpInt(Fdisk::kIoRead, 0, sector.data(), 1).IsEmpty());
            EXPECT_EQ(sector, ReadImageSectors(mbrImage_, 100000, 1));
            // Saved first, because VolDelete sets the handler's number back to 0.
            const uint32_t number = handler->GetDeviceNumber();
            ASSERT_TRUE(handler->VolDelete().IsEmpty());
            EXPECT_FALSE(handler->IsCreated());
            EXPECT_EQ(handler->GetDeviceNumber(), 0u);
            Frz::Handle gone = 0;
            EXPECT_EQ(sbOpenVolume(number, &gone), Frz::kStatusNoVolume);
            // Made again over another range, the handler reads that range:
            // nothing it read as the deleted volume answers for the new one.
            ASSERT_TRUE(handler->VolCreate(drive, 2048, 40960, 0).IsEmpty());
            ASSERT_TRUE(handler->OpInt(Fdisk::kIoRead, 0, sector.data(), 1).IsEmpty());
            EXPECT_EQ(sector, ReadImageSectors(mbrImage_, 2048, 1));
            ASSERT_TRUE(handler->VolDelete().IsEmpty());
        }
        // Handlers first, then the drive they were created on, then the library beneath both.
        for (VolHandler* h : handlers_) h->Release();
        handlers_.clear();
        delete drive;
        sbDoneLib();
        started_ = false;
    }
}

// Mode 1 works once: choosing a kind resets it to 0, and the next choice gets the kind of mode 0.
// Modes 2 and 3 share one kind, and 4 gives the same as 0.
TEST_F(VolumeTest, SnapshotKindFollowsTheModeWord) {
    StartDefault();
    WinVolHandler* handler = Open(VolumeAt(1, 2048));
    ASSERT_NE(handler, nullptr);
    handler->mode = 1;
    EXPECT_EQ(handler->ChooseSnapshotKind(), 0x70000000u);
    EXPECT_EQ(handler->mode, 0u);   // that kind is chosen once
    EXPECT_EQ(handler->ChooseSnapshotKind(), 0x10000000u);
    handler->mode = 2;
    EXPECT_EQ(handler->ChooseSnapshotKind(), 0x40000000u);
    handler->mode = 3;
    EXPECT_EQ(handler->ChooseSnapshotKind(), 0x40000000u);
    handler->mode = 4;
    EXPECT_EQ(handler->ChooseSnapshotKind(), 0x10000000u);
}

}  // namespace

// ---- the local computer's volume refresh ---------------------------------------

namespace {

// Runs the same drives through a whole local computer, so that volumes are found and attached by
// the engine and not opened by the test.
class VolumeRefreshTest : public VolumeTest {
protected:
    void SetUp() override {
        // The base comes first because it resets the engine state, which would otherwise undo the
        // lock and batch set up here.
        VolumeTest::SetUp();
        EngineLock(kLockCreate);
        ResetBatchLevel();
        BeginEndBatch(1);
    }

    void TearDown() override {
        // Computers are closed before the base resets the engine state they live in. OpenComputer
        // leaves started_ false, so the base does not end the library a second time.
        CloseAllComputers();
        ResetBatchLevel();
        VolumeTest::TearDown();
    }

    WindowsLocalComputer* OpenComputer() {
        // Needed for the settings it leaves in the registry, which outlast the library run ended
        // just below.
        Start(DefaultSetting());
        // The computer starts the library itself.
        sbDoneLib();
        started_ = false;
        return CreateWindowsComputer(0);
    }

    // Gives null when the device is unknown or no partition starts at that sector; other holders
    // with the same start are passed over. Look the partition up again after a refresh instead of
    // keeping the pointer.
    static PartitionHolder* PartitionAt(Computer* computer, uint32_t device, uint64_t start) {
        Disk* disk = FindDiskByDevice(computer, device);
        if (!disk) return nullptr;
        for (Holder* h = disk->holders.First(); h; h = HolderList::Next(h))
            if (h->IsPartition() && h->start == start) return static_cast<PartitionHolder*>(h);
        return nullptr;
    }
};

TEST_F(VolumeRefreshTest, VolumesAttachByTheirExtent) {
    WindowsLocalComputer* computer = OpenComputer();
    ASSERT_NE(computer, nullptr);
    ASSERT_TRUE(computer->lastError.IsEmpty());
    EXPECT_NE(computer->openFlags & kOpenPlatformVolumes, 0u);
    // Every volume sfdisk places on the MBR disk is attached to the
    // partition that starts where its extent does, with its letter.
    const char letters[] = {'D', 'E', 'F'};
    // Counts the matched volumes and picks the expected letter, so the letters must follow the
    // order of drive 1's lines in expected.txt.
    size_t next = 0;
    for (const ExpectedVolume& v : ExpectedVolumes()) {
        if (v.drive != 1) continue;
        SCOPED_TRACE(v.first);
        PartitionHolder* partition = PartitionAt(computer, v.drive, v.first);
        ASSERT_NE(partition, nullptr);
        VolHandler* handler = partition->GetVolume();
        ASSERT_NE(handler, nullptr);
        EXPECT_NE(handler->GetDeviceNumber(), 0u);
        EXPECT_EQ(handler->GetBaseSector(), v.first);
        EXPECT_EQ(handler->GetSectorCount(), v.count);
        // The link is checked from both ends: the partition gives the handler, and the handler
        // names the partition as its owner.
        EXPECT_EQ(handler->GetOwnerId(), partition->GetId());
        // Stops before the index runs past the array; sizeof equals the number of letters because
        // each is one byte.
        ASSERT_LT(next, sizeof letters);
        EXPECT_EQ(partition->GetLetter(), uint8_t(letters[next++]));
        // The handler reads the partition's sectors.
        std::vector<uint8_t> first(512);
        ASSERT_TRUE(handler->OpInt(Fdisk::kIoRead, 0, first.data(), 1).IsEmpty());
        EXPECT_EQ(first, ReadImageSectors(mbrImage_, v.first, 1));
    }
    // Fails if fewer than three volumes were met, which the loop alone would pass over.
    EXPECT_EQ(next, sizeof letters);
    // The Linux partition has no volume: an unopened handler waits there.
    PartitionHolder* linux = PartitionAt(computer, 1, 65536);
    ASSERT_NE(linux, nullptr);
    ASSERT_NE(linux->GetVolume(), nullptr);
    EXPECT_EQ(linux->GetVolume()->GetVolumeHandle(), 0u);
    // Unlike a handler fresh from NewUnopenedVolHandler, which has mode 2, the one waiting on a
    // partition has mode 0.
    EXPECT_EQ(linux->GetVolume()->mode, 0u);
    // The free letters, counted from 'C': D..G are taken.
    const uint32_t libraryMask = sbGetFreeLetters();
    // Bit 0 stands for 'A', so the set bits 7 to 25 are 'H' to 'Z'.
    EXPECT_EQ(libraryMask, 0x03FFFF80u);
    // The engine's mask starts at 'C', hence the shift by two: the result is 0x00FFFFE0, whose
    // lowest set bit, 5, is 'H'.
    EXPECT_EQ(computer->freeLetters, libraryMask >> 2);
    EXPECT_EQ(computer->savedFreeLetters, libraryMask >> 2);
    EXPECT_EQ(FirstFreeLetter(computer->freeLetters), 'H');
}

// Changes the volumes directly through the library, unseen by the computer, and checks that one
// refresh brings letters, handlers and the free-letter mask back in line.
TEST_F(VolumeRefreshTest, LetterAndVanishedVolumeFollowTheLibrary) {
    WindowsLocalComputer* computer = OpenComputer();
    ASSERT_NE(computer, nullptr);
    PartitionHolder* fat = PartitionAt(computer, 1, 2048);
    PartitionHolder* tiny = PartitionAt(computer, 1, 63488);
    ASSERT_NE(fat, nullptr);
    ASSERT_NE(tiny, nullptr);
    ASSERT_NE(fat->GetVolume(), nullptr);
    ASSERT_NE(tiny->GetVolume(), nullptr);
    // Someone else gives the FAT volume another letter and deletes the tiny one.
    Frz::Handle other = 0, gone = 0;
    // A second handle to the same volume, so the handler attached to the partition takes no part
    // in the change.
    ASSERT_EQ(sbOpenVolume(fat->GetVolume()->GetDeviceNumber(), &other), 0u);
    ASSERT_EQ(sbSetVolumeLetter(other, 'S'), 0u);
    ASSERT_EQ(sbOpenVolume(tiny->GetVolume()->GetDeviceNumber(), &gone), 0u);
    ASSERT_EQ(sbDeleteVolume(gone), 0u);
    sbClose(other);
    sbClose(gone);
    // The note only records that something changed; the refresh itself is run by
    // ProcessChangeNotes.
    computer->NoteVolumesChanged();
    ProcessChangeNotes(*computer, computer->openFlags);
    // Looked up again, as the refresh may have replaced the partitions found before.
    fat = PartitionAt(computer, 1, 2048);
    tiny = PartitionAt(computer, 1, 63488);
    ASSERT_NE(fat, nullptr);
    ASSERT_NE(tiny, nullptr);
    EXPECT_EQ(fat->GetLetter(), 'S');
    // The vanished volume's handler went; an unopened one took its place.
    ASSERT_NE(tiny->GetVolume(), nullptr);
    EXPECT_EQ(tiny->GetVolume()->GetVolumeHandle(), 0u);
    EXPECT_EQ(computer->freeLetters, sbGetFreeLetters() >> 2);
    // 'D' is bit 1 and is free again, while 'S' is bit 16 and is now taken.
    EXPECT_NE(computer->freeLetters & (1u << ('D' - 'C')), 0u);
    EXPECT_EQ(computer->freeLetters & (1u << ('S' - 'C')), 0u);
}

}  // namespace
