// The state script's engine side on disks made by sfdisk and mkfs.fat,
// opened as the command interface's emulated computer (and, for the
// archive records, as the disks of an archive computer): what the writer
// puts in the text, and what the reader restores on the unchanged disks.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "da_api/seams/archive_probes.h"
#include "da_api/da_api.h"
#include "da_api/state/da_callbacks.h"
#include "da_api/state/da_pending.h"
#include "da_api/state/da_state.h"
#include "da_api/state/virt_fs.h"
#include "engine/archive.h"
#include "engine/callbacks.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/easy_vol.h"
#include "engine/engine_state.h"
#include "engine/holder.h"
#include "engine/image_source.h"
#include "fdisk/simple_disk.h"
#include "operations/da_script_engine.h"
#include "operations/state_script.h"
#include "support/catalog_fixture.h"

#ifndef OPERATIONS_SCRIPT_DIR
#error "OPERATIONS_SCRIPT_DIR names the fixture scripts"
#endif

namespace {

using namespace DaApi;

// Opens copies of two disk images as an emulated computer, records a delete so that there is a
// command to write, and checks the state script written from that. Most tests then edit the text
// or the computer and read the script back into the same open engine, looking at the numbers, ids,
// letters and geometry it leaves behind. The order is the same throughout: open, record, write,
// read. The engine and its callbacks are process-wide, so the fixture closes and resets them after
// each test, and the recorded callback lists must be cleared by the test that uses them.
constexpr uint32_t kOpenFlags = 0x881 | kDaOpenNoLocalComputer;
// The easy volume test opens with this added bit and expects the computer to have a pseudo-disk to
// put its volumes on.
constexpr uint32_t kOpenWithEasyVolumes = kOpenFlags | 0x10;
constexpr int32_t kCmdOpenArchive = 83;
constexpr int32_t kCmdOpenEmulated = 85;
// A result of 0 means that the commands before it raised no error, so the tests ask this right
// after the steps they depend on.
constexpr int32_t kQueryError = 163;

// One row of the output of the disk-making script. The image is named without its ".img" ending,
// and start and size are counted in sectors.
struct FixturePartition {
    std::string image;
    int number = 0;
    uint8_t type = 0;
    uint64_t start = 0;
    uint64_t size = 0;
};

// Returns what the command prints to its standard output. A non-zero exit status puts "FAILED: "
// in front, so an exact comparison or a parse of the rows fails visibly; a pipe that cannot be
// opened gives an empty string.
std::string Capture(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        if (pclose(pipe) != 0) out = "FAILED: " + out;
    }
    return out;
}

// Splits at line feeds and drops them. Join puts one after every line, so a text that ends in a
// line feed, as the pinned script does, comes back unchanged after both.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

// Keeps the order of the computer's list and includes the pseudo-disk of easy volumes, which
// callers that want real disks must filter out themselves.
std::vector<Engine::Disk*> DisksOf(Engine::Computer* computer) {
    std::vector<Engine::Disk*> out;
    for (Engine::Disk* d = computer->disks.First(); d; d = Engine::DiskList::Next(d)) out.push_back(d);
    return out;
}

// A disk's holder list can contain holders that are not partitions; those are left out here.
std::vector<Engine::Holder*> PartitionsOf(Engine::Disk* disk) {
    std::vector<Engine::Holder*> out;
    for (Engine::Holder* h = disk->holders.First(); h; h = Engine::HolderList::Next(h))
        if (h->IsPartition()) out.push_back(h);
    return out;
}

Engine::Computer* Emulated() {
    for (Engine::Computer* c = Engine::NextComputer(nullptr); c; c = Engine::NextComputer(c))
        if (c->IsEmulated()) return c;
    return nullptr;
}

// Each test calls Open itself, because the flags and the failing reads must be settled before the
// engine looks at the disks. The static members hold the template images for the whole suite, the
// others belong to one test.
class StateScriptImage : public ::testing::Test {
protected:
    // The images are made once; every test works on its own copies.
    static void SetUpTestSuite() {
        // The array must be writable, as mkdtemp replaces the X characters in place. If it fails,
        // templateDir_ stays empty and SetUp stops each test.
        char pattern[] = "/tmp/wzt-script-images-XXXXXX";
        if (!mkdtemp(pattern)) return;
        templateDir_ = pattern;
        std::istringstream rows(Capture("bash " OPERATIONS_SCRIPT_DIR "/make_script_disks.sh " + templateDir_));
        FixturePartition p;
        // The type is read as an unsigned number first: extracting into a uint8_t would take a
        // single character, so "6" would become 54.
        unsigned type = 0;
        while (rows >> p.image >> p.number >> type >> p.start >> p.size) {
            p.type = uint8_t(type);
            templatePartitions_.push_back(p);
        }
    }

    static void TearDownTestSuite() {
        // Without the check an empty name would still start a shell for nothing.
        if (!templateDir_.empty()) (void)Capture("rm -rf " + templateDir_);
        templateDir_.clear();
        templatePartitions_.clear();
    }

    void SetUp() override {
        Testing::EnsureProductCatalog();
        ASSERT_FALSE(templateDir_.empty());
        partitions_ = templatePartitions_;
        ASSERT_EQ(partitions_.size(), 4u);
        char pattern[] = "/tmp/wzt-script-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir_ = pattern;
        // A successful cp prints nothing, which would look the same as a pipe that never opened.
        // The echoed word proves that the copy ran to its end.
        ASSERT_EQ(Capture("cp --sparse=always " + templateDir_ + "/one.img " + templateDir_ + "/two.img " + dir_ +
                          " && echo copied"),
                  "copied\n");
    }

    void TearDown() override {
        // A test that stopped before DaApiInit has nothing to close.
        if (opened_) {
            DaApiClose();
            DaApiResetProcessState();
        }
        // A failed assertion leaves a test at once, possibly with its progress callback still
        // installed, so it is removed here whatever happened.
        Engine::SetProgressCallback(nullptr);
        ResetCallbackSlots();
        (void)Capture("rm -rf " + dir_);
    }

    // Starts the interface and hands it both images as one emulated computer. An ASSERT that fails
    // in here leaves this function but not the calling test. The disks are appended to disks_, so
    // a test that opens twice must clear the list in between.
    void Open(uint32_t flags) {
        auto source = std::make_unique<Engine::ImageEmulationSource>();
        // The plain pointer is kept because ownership is given away below, and a test may still
        // add failing reads later.
        source_ = source.get();
        source->SetSourceComputerName("imaged machine");
        ASSERT_TRUE(source->AddImage(dir_ + "/one.img", false).IsEmpty());
        ASSERT_TRUE(source->AddImage(dir_ + "/two.img", false).IsEmpty());
        // The failures are installed before the engine starts, so the very first look at the file
        // systems meets them.
        for (const auto& failing : failingReads_) source->FailIo(failing.first, 2, failing.second, 64);
        DaApiInit(flags, 0);
        DaApiRegisterResizers();
        opened_ = true;
        // The command takes its argument as a 64-bit number, so the released pointer travels as
        // one, and the unique_ptr no longer owns the source.
        DaApiCommand64(kCmdOpenEmulated, uint64_t(reinterpret_cast<uintptr_t>(source.release())));
        ASSERT_EQ(DaApiQuery(kQueryError), 0u);
        computer_ = Emulated();
        ASSERT_NE(computer_, nullptr);
        // Without the pseudo-disk, index 0 is one.img and index 1 is two.img, which the tests rely
        // on when they pass a disk index.
        for (Engine::Disk* d : DisksOf(computer_))
            if (!d->IsEasyVolDisk()) disks_.push_back(d);
        ASSERT_EQ(disks_.size(), 2u);
    }

    // Finds a partition by its first sector, or returns null. Reading a script makes the holders
    // anew, so tests call this again afterwards instead of keeping the old pointer. An index
    // beyond the two disks throws.
    Engine::Holder* PartitionAt(size_t disk, uint64_t start) {
        for (Engine::Holder* h : PartitionsOf(disks_.at(disk)))
            if (h->start == start) return h;
        return nullptr;
    }

    // Records what an operation that removes the partition records: a lock
    // and a delete, on the emulated state.
    void RecordDelete(Engine::Holder* partition) {
        ASSERT_NE(partition, nullptr);
        // Command 190 brackets the recording, with 0 before it and 1 after it. In the pinned
        // script neither this command nor 164 has a line; the command section there shows the id,
        // the delete and a commit.
        DaApiCommand64(190, 0);
        DaApiCommand64(74, partition->GetId());
        DaApiCommand64(164, 1);
        DaApiCommand64(16, 0);
        ASSERT_EQ(DaApiQuery(kQueryError), 0u);
        DaApiCommand64(190, 1);
    }

    // A failed write is reported but does not stop the test, which then goes on with whatever text
    // there is.
    std::string Write() {
        std::string script;
        EXPECT_EQ(Operations::WriteDaCommandScript(script, 0, Operations::CommandInterfaceScriptEngine()), 0);
        return script;
    }

    // Restores into the engine that is already open, so a test can compare its objects before and
    // after. The result is 0 on success, and an error may come back beside it.
    int Read(const std::string& script, Common::Error& error) {
        return Operations::ReadDaStateScript(script.c_str(), script.size(), Operations::CommandInterfaceScriptEngine(),
                                             error);
    }

    int Read(const std::string& script) {
        Common::Error error;
        const int result = Read(script, error);
        Common::DropError(error);  // the callers that need it take the other overload
        return result;
    }

    static std::string templateDir_;
    static std::vector<FixturePartition> templatePartitions_;
    std::string dir_;
    std::vector<FixturePartition> partitions_;
    bool opened_ = false;
    // Reads that fail from the start: image key and first sector (64 sectors).
    std::vector<std::pair<uint64_t, uint64_t>> failingReads_;
    Engine::ImageEmulationSource* source_ = nullptr;  // owned by the emulated computer
    Engine::Computer* computer_ = nullptr;
    std::vector<Engine::Disk*> disks_;
};

std::string StateScriptImage::templateDir_;
std::vector<FixturePartition> StateScriptImage::templatePartitions_;

// The MBR code checksum of an image as python's zlib computes it: the
// Adler-32 of sector 0 with each entry's boot flag and CHS addresses and
// the boot signature zeroed.
uint32_t PythonCodeChecksum(const std::string& image) {
    // The four entries begin at 446, 462, 478 and 494. In each, bytes 0 to 3 and 5 to 7 are
    // cleared, so the type at byte 4 and the start and length from byte 8 on still count in the
    // sum. The image path follows the quoted program as its argument.
    const std::string out = Capture("python3 -c 'import sys, zlib\n"
                                    "s = bytearray(open(sys.argv[1], \"rb\").read(512))\n"
                                    "for e in range(446, 510, 16):\n"
                                    "    s[e:e + 4] = bytes(4)\n"
                                    "    s[e + 5:e + 8] = bytes(3)\n"
                                    "s[510:512] = bytes(2)\n"
                                    "print(zlib.adler32(bytes(s)))' " +
                                    image);
    // The conversion stops at the line feed after the number; a failed run starts with "FAILED"
    // and gives 0.
    return uint32_t(std::strtoul(out.c_str(), nullptr, 10));
}

TEST_F(StateScriptImage, TheWrittenScriptIsPinned) {
    Open(kOpenFlags);
    Engine::Holder* deleted = PartitionAt(1, 2048);
    ASSERT_NE(deleted, nullptr);
    // The id is taken before the delete is recorded, so nothing later depends on the old holder.
    const uint32_t deletedId = deleted->GetId();
    RecordDelete(deleted);
    const std::string script = Write();

    // The expected text is built from the live ids and numbers, since those depend on what the
    // engine has already created. The rest is literal.
    std::string want = "[state]\nversion 1\nid_new " + std::to_string(Engine::GetObjectIdMark()) + "\n";
    want += "emulated " + std::to_string(computer_->number) + " \"imaged machine\"\n";
    const char* images[] = {"one", "two"};
    // One image has 131072 sectors of 512 bytes, which is 64 MiB, and the other 32768, which is 16
    // MiB.
    const char* lastSectors[] = {"131071", "32767"};
    for (size_t d = 0; d < 2; ++d) {
        // The fields are the disk's number, sector size, MBR checksum, a BIOS number counted from
        // 128 (0x80), sectors per track, last head and last sector.
        want += "disk " + std::to_string(disks_[d]->GetNumber()) + " 512 " +
                std::to_string(PythonCodeChecksum(dir_ + "/" + images[d] + ".img")) + " " + std::to_string(128 + d) +
                " 63 254 " + lastSectors[d] + "\n";
        for (const FixturePartition& p : partitions_) {
            if (p.image != images[d]) continue;
            Engine::Holder* h = PartitionAt(d, p.start);
            ASSERT_NE(h, nullptr);
            // The fields are id, type, start, size, letter, access and flags. "*" stands for no
            // letter, and the access word is 2 for the partition locked by the recorded delete and
            // 0 for the others.
            want += std::to_string(h->GetId()) + " " + std::to_string(p.type) + " " + std::to_string(p.start) + " " +
                    std::to_string(p.size) + " * " + (h->GetId() == deletedId ? "2" : "0") + " 3\n";
        }
    }
    want += "trace 0 0\n[commands]\nid " + std::to_string(deletedId) + "\ndelete\ncommit\n";
    EXPECT_EQ(script, want);
}

// ---- archive computers ------------------------------------------------------

// An archive of two backups of the same disk (one.img): each point holds
// the disk and its two FAT partitions, so only their items tell the two
// copies apart.
class ImageArchive : public Engine::ArchiveObject {
public:
    ImageArchive(std::string image, std::vector<FixturePartition> partitions)
        : image_(std::move(image)), partitions_(std::move(partitions)) {}
    // With two partitions each point takes four items, eight in all: 0 is the first point, 1 its
    // disk, 2 and 3 its partitions, and 4 to 7 repeat this for the second point.
    uint32_t ItemCount() override { return 2 * (2 + uint32_t(partitions_.size())); }
    uint32_t ItemKind(uint32_t item) override {
        const uint32_t inPoint = item % (2 + uint32_t(partitions_.size()));
        return inPoint == 0 ? Engine::kItemArchivePoint : inPoint == 1 ? Engine::kItemDisk : Engine::kItemPartition;
    }
    Common::Error DescribePartition(uint32_t item, Engine::ArchiveVolumeImage& image,
                                    Engine::PartitionRecordWithGroups& record) override {
        // Item 7 gives 7 % 4 - 2 = 1, the second partition. For a point or a disk the subtraction
        // wraps around, and at() throws instead of reading a wrong row.
        const FixturePartition& p = partitions_.at(item % (2 + partitions_.size()) - 2);
        image.firstSector = p.start;
        image.sectorCount = p.size;
        record.record = Engine::HolderPartitionRecord{};
        record.record.volumeType = p.type;
        return Common::Error();
    }
    Common::Error VolumeNumber(uint32_t item, uint32_t& number) override {
        number = item;
        return Common::Error();
    }
    // The item is ignored, so the disks of both points describe themselves identically and nothing
    // but the item can tell them apart.
    Common::Error DescribeDisk(uint32_t, Engine::DiskDescriptionBuffer& buffer) override {
        Engine::DiskDescription d{};
        d.position = 1;
        d.lastSector = 131071;
        d.geometry.sectorsPerTrack = 63;
        d.geometry.lastHead = 254;
        d.sectorSize = 512;
        d.tableSize = 1;
        // The description is copied as raw bytes, so the buffer must hold at least the size of the
        // structure.
        std::memcpy(buffer.data(), &d, sizeof d);
        return Common::Error();
    }
    Common::Error ClientValue(uint32_t, uint32_t& value) override {
        value = 0;
        return Common::Error();
    }
    // Each call opens the image afresh and passes the new object to the caller; a failed open
    // gives null.
    std::unique_ptr<Fdisk::SimpleDisk> OpenDiskImage(uint32_t) override {
        auto disk = std::make_unique<Fdisk::ImageDisk>();
        if (!disk->Open(image_, true).IsEmpty()) return nullptr;
        return disk;
    }

private:
    std::string image_;
    std::vector<FixturePartition> partitions_;
};

TEST_F(StateScriptImage, ArchiveDisksAndPartitionsAreNamedAndFoundByTheirItems) {
    Open(kOpenFlags);
    // The first two rows are the FAT partitions of one.img, the image that the archive also serves
    // as its disk.
    std::vector<FixturePartition> fat = {partitions_[0], partitions_[1]};
    DaApiCommand64(kCmdOpenArchive,
                   uint64_t(reinterpret_cast<uintptr_t>(new ImageArchive(dir_ + "/one.img", fat))));
    ASSERT_EQ(DaApiQuery(kQueryError), 0u);
    Engine::Computer* archive = nullptr;
    for (Engine::Computer* c = Engine::NextComputer(nullptr); c; c = Engine::NextComputer(c))
        if (Engine::IsArchiveComputer(c)) archive = c;
    ASSERT_NE(archive, nullptr);
    const std::vector<Engine::Disk*> archiveDisks = DisksOf(archive);
    ASSERT_EQ(archiveDisks.size(), 2u);
    // The delete is recorded on the emulated computer. The archive is merely described in the
    // script and has no change of its own.
    RecordDelete(PartitionAt(1, 2048));

    const std::string script = Write();
    // The archive's disks by number, sector size and item; its partitions
    // with their item in the access field and no lock.
    std::map<uint32_t, uint32_t> numberOfItem;   // disk item -> recorded number
    std::map<uint32_t, uint32_t> idOfItem;       // partition item -> recorded id
    std::vector<std::string> lines = Lines(script);
    // The number of lines serves as "not found", so the check below catches both a missing archive
    // line and one without its six disk and partition lines behind it.
    size_t archiveLine = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("archive ", 0) == 0) archiveLine = i;
    }
    ASSERT_LT(archiveLine + 7, lines.size()) << script;
    EXPECT_EQ(lines[archiveLine], "archive " + std::to_string(archive->number));
    for (size_t block = 0; block < 2; ++block) {
        // Each disk line is followed by its two partition lines, so the disks stand 1 and 4 lines
        // after the header. Their items are 1 and 5.
        const size_t diskLine = archiveLine + 1 + 3 * block;
        const uint32_t diskItem = uint32_t(4 * block + 1);
        unsigned number = 0, sectorSize = 0, item = 0;
        ASSERT_EQ(std::sscanf(lines[diskLine].c_str(), "disk %u %u %u", &number, &sectorSize, &item), 3) << script;
        EXPECT_EQ(sectorSize, 512u);
        EXPECT_EQ(item, diskItem) << script;
        // sscanf accepts a line with more fields behind the three it read; comparing the whole
        // line shows that the disk record ends there.
        EXPECT_EQ(lines[diskLine], "disk " + std::to_string(number) + " 512 " + std::to_string(diskItem));
        numberOfItem[item] = number;
        for (size_t p = 0; p < 2; ++p) {
            unsigned id = 0, type = 0, access = 0, flags = 0;
            unsigned long long start = 0, size = 0;
            char letter = 0;
            ASSERT_EQ(std::sscanf(lines[diskLine + 1 + p].c_str(), "%u %u %llu %llu %c %u %u", &id, &type, &start,
                                  &size, &letter, &access, &flags),
                      7)
                << script;
            // For the second disk, item 5, this gives 6 and 7, in step with the item layout of
            // ImageArchive.
            const uint32_t partitionItem = diskItem + 1 + uint32_t(p);
            EXPECT_EQ(start, fat[p].start);
            EXPECT_EQ(size, fat[p].size);
            EXPECT_EQ(letter, '*');
            EXPECT_EQ(access, partitionItem) << lines[diskLine + 1 + p];
            EXPECT_EQ(flags, 3u);
            idOfItem[partitionItem] = id;
        }
    }

    // The second backup's disk named first: the items still find each
    // record's own disk and partitions.
    std::vector<std::string> swapped(lines.begin(), lines.begin() + archiveLine + 1);
    swapped.insert(swapped.end(), lines.begin() + archiveLine + 4, lines.begin() + archiveLine + 7);
    swapped.insert(swapped.end(), lines.begin() + archiveLine + 1, lines.begin() + archiveLine + 4);
    swapped.insert(swapped.end(), lines.begin() + archiveLine + 7, lines.end());
    ASSERT_EQ(Read(Join(swapped)), 0) << Join(swapped);
    for (Engine::Disk* d : DisksOf(archive)) {
        const uint32_t item = AsArchiveDisk(d)->ItemIndex();
        EXPECT_EQ(uint32_t(d->GetNumber()), numberOfItem[item]) << "disk item " << item;
        for (Engine::Holder* h : PartitionsOf(d)) {
            // An item that was not recorded would be inserted into the map as 0 by the lookup, and
            // would then fail the comparison.
            EXPECT_EQ(h->GetId(), idOfItem[ArchivePartitionItem(h)]) << "partition item " << ArchivePartitionItem(h);
            // The partition's extent still names its own disk.
            const auto& extents = static_cast<Engine::PartitionHolder*>(h)->GetLocations();
            ASSERT_EQ(extents.size(), 1u);
            EXPECT_EQ(extents[0].diskNumber, uint32_t(d->GetNumber()));
        }
    }
}

// ---- easy volumes and the extent records -------------------------------------

TEST_F(StateScriptImage, EasyVolumesFoundByGuidAndExtentsFollowTheNewDiskNumbers) {
    Open(kOpenWithEasyVolumes);
    // The pseudo-disk exists because the computer was opened with the easy volume bit; the check
    // below covers the case that it does not.
    auto* pseudo = static_cast<Engine::DiskEasyVol*>(computer_->pseudoDisk);
    ASSERT_NE(pseudo, nullptr);
    const uint32_t one = uint32_t(disks_[0]->GetNumber());
    const uint32_t two = uint32_t(disks_[1]->GetNumber());
    // A simple volume on two.img and one spanning both disks.
    const uint8_t simpleGuid[16] = {0x51, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const uint8_t spannedGuid[16] = {0x52, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF};
    // The extent starts at sector 24576, behind the FAT partition that ends at 2048 + 20480 =
    // 22528. Both volumes use it, and the spanned one adds 4096 sectors on the other disk, hence
    // its size of 8192.
    Engine::VolumeLocation onTwo{two, 0, 24576, 4096};
    Engine::VolumeLocation onOne{one, 0, 120832, 4096};
    auto* simple = new Engine::HolderEasyVol(pseudo, {onTwo}, 4096, simpleGuid, 0);
    auto* spanned = new Engine::HolderEasyVol(pseudo, {onOne, onTwo}, 8192, spannedGuid, 0);
    pseudo->holders.Append(simple);
    pseudo->holders.Append(spanned);
    // The platform's list names the same volumes, so rebuilding the visible
    // list from it keeps them.
    pseudo->platformHolders.Append(simple->Clone());
    // The second list gets clones, so each list has holders of its own.
    pseudo->platformHolders.Append(spanned->Clone());
    const uint32_t simpleId = simple->GetId();
    const uint32_t spannedId = spanned->GetId();
    RecordDelete(PartitionAt(1, 2048));

    const std::string script = Write();
    std::vector<std::string> lines = Lines(script);
    // The pseudo-disk by its number alone, its volumes by their GUID in
    // letter-hex.
    size_t easyLine = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind("easy_volumes ", 0) == 0) easyLine = i;
    ASSERT_LT(easyLine + 2, lines.size()) << script;
    EXPECT_EQ(lines[easyLine], "easy_volumes " + std::to_string(pseudo->GetNumber()));
    // The id before the first space is cut off here and checked on its own below. In letter-hex
    // 0x51 becomes "fb", 1 becomes "ab" and the last byte, 15, becomes "ap".
    EXPECT_EQ(lines[easyLine + 1].substr(lines[easyLine + 1].find(' ')),
              " fbabacadaeafagahaiajakalamanaoap * 2 3") << script;
    EXPECT_EQ(lines[easyLine + 2].substr(lines[easyLine + 2].find(' ')),
              " fcabacadaeafagahaiajakalamanaopp * 2 3") << script;
    EXPECT_EQ(lines[easyLine + 1].substr(0, lines[easyLine + 1].find(' ')), std::to_string(simpleId));
    EXPECT_EQ(lines[easyLine + 2].substr(0, lines[easyLine + 2].find(' ')), std::to_string(spannedId));

    // The two disks trade numbers and the volumes come in the other order.
    std::vector<std::string> edited = lines;
    // The else keeps a line that has just been renamed from being renamed back. The space after
    // the number stops disk 1 from matching disk 12, and the 5 in the cut is the length of "disk "
    // before the old number.
    for (std::string& line : edited) {
        if (line.rfind("disk " + std::to_string(one) + " ", 0) == 0)
            line = "disk " + std::to_string(two) + line.substr(5 + std::to_string(one).size());
        else if (line.rfind("disk " + std::to_string(two) + " ", 0) == 0)
            line = "disk " + std::to_string(one) + line.substr(5 + std::to_string(two).size());
    }
    std::swap(edited[easyLine + 1], edited[easyLine + 2]);
    ASSERT_EQ(Read(Join(edited)), 0) << Join(edited);
    // The disk objects stay the same and trade their numbers, so the pointers gathered by Open
    // still tell which image is which.
    EXPECT_EQ(uint32_t(disks_[0]->GetNumber()), two);
    EXPECT_EQ(uint32_t(disks_[1]->GetNumber()), one);
    // A partition's parameters name its disk under the new number too.
    for (size_t d = 0; d < 2; ++d) {
        for (Engine::Holder* h : PartitionsOf(disks_[d])) {
            // Command 74 selects the partition by its id, and query 112 then answers with the
            // number of its disk.
            DaApiCommand64(74, h->GetId());
            EXPECT_EQ(DaApiQuery(112), uint64_t(uint32_t(disks_[d]->GetNumber()))) << "partition " << h->GetId();
        }
    }

    std::map<uint32_t, Engine::PartitionHolder*> byFirstGuidByte;
    for (Engine::Holder* h : PartitionsOf(pseudo)) {
        uint8_t guid[16] = {};
        ASSERT_TRUE(h->GetVolumeGuid(guid));
        byFirstGuidByte[guid[0]] = static_cast<Engine::PartitionHolder*>(h);
    }
    // Two volumes with the same first byte would share one entry, so the count also shows that
    // neither was lost or doubled.
    ASSERT_EQ(byFirstGuidByte.size(), 2u);
    EXPECT_EQ(byFirstGuidByte[0x51]->GetId(), simpleId);
    EXPECT_EQ(byFirstGuidByte[0x52]->GetId(), spannedId);
    // Each extent still names the disk it lies on, under its new number.
    const auto& simpleExtents = byFirstGuidByte[0x51]->GetLocations();
    ASSERT_EQ(simpleExtents.size(), 1u);
    EXPECT_EQ(simpleExtents[0].diskNumber, uint32_t(disks_[1]->GetNumber()));
    EXPECT_EQ(simpleExtents[0].firstSector, 24576u);
    const auto& spannedExtents = byFirstGuidByte[0x52]->GetLocations();
    ASSERT_EQ(spannedExtents.size(), 2u);
    // The first extent was created on one.img and the second on two.img; their order must survive
    // although the numbers changed places.
    EXPECT_EQ(spannedExtents[0].diskNumber, uint32_t(disks_[0]->GetNumber()));
    EXPECT_EQ(spannedExtents[1].diskNumber, uint32_t(disks_[1]->GetNumber()));
}

// ---- drive letters -------------------------------------------------------------

// The script with the letter of the partition line at `start` of the disk
// whose line starts with `diskPrefix` replaced.
std::string WithLetter(const std::string& script, const std::string& diskPrefix, uint64_t start, char letter) {
    std::vector<std::string> lines = Lines(script);
    bool onDisk = false;
    for (std::string& line : lines) {
        // Partition lines carry no disk number, so the last disk line seen decides which disk they
        // belong to. A start such as 2048 occurs on more than one disk.
        if (line.rfind("disk ", 0) == 0) onDisk = line.rfind(diskPrefix, 0) == 0;
        unsigned id, type, access, flags;
        unsigned long long lineStart, size;
        char old;
        if (!onDisk || std::sscanf(line.c_str(), "%u %u %llu %llu %c %u %u", &id, &type, &lineStart, &size, &old,
                                   &access, &flags) != 7 ||
            lineStart != start)
            continue;
        // Four 32-bit numbers of up to 10 digits, two 64-bit ones of up to 20, the letter and six
        // spaces come to 87 characters, which fits with room to spare.
        char text[160];
        std::snprintf(text, sizeof text, "%u %u %llu %llu %c %u %u", id, type, lineStart, size, letter, access, flags);
        line = text;
    }
    return Join(lines);
}

TEST_F(StateScriptImage, RecordedLettersAreGivenUnlessTheComputerTakesThemFromThePlatform) {
    struct Case {
        bool platformVolumes;
        bool lettered;
    } cases[] = {{false, true}, {true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.platformVolumes ? "platform volumes" : "letters from the script");
        Open(kOpenFlags);
        RecordDelete(PartitionAt(1, 2048));
        const std::string prefix = "disk " + std::to_string(disks_[0]->GetNumber()) + " ";
        const std::string script = WithLetter(Write(), prefix, 43008, 'K');
        // Shows that the edit really hit a line; otherwise the read below would prove nothing
        // about letters.
        ASSERT_NE(script.find(" 43008 69632 K "), std::string::npos) << script;
        auto* partition = static_cast<Engine::PartitionHolder*>(PartitionAt(0, 43008));
        ASSERT_NE(partition, nullptr);
        // The letter must not be there beforehand, or the lettered case would pass without the
        // reader doing anything.
        ASSERT_NE(partition->GetLetter(), 'K');
        // The flag is set after the script has been written, so both cases read the same kind of
        // text and differ in the computer alone.
        if (c.platformVolumes) computer_->openFlags |= Engine::kOpenPlatformVolumes;
        ASSERT_EQ(Read(script), 0) << script;
        // The refresh at the start of the read made the holders anew.
        partition = static_cast<Engine::PartitionHolder*>(PartitionAt(0, 43008));
        ASSERT_NE(partition, nullptr);
        EXPECT_EQ(partition->GetLetter() == 'K', c.lettered);
        // The loop opens the engine again, so each pass closes it as TearDown would. Clearing
        // opened_ prevents a second close if the next Open stops early, and disks_ must be empty
        // because Open appends to it and expects two.
        DaApiClose();
        DaApiResetProcessState();
        opened_ = false;
        disks_.clear();
    }
}

TEST_F(StateScriptImage, ArchivePartitionsTakeTheirRecordedLetter) {
    Open(kOpenFlags);
    std::vector<FixturePartition> fat = {partitions_[0], partitions_[1]};
    DaApiCommand64(kCmdOpenArchive,
                   uint64_t(reinterpret_cast<uintptr_t>(new ImageArchive(dir_ + "/one.img", fat))));
    ASSERT_EQ(DaApiQuery(kQueryError), 0u);
    Engine::Computer* archive = nullptr;
    for (Engine::Computer* c = Engine::NextComputer(nullptr); c; c = Engine::NextComputer(c))
        if (Engine::IsArchiveComputer(c)) archive = c;
    ASSERT_NE(archive, nullptr);
    // The letter would be ignored under this flag, as the test above shows, so its absence is a
    // condition for this one.
    ASSERT_EQ(archive->openFlags & Engine::kOpenPlatformVolumes, 0u);
    Engine::Disk* first = DisksOf(archive).at(0);
    RecordDelete(PartitionAt(1, 2048));
    // The disk prefix matters here, because the emulated disks have partitions starting at 2048
    // too.
    const std::string script = WithLetter(Write(), "disk " + std::to_string(first->GetNumber()) + " ", 2048, 'M');
    ASSERT_NE(script.find(" 2048 40960 M "), std::string::npos) << script;
    ASSERT_EQ(Read(script), 0) << script;
    Engine::Holder* partition = nullptr;
    for (Engine::Holder* h : PartitionsOf(first))
        if (h->start == 2048) partition = h;
    ASSERT_NE(partition, nullptr);
    EXPECT_EQ(static_cast<Engine::PartitionHolder*>(partition)->GetLetter(), 'M');
}

// ---- lock and reopen steps -------------------------------------------------------

struct ProgressCall {
    uint32_t objectId, done, total, running;
};
// The progress callback is a plain function and carries no pointer to the test, so the calls go to
// a list with static lifetime. It outlives a test and has to be cleared before use.
std::vector<ProgressCall>& ProgressCalls() {
    static std::vector<ProgressCall> calls;
    return calls;
}
void RecordProgress(uint32_t objectId, uint32_t done, uint32_t total, uint32_t running) {
    ProgressCalls().push_back({objectId, done, total, running});
}

struct NotifyCall {
    uint64_t object;
    uint8_t event;
    uint64_t first, second;
};
std::vector<NotifyCall>& NotifyCalls() {
    static std::vector<NotifyCall> calls;
    return calls;
}
void RecordNotify(uint64_t object, uint8_t event, uint64_t first, uint64_t second) {
    NotifyCalls().push_back({object, event, first, second});
}

TEST_F(StateScriptImage, LockStepsAreReportedDoneOnceAfterTheLocks) {
    Open(kOpenFlags);
    RecordDelete(PartitionAt(1, 2048));
    const std::string script = Write();
    // One partition line with a non-zero access word: one lock step.
    size_t locked = 0;
    // Disk and header lines do not start with a number, so the seven-field match picks out the
    // partition lines by itself.
    for (const std::string& line : Lines(script)) {
        unsigned id, type, access, flags;
        unsigned long long start, size;
        char letter;
        if (std::sscanf(line.c_str(), "%u %u %llu %llu %c %u %u", &id, &type, &start, &size, &letter, &access,
                        &flags) == 7 &&
            access != 0)
            ++locked;
    }
    ASSERT_EQ(locked, 1u) << script;
    // The list is cleared before the callback is installed, and the callback is removed right
    // after the read, so the last entry belongs to the reader's lock steps.
    ProgressCalls().clear();
    Engine::SetProgressCallback(RecordProgress);
    ASSERT_EQ(Read(script), 0);
    Engine::SetProgressCallback(nullptr);
    ASSERT_FALSE(ProgressCalls().empty());
    const ProgressCall& last = ProgressCalls().back();
    EXPECT_EQ(last.objectId, 0u);
    EXPECT_EQ(last.done, 1u);
    EXPECT_EQ(last.total, 1u);
    EXPECT_EQ(last.running, 0u);
    // The counters return to zero once the steps are reported, so a later run starts its count
    // afresh.
    EXPECT_EQ(Engine::GetLockProgress().total, 0u);
    EXPECT_EQ(Engine::GetLockProgress().done, 0u);
}

// The flags of a partition's line: the last field.
unsigned FlagsOfLine(const std::string& script, uint64_t start, uint64_t size, const std::string& diskLinePrefix) {
    bool onDisk = false;
    for (const std::string& line : Lines(script)) {
        if (line.rfind("disk ", 0) == 0 || line.rfind("easy_volumes", 0) == 0) onDisk = line.rfind(diskLinePrefix, 0) == 0;
        unsigned id, type, access, flags;
        unsigned long long lineStart, lineSize;
        char letter;
        if (onDisk && std::sscanf(line.c_str(), "%u %u %llu %llu %c %u %u", &id, &type, &lineStart, &lineSize, &letter,
                                  &access, &flags) == 7 &&
            lineStart == start && lineSize == size)
            return flags;
    }
    return 0xFFFFFFFF;
}

TEST_F(StateScriptImage, FileSystemFlagsKeepAnErrorFoundBeforeTheCapture) {
    // two.img's FAT cannot be read: its file system is open with an error.
    failingReads_.push_back({2, 2049});
    // Open hands the failing range to the source, so it has to be added first. Sectors 2049 to
    // 2112 of two.img fail, while the partition's first sector, 2048, stays readable.
    Open(kOpenFlags);
    RecordDelete(PartitionAt(0, 2048));
    const std::string script = Write();
    const std::string two = "disk " + std::to_string(disks_[1]->GetNumber()) + " ";
    const std::string one = "disk " + std::to_string(disks_[0]->GetNumber()) + " ";
    // A file system opened without an error is recorded with 3; the error takes the bit of value 2
    // away and leaves 1.
    EXPECT_EQ(FlagsOfLine(script, 2048, 20480, two), 1u) << script;
    EXPECT_EQ(FlagsOfLine(script, 2048, 40960, one), 3u) << script;
    // The same error when it is read back is no new fault.
    Common::Error error;
    EXPECT_EQ(Read(script, error), 0) << script;
    EXPECT_TRUE(error.IsEmpty());
}

TEST_F(StateScriptImage, AFileSystemFailingOnlyAfterTheCaptureEndsTheReadWith9) {
    Open(kOpenFlags);
    RecordDelete(PartitionAt(0, 2048));
    const std::string script = Write();
    const std::string two = "disk " + std::to_string(disks_[1]->GetNumber()) + " ";
    // The script must record the file system as free of errors, since it is the difference from
    // this record that makes the later failure count.
    ASSERT_EQ(FlagsOfLine(script, 2048, 20480, two), 3u) << script;
    // The same sectors fail as in the test above, but now after the capture, so the reader meets
    // an error the script does not know.
    source_->FailIo(2, 2, 2049, 64);
    Common::Error error;
    EXPECT_EQ(Read(script, error), 9);
    EXPECT_FALSE(error.IsEmpty());
    Common::DropError(error);
    // The command section is not replayed.
    EXPECT_EQ(DaApiFirstRecordedCommand(), nullptr);
}

// The writer ends its flush steps and the reader its reopen steps by
// releasing the object that receives engine notifications (command 174
// with 0), which tells the client once.
TEST_F(StateScriptImage, TheWriterAndTheReaderReleaseTheNotificationObject) {
    Open(kOpenFlags);
    RecordDelete(PartitionAt(0, 2048));
    // The current set is fetched and changed in one place, which keeps the other callbacks as they
    // were.
    DaApiCallbacks callbacks = DaApiGetCallbacks();
    callbacks.notify = RecordNotify;
    DaApiSetCallbacks(callbacks);
    constexpr uint64_t kClientObject = 0x5C0B1EC7;
    // Step reports use event 0 too, but with step counts as their values. A release is recognised
    // by both values being the client's object.
    auto releases = [&]() {
        size_t count = 0;
        for (const NotifyCall& n : NotifyCalls())
            if (n.event == 0 && n.first == kClientObject && n.second == kClientObject) ++count;
        return count;
    };

    DaApiCommand64(174, kClientObject);
    NotifyCalls().clear();
    const std::string script = Write();
    EXPECT_EQ(releases(), 1u);
    EXPECT_EQ(DaApiRegisteredNotifyObject(), 0u);

    // The writer has released the object, so it is registered again for the reader. The list is
    // cleared after that, so the count covers the read alone.
    DaApiCommand64(174, kClientObject);
    NotifyCalls().clear();
    ASSERT_EQ(Read(script), 0);
    EXPECT_EQ(releases(), 1u);
    EXPECT_EQ(DaApiRegisteredNotifyObject(), 0u);
}

TEST_F(StateScriptImage, TheRecordedGeometryIsInForceAfterTheRead) {
    Open(kOpenFlags);
    RecordDelete(PartitionAt(0, 2048));
    std::vector<std::string> lines = Lines(Write());
    // Disk one.img with 32 sectors per track and 15 as its last head.
    const std::string prefix = "disk " + std::to_string(disks_[0]->GetNumber()) + " ";
    bool edited = false;
    for (std::string& line : lines) {
        unsigned number, sectorSize, checksum, bios, sectors, head;
        unsigned long long last;
        if (line.rfind(prefix, 0) != 0 || std::sscanf(line.c_str(), "disk %u %u %u %u %u %u %llu", &number,
                                                      &sectorSize, &checksum, &bios, &sectors, &head, &last) != 7)
            continue;
        EXPECT_EQ(sectors, 63u);
        EXPECT_EQ(head, 254u);
        EXPECT_EQ(last, 131071u);
        line = "disk " + std::to_string(number) + " " + std::to_string(sectorSize) + " " + std::to_string(checksum) +
               " " + std::to_string(bios) + " 32 15 " + std::to_string(last);
        edited = true;
    }
    ASSERT_TRUE(edited);
    ASSERT_EQ(Read(Join(lines)), 0) << Join(lines);
    EXPECT_EQ(disks_[0]->GetSectorsPerTrack(), 32u);
    EXPECT_EQ(disks_[0]->GetHighestHead(), 15u);
    // Head 15 is the last of 16, so a cylinder has 32 * 16 = 512 sectors. 131072 / 512 = 256
    // cylinders, and the highest is number 255.
    EXPECT_EQ(disks_[0]->GetGeometry().cylinder, 131072u / (32 * 16) - 1);
    // The other disk's line was not edited, so its geometry shows that each record is applied to
    // its own disk.
    EXPECT_EQ(disks_[1]->GetSectorsPerTrack(), 63u);
    // The last sector is read but not applied.
    EXPECT_EQ(disks_[0]->GetLastSector(), 131071u);
}

}  // namespace
