// Volume, device and path names, volume records, byte searches and the
// sector locator over fake files.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/log_text.h"
#include "fake_model.h"
#include "os_inspection/byte_search.h"
#include "os_inspection/names.h"
#include "os_inspection/volume_records.h"

using namespace qzv;
using namespace OsInspectionTest;

namespace {

// {6B29FC40-CA47-1067-B31D-00DD010662DA} in its on-disk byte order.
const Guid16 kGuid = {0x40, 0xFC, 0x29, 0x6B, 0x47, 0xCA, 0x67, 0x10, 0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA};

}  // namespace

TEST(Names, DosDeviceNames) {
    struct Case {
        const char16_t* name;
        bool ok;
        char letter;
    };
    // The prefix is matched without regard to case, and the letter comes back in upper case. The
    // name must end right after the colon: one character more, another final character or a
    // changed prefix is refused.
    const Case cases[] = {
        {u"\\DosDevices\\C:", true, 'C'},
        {u"\\dosdevices\\d:", true, 'D'},
        {u"\\DosDevices\\C:x", false, 0},
        {u"\\DosDevices\\C;", false, 0},
        {u"\\DosDevice_\\C:", false, 0},
        {u"", false, 0},
    };
    for (const Case& c : cases) {
        char letter = 0;
        EXPECT_EQ(parse_dos_device_name(c.name, letter), c.ok) << narrow(c.name);
        // The letter is compared for accepted names alone; what a refused name leaves in it is not
        // part of the test.
        if (c.ok) {
            EXPECT_EQ(letter, c.letter);
        }
    }
    EXPECT_EQ(make_dos_device_name('e'), u"\\DosDevices\\E:");
}

TEST(Names, VolumeGuidNamesRoundTrip) {
    const std::u16string name = make_volume_guid_name(kGuid);
    EXPECT_EQ(name, u"\\??\\Volume{6B29FC40-CA47-1067-B31D-00DD010662DA}");
    // 4 characters of prefix, 6 of "Volume" and 38 of the GUID with its braces.
    EXPECT_EQ(name.size(), 48u);
    Guid16 back{};
    ASSERT_TRUE(parse_volume_guid_name(name, back));
    EXPECT_EQ(back, kGuid);
    // Reading accepts lower case in both the word and the digits, while writing gives upper-case
    // digits.
    EXPECT_TRUE(parse_volume_guid_name(u"\\??\\volume{6b29fc40-ca47-1067-b31d-00dd010662da}", back));
    EXPECT_EQ(back, kGuid);
    // The length must be exact, and below, the braces must be real braces.
    EXPECT_FALSE(parse_volume_guid_name(name + u"x", back));
    EXPECT_FALSE(parse_volume_guid_name(u"\\??\\Volume(6B29FC40-CA47-1067-B31D-00DD010662DA)", back));

    // This form has a closing backslash and so 49 characters; reading takes it with the backslash
    // or, as below, without it.
    const std::u16string win32 = make_win32_volume_name(kGuid);
    EXPECT_EQ(win32, u"\\\\?\\Volume{6B29FC40-CA47-1067-B31D-00DD010662DA}\\");
    Guid16 fromWin32{};
    ASSERT_TRUE(parse_win32_volume_name(win32, fromWin32));
    EXPECT_EQ(fromWin32, kGuid);
    // The prefix is not examined; the name must have 48 characters.
    EXPECT_TRUE(parse_win32_volume_name(u"XXXXXXXXXXX6B29FC40-CA47-1067-B31D-00DD010662DA}", fromWin32));
    // 47 characters lose the closing brace along with the backslash, which is too short.
    EXPECT_FALSE(parse_win32_volume_name(win32.substr(0, 47), fromWin32));
}

TEST(Names, GuidTextChecks) {
    // The second argument is where the GUID starts, here after the "x"; the third says whether
    // braces are required.
    EXPECT_TRUE(is_guid_text(u"x{6B29FC40-CA47-1067-B31D-00DD010662DA}", 1, true));
    EXPECT_FALSE(is_guid_text(u"x{6B29FC40-CA47-1067-B31D-00DD010662DA", 1, true));
    EXPECT_TRUE(is_guid_text(u"6B29FC40-CA47-1067-B31D-00DD010662DA", 0, false));
    // One digit short: 35 characters instead of 36.
    EXPECT_FALSE(is_guid_text(u"6B29FC40-CA47-1067-B31D-00DD010662D", 0, false));
    // A start beyond the end of the text is answered with false.
    EXPECT_FALSE(is_guid_text(u"abc", 5, false));
    Guid16 guid{};
    // The length and dashes fit, but Z is no hexadecimal digit.
    EXPECT_FALSE(parse_guid_text(u"ZB29FC40-CA47-1067-B31D-00DD010662DA", 0, false, guid));
}

TEST(Names, DmioIdentifiers) {
    const std::string zero = make_dmio_id(Guid16{});
    // 8 bytes of prefix and 16 of GUID. The GUID bytes may be zero, so the text must be handled by
    // its size and not as a C string.
    ASSERT_EQ(zero.size(), 24u);
    EXPECT_EQ(zero.substr(0, 8), "DMIO:ID:");
    EXPECT_EQ(zero.substr(8), std::string(16, '\0'));
    Guid16 back{};
    ASSERT_TRUE(parse_dmio_id(make_dmio_id(kGuid), back));
    EXPECT_EQ(back, kGuid);
    EXPECT_FALSE(parse_dmio_id(zero.substr(0, 23), back));
    // The prefix is compared here, whereas parse_mounted_device accepts a record of the same
    // length with any prefix.
    EXPECT_FALSE(parse_dmio_id("DMIO:IX:" + std::string(16, 'a'), back));
}

TEST(Names, DrivePathsAndJoins) {
    char letter = 0;
    // A drive path needs a letter, a colon and a backslash, in that order. The letter is returned
    // in upper case.
    EXPECT_TRUE(parse_drive_path(u"c:\\windows", letter));
    EXPECT_EQ(letter, 'C');
    EXPECT_TRUE(parse_drive_path(u"Z:\\", letter));
    EXPECT_FALSE(parse_drive_path(u"C:", letter));
    EXPECT_FALSE(parse_drive_path(u"C:/x", letter));
    EXPECT_FALSE(parse_drive_path(u"1:\\x", letter));
    EXPECT_FALSE(parse_drive_path(u"", letter));
    // Unlike make_dos_device_name, this keeps the case of the letter it is given.
    EXPECT_EQ(make_drive_root('d'), u"d:\\");
    // A separator is added only where two parts meet without one: the root already ends in a
    // backslash and the empty middle part adds nothing, so a single backslash remains.
    EXPECT_EQ(join_path(make_drive_root('C'), u"", u"boot.ini", u'\\'), u"C:\\boot.ini");
    EXPECT_EQ(join_path(u"a", u"b", u"c", u'\\'), u"a\\b\\c");
    EXPECT_EQ(join_path(u"", u"", u"c", u'\\'), u"c");
    EXPECT_EQ(join_path(u"a\\", u"b\\", u"", u'\\'), u"a\\b\\");
}

TEST(Names, TextRules) {
    // Each byte becomes the character of the same value, whatever the system's code page is.
    EXPECT_EQ(widen(std::string("a\xE9", 2)), std::u16string(u"a\u00E9"));
    // Narrowing keeps the low byte: U+0141 becomes 0x41, the letter A. Different wide texts can
    // therefore become equal once narrowed.
    EXPECT_EQ(narrow(u"a\u0141"), std::string("a\x41", 2));
    EXPECT_TRUE(equal_narrow_nocase(u"WINDOWS", u"windows"));
    EXPECT_FALSE(equal_narrow_nocase(u"WINDOWS", u"windows2"));
    EXPECT_TRUE(equal_nocase(u"Windows", u"WINDOWS"));
    EXPECT_FALSE(equal_nocase(u"Windows", u"Window"));
}

TEST(ByteSearch, BoundsOfTheSearches) {
    const std::string bytes = "xxGRUB ";
    // A text that ends exactly at byte n is found, one ending at n + 1 is not.
    EXPECT_TRUE(bytes_contain(Common::Layout::ByteView(bytes), "GRUB ", 7));
    EXPECT_FALSE(bytes_contain(Common::Layout::ByteView(bytes), "GRUB ", 6));
    // The bound is 0 here, and an empty range contains no text.
    EXPECT_FALSE(bytes_contain(Common::Layout::ByteView(bytes), "GRUB ", 100 - 100));
    // The result is the offset of the match, counted from 0; -1 means that there is none.
    EXPECT_EQ(find_nocase(Common::Layout::ByteView(bytes), "grub "), 2);
    EXPECT_EQ(find_nocase(Common::Layout::ByteView(bytes), "ub "), 4);   // ends at the last byte
    EXPECT_EQ(find_nocase(Common::Layout::ByteView(bytes), "ub  "), -1);
    // Starting at 1 skips the match at 0, and the result still counts from the beginning of the
    // text, not from the start position.
    EXPECT_EQ(find_nocase_from("abcABC", 1, "abc"), 3);
    EXPECT_EQ(find_nocase_from("abc", 3, "c"), -1);
    // A start position past the end finds nothing, just as one exactly at the end does.
    EXPECT_EQ(find_nocase_from("abc", 9, "c"), -1);
}

TEST(VolumeRecords, MountedDevicesByLength) {
    // The length 12 is given explicitly because the bytes contain zeros, at which a C string would
    // end. The first 4 bytes are the signature, lowest byte first, and the other 8 the byte
    // offset: 0x7E00 is sector 63.
    const std::string basic("\x2e\x3f\x4c\x8b\x00\x7e\x00\x00\x00\x00\x00\x00", 12);
    mounted_device_record record = parse_mounted_device(Common::Layout::ByteView(basic));
    ASSERT_EQ(record.form, mounted_device_form::kBasic);
    EXPECT_EQ(record.signature, 0x8B4C3F2Eu);
    EXPECT_EQ(record.byteOffset, 0x7E00u);
    EXPECT_EQ(make_mounted_device(record), basic);

    // The prefix of a 24-byte record is not compared when read.
    std::string dynamic = "XXXXXXXX" + std::string(reinterpret_cast<const char*>(kGuid.data()), 16);
    record = parse_mounted_device(Common::Layout::ByteView(dynamic));
    ASSERT_EQ(record.form, mounted_device_form::kDynamic);
    EXPECT_EQ(record.volume, kGuid);
    // Writing puts the real prefix in place of the X characters, so a record that was read is not
    // always written back byte for byte.
    EXPECT_EQ(make_mounted_device(record), make_dmio_id(kGuid));

    // The form is chosen by length: 16 bytes are neither 12 nor 24.
    EXPECT_EQ(parse_mounted_device(Common::Layout::ByteView(std::string(16, 'a'))).form, mounted_device_form::kOther);
    EXPECT_EQ(make_mounted_device(mounted_device_record{}), "");
}

TEST(VolumeRecords, BasicInstanceNames) {
    const std::string name = "STORAGE#Volume#1&30a96598&0&Signature8B4C3F2EOffset7E00Length1FFE7E00";
    basic_volume_instance fields;
    ASSERT_TRUE(parse_basic_volume_instance(name, fields));
    EXPECT_EQ(fields.signature, 0x8B4C3F2Eu);
    // The name holds hexadecimal byte values while the fields hold sectors: 0x7E00 / 512 = 63.
    EXPECT_EQ(fields.startSector, 63u);
    EXPECT_EQ(fields.sectorCount, 0x1FFE7E00u / 512);
    fields.signature = 0xABC;
    fields.startSector = 2048;
    fields.sectorCount = 4096;
    // Everything before the signature marker is kept. Sector 2048 is written as byte 0x100000 and
    // 4096 sectors as 0x200000, without leading zeros, so the name may change its length.
    EXPECT_EQ(replace_basic_volume_instance(name, fields),
              "STORAGE#Volume#1&30a96598&0&SignatureABCOffset100000Length200000");
    // Markers without regard to case; a field that does not parse reads as 0.
    ASSERT_TRUE(parse_basic_volume_instance("signatureZZoffset400LENGTH200", fields));
    EXPECT_EQ(fields.signature, 0u);
    EXPECT_EQ(fields.startSector, 2u);
    EXPECT_EQ(fields.sectorCount, 1u);
    // The markers must come in the order signature, offset, length.
    EXPECT_FALSE(parse_basic_volume_instance("SignatureABCLength200Offset400", fields));
    // A name without the markers is returned as it was.
    EXPECT_EQ(replace_basic_volume_instance("Template", fields), "Template");
}

TEST(VolumeRecords, DynamicInstanceNames) {
    const std::string name = make_dynamic_volume_instance(kGuid);
    EXPECT_EQ(name, "1&3735c57b&0&LDM#{6b29fc40-ca47-1067-b31d-00dd010662da}");
    Guid16 back{};
    ASSERT_TRUE(parse_dynamic_volume_instance(name, back));
    EXPECT_EQ(back, kGuid);
    // The characters around the GUID are not examined, so a parenthesis and a missing closing
    // brace pass. The fixed text before it and the GUID's full length do count, as the next two
    // cases show.
    EXPECT_TRUE(parse_dynamic_volume_instance("1&3735c57b&0&LDM#(6b29fc40-ca47-1067-b31d-00dd010662da", back));
    EXPECT_FALSE(parse_dynamic_volume_instance("1&3735c57b&0&LDX#{6b29fc40-ca47-1067-b31d-00dd010662da}", back));
    EXPECT_FALSE(parse_dynamic_volume_instance("1&3735c57b&0&LDM#{6b29fc40-ca47-1067-b31d-00dd010662d", back));
}

namespace {

// A file that answers the sector locator as a file system counting from
// its FAT data area would.
class DataAreaFile : public i_file, public raccess_file {
public:
    void read(void*, uint32_t, uint32_t* done) override { *done = 0; }
    uint64_t seek_begin(uint64_t offset) override { return position_ = offset; }
    uint64_t seek_current(int64_t delta) override { return position_ += uint64_t(delta); }
    uint64_t seek_end(int64_t) override { return position_; }
    // Takes each request for a volume_sector_request without a check, so this file suits the
    // sector locator alone. The answer depends on the current position, so the locator has to seek
    // before it asks: offset 1024 gives 5 + 2 = 7.
    void control(void* request) override {
        auto* answer = static_cast<volume_sector_request*>(request);
        answer->sector = 5 + position_ / 512;
        answer->found = 1;
    }

private:
    uint64_t position_ = 0;
};

// Collects the codes of logged errors. The hook is a plain function without an object, so the
// codes live in a static vector that must be cleared before use.
struct LogCapture {
    static std::vector<uint32_t>& Codes() {
        static std::vector<uint32_t> codes;
        return codes;
    }
    static void OnError(uint32_t level, const Common::Error& error) {
        if (level == Common::kLogError) Codes().push_back(error.GetCode());
    }
};

}  // namespace

TEST(SectorLocator, DataAreaAnswersAddTheFatDataStart) {
    auto machine = std::make_shared<FakeMachine>();
    machine->computers.resize(1);
    FakeDisk disk;
    disk.id = 2;
    FakePartition fat;
    fat.id = 3;
    fat.start = 63;
    fat.size = 100000;
    fat.fileSystem = kFsFat16;
    fat.reservedSectors = 1, fat.fatCount = 2, fat.sectorsPerFat = 200, fat.rootEntries = 512;
    disk.partitions.push_back(fat);
    machine->computers[0].disks.push_back(disk);
    auto partition = MakePartition(machine, 0, 0, 0);
    EXPECT_EQ(partition->GetFatDataStart(), 433u);   // 1 + 400 + 32
    DataAreaFile file;
    uint64_t sector = 0;
    ASSERT_TRUE(locate_open_file_sector(*partition, file, 1024, sector).IsEmpty());
    // Partition start, FAT data start, the file's own base of 5 and 1024 / 512 = 2 sectors add up
    // to 503.
    EXPECT_EQ(sector, 63u + 433u + 5u + 2u);
}

TEST(SectorLocator, OtherSectorSizesAreRefusedAndLoggedOncePerDisk) {
    // Which disks were already reported is remembered between calls, so an earlier test could
    // otherwise suppress the entries expected here.
    reset_name_state();
    const Common::LogHooks previous = Common::SetLogHooks({&LogCapture::OnError, nullptr, nullptr});
    LogCapture::Codes().clear();
    auto machine = std::make_shared<FakeMachine>();
    machine->computers.resize(1);
    for (uint64_t id : {7u, 8u}) {
        FakeDisk disk;
        disk.id = id;
        disk.sectorSize = 4096;
        FakePartition p;
        p.id = id * 10;
        p.size = 10;
        disk.partitions.push_back(p);
        machine->computers[0].disks.push_back(disk);
    }
    DataAreaFile file;
    // A recognisable value, to show below that a refused call leaves the output alone.
    uint64_t sector = 99;
    for (int round = 0; round < 3; ++round)
        for (size_t d = 0; d < 2; ++d) {
            Common::Error error = locate_open_file_sector(*MakePartition(machine, 0, d, 0), file, 0, sector);
            // The error is returned on all six calls; only its logging is limited to one entry per
            // disk.
            EXPECT_EQ(error.GetCode(), kErrorSectorSizeUnsupported);
            // Both disks give "disk 0" although their ids are 7 and 8: the number in the text is
            // not the id that tells the disks apart.
            EXPECT_EQ(error.GetText(), u"Sector size 4096 of disk 0 is not supported");
        }
    EXPECT_EQ(sector, 99u);
    EXPECT_EQ(LogCapture::Codes(), (std::vector<uint32_t>{kErrorSectorSizeUnsupported, kErrorSectorSizeUnsupported}));
    // The hooks are global, so the previous ones are put back for the tests that follow.
    Common::SetLogHooks(previous);
    reset_name_state();
}
