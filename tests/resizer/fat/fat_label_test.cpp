// Volume labels and the dirty flag written by the FAT processor in place,
// through the request driver, on mkfs.fat volumes filled by mtools: checked
// by fsck.fat -n, fatlabel and the files taken back out with mcopy.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "resizer/fat/fat_processor.h"
#include "resizer/request.h"
#include "resizer/support.h"

using namespace resizer;
using resizer_test::Text;

namespace fat_label_tests {

using resizer_test::Capture;
using resizer_test::Shell;

class FatLabelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Shell("command -v mkfs.fat >/dev/null && command -v fsck.fat >/dev/null && command -v fatlabel >/dev/null"
                  " && command -v mcopy >/dev/null") != 0) {
            if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "dosfstools or mtools missing";
            GTEST_SKIP() << "dosfstools or mtools missing";
        }
        char pattern[] = "/tmp/wzt-fat-label-XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        dir_ = made;
        ASSERT_EQ(Shell("cd " + dir_ + " && mkdir -p t/Sub && head -c 3000 /dev/urandom > t/a.bin"
                        " && head -c 70 /dev/urandom > 't/A long name.txt' && head -c 9000 /dev/urandom > t/Sub/b.bin"),
                  0);
        ResetProcessorFactoriesForTesting();
        RegisterFATProcessors();
    }
    void TearDown() override {
        ResetProcessorFactoriesForTesting();
        if (!dir_.empty()) (void)Shell("rm -rf " + dir_);
    }
    std::string Make(const std::string& options, uint64_t sectors, bool fill = true) {
        std::string image = dir_ + "/v.img";
        (void)Shell("rm -f " + image);
        EXPECT_EQ(Shell("mkfs.fat -C " + options + " " + image + " " + std::to_string(sectors / 2) + " >/dev/null"), 0);
        if (fill) EXPECT_EQ(Shell("cd " + dir_ + "/t && MTOOLS_SKIP_CHECK=1 mcopy -s -i " + image + " * ::/"), 0);
        return image;
    }
    // Runs the label request on the image file; the error text ("" on success).
    std::string Label(const std::string& image, uint32_t kind, const char16_t* label, bool dirty = false,
                      bool setLabel = true) {
        Fdisk::ImageDisk disk;
        Common::Error error = disk.Open(image, false);
        if (!error.IsEmpty()) return Text(error);
        PartitionInfo info;
        info.disk = &disk;
        info.sectorSize = 512;
        info.sectorCount = disk.GetLastSector() + 1;
        info.kind = kind;
        OperationParameters params;
        params.setVolumeLabel = setLabel;
        std::u16string text(label);
        std::copy(text.begin(), text.end(), params.volumeLabel);
        params.markDirty = dirty;
        uint8_t partly = 0;
        error = SetLabelWithResize(info, params, &partly);
        return error.IsEmpty() ? "" : Text(error);
    }
    // The files come back out equal to the tree.
    bool FilesIntact(const std::string& image) {
        (void)Shell("rm -rf " + dir_ + "/out && mkdir " + dir_ + "/out");
        return Shell("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + image + " ::/* " + dir_ + "/out/ 2>/dev/null && diff -r " +
                     dir_ + "/t " + dir_ + "/out >/dev/null") == 0;
    }
    std::string dir_;
};

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// New labels on every FAT kind: fsck.fat finds nothing, fatlabel reads the
// label (an empty one as none), the files stay as they were.
TEST_F(FatLabelTest, LabelsInPlace) {
    struct Volume {
        const char* options;
        uint64_t sectors;
        uint32_t kind;
    };
    const Volume volumes[] = {{"-F 12 -s 2 -n OLD12", 4000, 12}, {"-F 16 -s 1 -n OLD16", 10000, 12},
                              {"-F 32 -s 1 -n OLD32", 70000, 13}};
    struct Case {
        const char16_t* label;
        const char* shown;
    };
    const Case cases[] = {
        {u"NEWLABEL", "NEWLABEL"},
        {u"ABCDEFGHIJKL", "ABCDEFGHIJK"},
        {u"\u03C3ABC", "xABC"},     // the first character is 0xE5 in the OEM code page
        {u"", ""},
    };
    for (const Volume& v : volumes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(v.options) + " -> " + c.shown);
            std::string image = Make(v.options, v.sectors);
            ASSERT_EQ(Label(image, v.kind, c.label), "");
            EXPECT_EQ(Shell("fsck.fat -n " + image + " >/dev/null 2>&1"), 0) << Capture("fsck.fat -n " + image);
            EXPECT_EQ(Trim(Capture("fatlabel " + image + " 2>&1")), c.shown);
            EXPECT_TRUE(FilesIntact(image));
            // The boot sector's field names the label, or "no name".
            std::ifstream in(image, std::ios::binary);
            char field[11];
            in.seekg(v.kind == 13 ? 71 : 43);
            in.read(field, sizeof field);
            std::string want = *c.shown ? c.shown : "NO NAME";
            want.resize(11, ' ');
            EXPECT_EQ(std::string(field, 11), want);
        }
    }
}

// The dirty-flag request alone, and with a label: fsck.fat's only finding
// is the dirty bit.
TEST_F(FatLabelTest, DirtyFlag) {
    for (bool withLabel : {false, true}) {
        for (auto [options, sectors, kind] :
             {std::tuple<const char*, uint64_t, uint32_t>{"-F 16 -s 1 -n DIRTY", 10000, 12},
              std::tuple<const char*, uint64_t, uint32_t>{"-F 32 -s 1 -n DIRTY", 70000, 13}}) {
            SCOPED_TRACE(std::string(options) + (withLabel ? " with a label" : ""));
            std::string image = Make(options, sectors, false);
            ASSERT_EQ(Label(image, kind, u"MARKED", true, withLabel), "");
            std::string fsck = Capture("fsck.fat -n " + image + " 2>&1");
            EXPECT_NE(fsck.find("Dirty bit is set"), std::string::npos) << fsck;
            EXPECT_EQ(Shell("fsck.fat -n " + image + " >/dev/null 2>&1"), 1);
            EXPECT_EQ(Trim(Capture("fatlabel " + image + " 2>&1")), withLabel ? "MARKED" : "DIRTY");
            // Clearing the bit the way fsck.fat -a would leaves a clean volume.
            EXPECT_EQ(Shell("fsck.fat -a " + image + " >/dev/null 2>&1 ; fsck.fat -n " + image + " >/dev/null 2>&1"),
                      0);
        }
    }
}

// A fixed root directory without room for the label entry: the processor
// asks for a resize and writes nothing.
TEST_F(FatLabelTest, FullFixedRoot) {
    std::string image = Make("-F 16 -s 1 -r 16", 10000, false);
    ASSERT_EQ(Shell("cd " + dir_ + " && mkdir -p full && for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do"
                    " printf $i > full/F$i.TXT; done && MTOOLS_SKIP_CHECK=1 mcopy -i " + image + " full/* ::/"),
              0);
    ASSERT_EQ(Shell("cp " + image + " " + image + ".before"), 0);
    Fdisk::ImageDisk disk;
    ASSERT_TRUE(disk.Open(image, false).IsEmpty());
    FAT16Processor p;
    p.SetPlacement(&disk, 512, 0, disk.GetLastSector() + 1, nullptr, nullptr, nullptr, nullptr);
    p.ReadSuperblock();
    OperationParameters params;
    params.setVolumeLabel = 1;
    std::u16string text = u"NOROOM";
    std::copy(text.begin(), text.end(), params.volumeLabel);
    EXPECT_THROW(p.SetVolumeLabel(&params), ResizeRequired);
    disk.Close();
    EXPECT_EQ(Shell("cmp -s " + image + " " + image + ".before"), 0);
}

// A write that fails in the middle of a label change or a format raises
// "Write error" to the caller; one clean retry leaves a clean volume.
TEST_F(FatLabelTest, FailedWritesAndRetry) {
    std::string image = Make("-F 32 -s 1 -n BEFORE", 70000);
    std::ifstream in(image, std::ios::binary);
    resizer_test::RecordingDisk disk(70000);
    in.read(reinterpret_cast<char*>(disk.Bytes().data()), std::streamsize(disk.Bytes().size()));
    auto save = [&](const std::string& path) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(disk.Bytes().data()), std::streamsize(disk.Bytes().size()));
    };
    auto relabel = [&](uint32_t failWrite) -> uint32_t {
        disk.failWrite = failWrite;
        disk.writes = 0;
        FAT32Processor p;
        p.SetPlacement(&disk, 512, 0, 70000, nullptr, nullptr, nullptr, nullptr);
        OperationParameters params;
        params.setVolumeLabel = 1;
        std::u16string text = u"AFTER";
        std::copy(text.begin(), text.end(), params.volumeLabel);
        try {
            p.ReadSuperblock();
            p.SetVolumeLabel(&params);
        } catch (const Common::Error& e) {   // a disk's failure travels as a plain error with its cause
            return e.GetCode();
        }
        return 0;
    };
    // The second write is the boot sector's, after the root directory's.
    EXPECT_EQ(relabel(2), uint32_t(kErrWrite));
    EXPECT_EQ(relabel(0), 0u);
    save(dir_ + "/relabelled.img");
    EXPECT_EQ(Shell("fsck.fat -n " + dir_ + "/relabelled.img >/dev/null 2>&1"), 0);
    EXPECT_EQ(Trim(Capture("fatlabel " + dir_ + "/relabelled.img 2>&1")), "AFTER");
    EXPECT_TRUE(FilesIntact(dir_ + "/relabelled.img"));

    // A format whose third write fails, then again.
    auto format = [&](uint32_t failWrite) -> std::string {
        disk.failWrite = failWrite;
        disk.writes = 0;
        PartitionInfo info;
        info.disk = &disk;
        info.sectorSize = 512;
        info.sectorCount = 70000;
        info.kind = 12;
        OperationParameters params;
        params.fs = 12;
        Common::Error error = FormatFileSystem(info, params);
        return error.IsEmpty() ? "" : Text(error);
    };
    EXPECT_NE(format(3), "");
    EXPECT_EQ(format(0), "");
    save(dir_ + "/formatted.img");
    EXPECT_EQ(Shell("fsck.fat -n " + dir_ + "/formatted.img >/dev/null 2>&1"), 0);
}

}  // namespace fat_label_tests
