// The ZIP directory, its members and the resource archive, over fixtures made
// at test time by python's zipfile and the zip program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "config/archive/disk_file.h"
#include "config/archive/memory_file.h"
#include "config/archive/zip_file.h"
#include "config/resource_stream.h"
#include "support/file_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads ZIP archives from disk and compares what comes out with the payload files they were packed
// from, then does the same for resources served from an archive appended to a program or lying
// beside it. Archive opens a fixture, open_file or an iterator reaches a member, and ReadAll
// drains it. The resource tests build a program folder, point reset_resources at it and read
// through the resource hook or open_resource_stream. That path, the hook and the loose-file mode
// are shared state, so the fixture resets the resources and the hook after each test. Memory files
// and the mapping of ICU data are tested on their own.
std::string FixtureDir() {
    const char* build = std::getenv("WZT_BUILD");
    return std::string(build ? build : ".") + "/tests/config/zip-fixtures/";
}

std::u16string U(const std::string& s) { return Common::Utf8ToUtf16(s); }

// A file that cannot be opened is recorded as a failure with its path, but the calling test runs
// on.
Bytes ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return Testing::ReadRest<Bytes>(in);
}

void WriteHostFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes Payload(const std::string& name) { return ReadHostFile(FixtureDir() + "payload/" + name); }

// Reads a member to its end in blocks of `block` bytes; `ok` tells whether
// the read after the last byte ended cleanly.
Bytes ReadAll(i_file& file, bool* ok, uint32_t block = 7000) {
    Bytes out;
    std::vector<uint8_t> buf(block);
    for (;;) {
        uint32_t done = 0;
        file.read(buf.data(), block, &done);
        // Failure is checked before the copy, so bytes from a read that failed are not kept. The
        // loop goes on until a read returns 0, because a CRC mismatch is reported on that extra
        // read.
        if (file.failed() || done == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + done);
    }
    *ok = file.ok();
    return out;
}

// The zip_file works on the raw pointer of the disk file. Members are destroyed in reverse order,
// so `zip` goes before `file`; swapping the two declarations would leave the zip_file with a
// dangling pointer. When the file cannot be opened, `zip` stays null.
struct Archive {
    std::unique_ptr<disk_input_file> file;
    std::unique_ptr<zip_file> zip;
    explicit Archive(const std::string& name) {
        file.reset(disk_input_file::open(U(FixtureDir() + name)));
        EXPECT_TRUE(file) << name;
        if (file) zip.reset(new zip_file(file.get()));
    }
};

// ---- reading members -----------------------------------------------------------

struct MemberCase {
    const char* archive;
    const char* member;   // as asked
    const char* payload;
};

class ZipMembers : public testing::TestWithParam<MemberCase> {};

// The size is compared before any data is read, so it has to come from the archive's records. `ok`
// is meaningful only after ReadAll has run to the end, where the CRC is settled.
TEST_P(ZipMembers, ReadBackWithTheirCrcChecked) {
    const MemberCase& c = GetParam();
    Archive a(c.archive);
    ASSERT_TRUE(a.zip->ok()) << a.zip->last_error().Code();
    std::unique_ptr<file_in_zip> member(a.zip->open_file(U(c.member)));
    ASSERT_TRUE(member) << c.member;
    ASSERT_TRUE(member->ok());
    Bytes expected = Payload(c.payload);
    EXPECT_EQ(member->size(), expected.size());
    bool ok = false;
    EXPECT_EQ(ReadAll(*member, &ok), expected);
    EXPECT_TRUE(ok) << member->last_error().Code();
}

// The zip program names an entry read from standard input "-", hence that member name. In the
// matching cases the archive holds "back\slash.txt" and "Ab1.txt", so "back/slash.txt" and
// "aB1.TXT" succeed only if both the stored and the requested name are normalised.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, ZipMembers,
    testing::Values(MemberCase{"deflated.zip", "text.txt", "text.txt"},
                    MemberCase{"deflated.zip", "noise.bin", "noise.bin"},
                    MemberCase{"deflated.zip", "empty.txt", "empty.txt"},
                    MemberCase{"stored.zip", "noise.bin", "noise.bin"},
                    MemberCase{"stored.zip", "text.txt", "text.txt"},
                    MemberCase{"zip-stored.zip", "noise.bin", "noise.bin"},
                    MemberCase{"zip-deflated.zip", "text.txt", "text.txt"},
                    MemberCase{"zip-deflated.zip", "noise.bin", "noise.bin"},
                    MemberCase{"zip-streamed.zip", "-", "text.txt"},   // sizes in a data descriptor
                    MemberCase{"appended.exe", "noise.bin", "noise.bin"},
                    MemberCase{"adjusted.exe", "noise.bin", "noise.bin"},
                    // Name matching: ASCII letters without case, '\' as '/'.
                    MemberCase{"deflated.zip", "ICUDT38L.DAT", "icudt38l.dat"},
                    MemberCase{"deflated.zip", "dir\\sub.txt", "small.txt"},
                    MemberCase{"deflated.zip", "DIR/SUB.TXT", "small.txt"},
                    MemberCase{"deflated.zip", "back/slash.txt", "small.txt"},
                    MemberCase{"deflated.zip", "aB1.TXT", "small.txt"}));

TEST(ZipFile, ReadsInOddBlocksAndOneByteAtATime) {
    Archive a("deflated.zip");
    // Blocks from one byte to 1 MiB must give identical content, so the result may not depend on
    // where a read happens to stop.
    for (uint32_t block : {1u, 3u, 32768u, 1u << 20}) {
        std::unique_ptr<file_in_zip> member(a.zip->open_file(u"text.txt"));
        bool ok = false;
        EXPECT_EQ(ReadAll(*member, &ok, block), Payload("text.txt")) << block;
        EXPECT_TRUE(ok);
    }
}

// Both members read through the archive's single disk file. Each must find its own place again
// after the other has moved the file position, or the two contents would mix.
TEST(ZipFile, MembersOfOneArchiveReadAlternately) {
    Archive a("deflated.zip");
    std::unique_ptr<file_in_zip> x(a.zip->open_file(u"text.txt"));
    std::unique_ptr<file_in_zip> y(a.zip->open_file(u"noise.bin"));
    Bytes gx, gy;
    uint8_t buf[5000];
    // The loop runs until neither member delivers anything in a round. The shorter one is read
    // again after its end meanwhile, which must keep returning 0 without turning into an error.
    for (bool more = true; more;) {
        more = false;
        for (auto [f, g] : {std::pair{x.get(), &gx}, std::pair{y.get(), &gy}}) {
            uint32_t done = 0;
            f->read(buf, sizeof buf, &done);
            g->insert(g->end(), buf, buf + done);
            more |= done > 0;
        }
    }
    EXPECT_EQ(gx, Payload("text.txt"));
    EXPECT_EQ(gy, Payload("noise.bin"));
    EXPECT_TRUE(x->ok());
    EXPECT_TRUE(y->ok());
}

TEST(ZipFile, AppendedArchiveStartsBehindTheProgram) {
    // The fixture script leaves the stub's length as decimal text, so the expected offset is read
    // rather than fixed here.
    const Bytes length = ReadHostFile(FixtureDir() + "stub-length.txt");
    const uint64_t stub = std::stoull(std::string(length.begin(), length.end()));
    Archive raw("appended.exe");
    EXPECT_EQ(raw.zip->base_offset(), stub);
    // zip -A rewrites the offsets relative to the file: the archive then
    // starts at 0.
    Archive adjusted("adjusted.exe");
    EXPECT_EQ(adjusted.zip->base_offset(), 0u);
    Archive plain("deflated.zip");
    EXPECT_EQ(plain.zip->base_offset(), 0u);
}

TEST(ZipFile, IterationVisitsEveryEntryThenEnds) {
    Archive a("deflated.zip");
    std::unique_ptr<zip_iterator> it(a.zip->iterate_all());
    ASSERT_TRUE(it);
    std::vector<std::u16string> names;
    for (; it->ok(); it->next()) names.push_back(it->name());
    // Names come in directory order and as stored: the backslash and the capital 'A' are kept.
    // Normalising happens only when names are compared in a lookup.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"text.txt", u"noise.bin", u"small.txt", u"empty.txt",
                                                   u"icudt38l.dat", u"dir/sub.txt", u"back\\slash.txt",
                                                   u"Ab1.txt"}));
    // Running off the end is reported as an error state with this code, so a loop over ok() has to
    // look at the code to tell the normal end from damage.
    EXPECT_EQ(it->last_error().Code(), Common::kErrorEndOfFile);
    it->next();   // a failed iterator stays
    EXPECT_EQ(it->name(), nullptr);
}

TEST(ZipFile, IdentifiersFindTheirEntryAgain) {
    Archive a("deflated.zip");
    std::unique_ptr<zip_iterator> it(a.zip->find(u"noise.bin"));
    ASSERT_TRUE(it);
    EXPECT_EQ(it->size(), Payload("noise.bin").size());
    // The allocated size may exceed the real one a little, since data that does not compress can
    // grow when packed.
    EXPECT_LT(it->allocated_size(), it->size() + 100);
    std::unique_ptr<zip_identifier> id(it->identifier());
    std::unique_ptr<zip_iterator> again(a.zip->iterate_identifier(id.get()));
    ASSERT_TRUE(again);
    EXPECT_EQ(std::u16string(again->name()), u"noise.bin");
    std::unique_ptr<zip_identifier> same(again->identifier());
    // compare_names gives 0 for two identifiers of the same entry, even when they are separate
    // objects, and 1 for different entries.
    EXPECT_EQ(a.zip->compare_names(id.get(), same.get()), 0);
    // Moves on to the entry after noise.bin, which is small.txt in this archive.
    again->next();
    std::unique_ptr<zip_identifier> other(again->identifier());
    EXPECT_EQ(a.zip->compare_names(id.get(), other.get()), 1);
    std::unique_ptr<file_in_zip> member(a.zip->open_file(id.get(), false));
    bool ok = false;
    EXPECT_EQ(ReadAll(*member, &ok), Payload("noise.bin"));
    // A null identifier is answered with null, and the reason is left on the archive object, not
    // on an iterator.
    EXPECT_EQ(a.zip->iterate_identifier(nullptr), nullptr);
    EXPECT_EQ(a.zip->last_error().Code(), Common::kErrorNotFound);
}

// Only "." can be opened as a directory. It gives a second zip_file over the same archive, which
// relation() tells apart: 0 for the object itself, 2 for the copy. "dir" is refused although the
// archive holds "dir/sub.txt", because folders exist here merely as parts of member names.
TEST(ZipFile, DirectoriesInsideAreNotNavigated) {
    Archive a("deflated.zip");
    std::unique_ptr<zip_file> self(a.zip->open_dir(u"."));
    ASSERT_TRUE(self);
    EXPECT_NE(self.get(), a.zip.get());
    EXPECT_EQ(a.zip->relation(a.zip.get()), 0);
    EXPECT_EQ(a.zip->relation(self.get()), 2);
    std::unique_ptr<file_in_zip> via_copy(self->open_file(u"small.txt"));
    bool ok = false;
    EXPECT_EQ(ReadAll(*via_copy, &ok), Payload("small.txt"));
    EXPECT_EQ(a.zip->open_dir(u"dir"), nullptr);
    EXPECT_EQ(a.zip->last_error().Code(), Common::kErrorNotSupported);
    EXPECT_EQ(a.zip->open_dir(u".."), nullptr);
    EXPECT_EQ(a.zip->open_file(u"missing.txt"), nullptr);
    // A missing member leaves the same code as an iterator that has passed the last entry, so this
    // code is not a sign of a short archive.
    EXPECT_EQ(a.zip->last_error().Code(), Common::kErrorEndOfFile);
    std::unique_ptr<file_in_zip> m(a.zip->open_file(u"small.txt"));
    // A member cannot be rewound. To read it a second time, open it again.
    m->rewind();
    EXPECT_EQ(m->last_error().Code(), Common::kErrorNotSupported);
}

// ---- refused archives and members ----------------------------------------------------

struct RefusedCase {
    const char* archive;
    uint32_t code;
};

class ZipRefused : public testing::TestWithParam<RefusedCase> {};

// Constructing a zip_file over a bad archive still gives an object, with the error recorded in it.
// Iteration and lookup then return null and the object stays failed, so callers can check once
// after opening.
TEST_P(ZipRefused, ReportedAsCorruptedWithoutReadingOutOfBounds) {
    Archive a(GetParam().archive);
    EXPECT_EQ(a.zip->last_error().Code(), GetParam().code);
    EXPECT_EQ(a.zip->iterate_all(), nullptr);
    EXPECT_EQ(a.zip->open_file(u"small.txt"), nullptr);
    EXPECT_TRUE(a.zip->failed());
}

// The last case is not an archive at all, just a small payload file, and it gets the same code as
// the damaged ones.
INSTANTIATE_TEST_SUITE_P(Fixtures, ZipRefused,
                         testing::Values(RefusedCase{"comment-64k.zip", Common::kErrorCorrupted},
                                         RefusedCase{"zero-entries.zip", Common::kErrorCorrupted},
                                         RefusedCase{"disk-number.zip", Common::kErrorCorrupted},
                                         RefusedCase{"count-mismatch.zip", Common::kErrorCorrupted},
                                         RefusedCase{"count-too-big.zip", Common::kErrorCorrupted},
                                         RefusedCase{"name-overrun.zip", Common::kErrorCorrupted},
                                         RefusedCase{"extra-overrun.zip", Common::kErrorCorrupted},
                                         RefusedCase{"offset-beyond.zip", Common::kErrorCorrupted},
                                         RefusedCase{"directory-beyond.zip", Common::kErrorCorrupted},
                                         RefusedCase{"payload/small.txt", Common::kErrorCorrupted}));

// Counterpart of the comment-64k.zip case above: here the comment is short enough for the search
// from the end of the file to meet the end record.
TEST(ZipFile, EndRecordJustWithinReachIsFound) {
    Archive a("comment-near.zip");
    ASSERT_TRUE(a.zip->ok());
    std::unique_ptr<file_in_zip> m(a.zip->open_file(u"small.txt"));
    bool ok = false;
    EXPECT_EQ(ReadAll(*m, &ok), Payload("small.txt"));
}

TEST(ZipFile, WrongCrcFailsOnTheReadAfterTheLastByte) {
    for (const char* name : {"bad-crc.zip", "bad-crc-stored.zip"}) {
        Archive a(name);
        std::unique_ptr<file_in_zip> m(a.zip->open_file(u"small.txt"));
        ASSERT_TRUE(m && m->ok()) << name;
        uint8_t buf[16];
        uint32_t done = 0;
        // The member is 5 bytes long: this read returns them all and still reports no error, the
        // next returns 0 and the corruption. A caller that stops once it has the expected size
        // never learns of the mismatch.
        m->read(buf, 5, &done);
        EXPECT_EQ(done, 5u);
        EXPECT_TRUE(m->ok()) << "all bytes come before the check";
        m->read(buf, sizeof buf, &done);
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(m->last_error().Code(), Common::kErrorCorrupted) << name;
    }
}

// open_file returns an object even when the member cannot be read, because of its method, its
// local header or its data offset. A non-null pointer is therefore not enough; ok() must be
// checked before reading. The archive itself stays usable.
TEST(ZipFile, FailedMembersOpenInTheErrorState) {
    struct {
        const char* archive;
        const char* member;
        uint32_t code;
    } cases[] = {{"bzip2.zip", "small.txt", Common::kErrorNotSupported},
                 {"local-mismatch.zip", "small.txt", Common::kErrorCorrupted},
                 {"data-beyond.zip", "text.txt", Common::kErrorCorrupted}};
    for (const auto& c : cases) {
        Archive a(c.archive);
        ASSERT_TRUE(a.zip->ok()) << c.archive;
        std::unique_ptr<file_in_zip> m(a.zip->open_file(U(c.member)));
        ASSERT_TRUE(m) << c.archive;
        EXPECT_EQ(m->last_error().Code(), c.code) << c.archive;
        uint8_t buf[8];
        // Starts at 1 so that the check below proves the failed read really wrote 0.
        uint32_t done = 1;
        m->read(buf, sizeof buf, &done);
        EXPECT_EQ(done, 0u);
    }
    // The other members of the archive still read.
    Archive a("local-mismatch.zip");
    std::unique_ptr<file_in_zip> m(a.zip->open_file(u"noise.bin"));
    bool ok = false;
    EXPECT_EQ(ReadAll(*m, &ok), Payload("noise.bin"));
    EXPECT_TRUE(ok);
}

TEST(ZipFile, TruncatedArchiveFailsCleanly) {
    Bytes whole = ReadHostFile(FixtureDir() + "deflated.zip");
    std::string dir = FixtureDir() + "cut/";
    std::system(("mkdir -p '" + dir + "'").c_str());
    // The last length drops a single byte, which already leaves the end record incomplete.
    for (size_t keep : {size_t(0), size_t(10), size_t(22), whole.size() / 2, whole.size() - 1}) {
        Bytes cut(whole.begin(), whole.begin() + ptrdiff_t(keep));
        WriteHostFile(dir + "cut.zip", cut);
        // Both objects end with each pass, the zip_file first, so the file is closed before the
        // next pass writes over it.
        std::unique_ptr<disk_input_file> f(disk_input_file::open(U(dir + "cut.zip")));
        zip_file z(f.get());
        EXPECT_TRUE(z.failed()) << keep;
    }
}

// ---- memory files ---------------------------------------------------------------------

TEST(MemoryFileImpl, GrowsWithZerosAndKeepsItsLimit) {
    std::unique_ptr<Common::MemoryFile> f(Common::MemoryFile::Create());
    ASSERT_TRUE(f);
    // An empty file has no buffer yet, so callers must expect a null pointer.
    EXPECT_EQ(f->data(), nullptr);
    // Seeking past the end is allowed and does not grow the file. The write does: 2 bytes at
    // position 10 give a size of 12, with ten zeros in front.
    EXPECT_EQ(f->seek_begin(10), 10u);
    uint32_t done = 0;
    f->write("ab", 2, &done);
    EXPECT_EQ(done, 2u);
    ASSERT_EQ(f->size(), 12u);
    EXPECT_EQ(std::memcmp(f->data(), "\0\0\0\0\0\0\0\0\0\0ab", 12), 0);
    f->seek_begin(1);
    // Writing inside the file replaces bytes 1 to 3 and leaves the size at 12.
    f->write("XYZ", 3, &done);
    EXPECT_EQ(std::memcmp(f->data(), "\0XYZ\0\0\0\0\0\0ab", 12), 0);
    // Reads stop at the end; a negative position reads nothing.
    char buf[20];
    f->seek_begin(8);
    f->read(buf, sizeof buf, &done);
    EXPECT_EQ(done, 4u);
    f->seek_begin(uint64_t(-1));
    f->read(buf, sizeof buf, &done);
    EXPECT_EQ(done, 0u);
    // At 1 GiB nothing is written and no error recorded.
    EXPECT_EQ(f->seek_begin(0x40000000), 0x40000000u);
    // The refusal shows only in `done`. Code that checks ok() alone would take the byte as
    // written.
    f->write("q", 1, &done);
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(f->ok());
    EXPECT_EQ(f->size(), 12u);
    f->set_size(4);
    EXPECT_EQ(f->size(), 4u);
    EXPECT_EQ(f->seek_current(0), 0x40000000u);   // set_size leaves the position
    // One byte above the limit. Unlike the write, this records an error, and the size stays at 4.
    f->set_size(0x40000001);
    EXPECT_EQ(f->last_error().Code(), Common::kErrorWriteFailed);
    EXPECT_EQ(f->size(), 4u);
    // The file library's set_end also moves the position there.
    std::unique_ptr<Common::MemoryFile> g(Common::MemoryFile::Create());
    g->set_end(3);
    EXPECT_EQ(g->size(), 3u);
    EXPECT_EQ(g->seek_current(0), 3u);
}

TEST(MemoryFile, ReadOnlyBlock) {
    uint8_t* block = new uint8_t[6]{'a', 'b', 'c', 'd', 'e', 'f'};
    // The second pointer is one past the last byte, so the size is 6.
    MemoryFile f(block, block + 6);
    char buf[4];
    uint32_t done = 0;
    // Two bytes before the end of 6 is position 4, which leaves "ef" for a read that asks for 4.
    EXPECT_EQ(f.seek_end(-2), 4u);
    f.read(buf, sizeof buf, &done);
    EXPECT_EQ(std::string(buf, done), "ef");
    // A position past the end is kept as given; the read there returns nothing.
    EXPECT_EQ(f.seek_begin(100), 100u);
    f.read(buf, sizeof buf, &done);
    EXPECT_EQ(done, 0u);
    f.rewind();
    f.read(buf, 3, &done);
    EXPECT_EQ(std::string(buf, done), "abc");
}

// ---- the resource archive ----------------------------------------------------------------

class ResourceArchive : public testing::Test {
protected:
    // The ICU test replaces the resource hook, so it is installed again here together with
    // clearing the program path. Otherwise later tests would be served by the wrong source.
    void TearDown() override {
        reset_resources(u"");
        InstallResourceOpener();
    }
    // A folder of its own with a "program" made of a stub and `archive`
    // appended, and optionally a side file.
    std::string Program(const std::string& folder, const std::string& name, const Bytes& archive) {
        std::string dir = FixtureDir() + "programs/" + folder + "/";
        // The folder is emptied first, because a side file or loose file left by an earlier run
        // would change which source answers.
        std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
        // The 100000 filler bytes shift the archive, whose stored offsets then count from its own
        // start and not from the start of the file.
        Bytes image(100000, 0x90);
        image.insert(image.end(), archive.begin(), archive.end());
        WriteHostFile(dir + name, image);
        return dir;
    }
    static Bytes Zip(const std::string& name) { return ReadHostFile(FixtureDir() + name); }
    // Goes through the hook, as library code does. A missing resource, a failed read and an empty
    // member all give an empty result, so use open_resource_stream where the difference matters.
    static Bytes ReadResource(const char* name) {
        std::unique_ptr<Common::ResourceReader> s(g_ResourceOpenHook(name));
        if (!s) return {};
        uint64_t size = s->size();
        Bytes out(static_cast<size_t>(size));
        if (size && !s->read(out.data(), uint32_t(size))) return {};
        return out;
    }
};

TEST_F(ResourceArchive, AppendedArchiveServesMembers) {
    // Nothing but the program lies in the folder, so the archive at its end is the source.
    std::string dir = Program("appended", "prog.exe", Zip("deflated.zip"));
    reset_resources(U(dir + "prog.exe"));
    EXPECT_EQ(ReadResource("noise.bin"), Payload("noise.bin"));
    std::unique_ptr<sized_input_file> s(open_resource_stream(u"TEXT.TXT"));
    ASSERT_TRUE(s);
    bool ok = false;
    EXPECT_EQ(ReadAll(*s, &ok), Payload("text.txt"));
    EXPECT_EQ(open_resource_stream(u"missing"), nullptr);
}

TEST_F(ResourceArchive, SideFileTakesPrecedence) {
    std::string dir = Program("side", "prog.exe", Zip("deflated.zip"));
    // The side file has the program's name with the extension replaced: prog.exe gives prog.dat.
    WriteHostFile(dir + "prog.dat", Zip("zip-stored.zip"));
    reset_resources(U(dir + "prog.exe"));
    EXPECT_EQ(ReadResource("small.txt"), Payload("small.txt"));
    // Once a side file exists, a member it lacks is not looked for in the appended archive.
    EXPECT_EQ(open_resource_stream(u"empty.txt"), nullptr) << "only in the appended archive";

    // A path without '.' gets ".dat" appended.
    dir = Program("nodot", "prog", Zip("deflated.zip"));
    WriteHostFile(dir + "prog.dat", Zip("zip-stored.zip"));
    reset_resources(U(dir + "prog"));
    EXPECT_EQ(open_resource_stream(u"empty.txt"), nullptr);
    EXPECT_EQ(ReadResource("noise.bin"), Payload("noise.bin"));

    // A '.' in a folder name does not make the side file leave the folder.
    dir = Program("dotted.folder", "prog", Zip("deflated.zip"));
    // This decoy lies where replacing from the last '.' of the whole path would lead:
    // "dotted.folder/prog" would become "dotted.dat". It lacks empty.txt, so finding that member
    // proves the decoy was not used.
    WriteHostFile(FixtureDir() + "programs/dotted.dat", Zip("zip-stored.zip"));
    reset_resources(U(dir + "prog"));
    std::unique_ptr<sized_input_file> appended(open_resource_stream(u"empty.txt"));
    EXPECT_TRUE(appended) << "served from the appended archive";
    // The stream is released before reset_resources replaces the archive it was opened from.
    appended.reset();
    WriteHostFile(dir + "prog.dat", Zip("zip-stored.zip"));
    reset_resources(U(dir + "prog"));
    EXPECT_EQ(open_resource_stream(u"empty.txt"), nullptr);
}

// The existence of the side file decides, not whether it can be read as an archive: 1000 bytes of
// 'x' are enough to cut off the appended members.
TEST_F(ResourceArchive, SideFileThatIsNoArchiveHidesTheAppendedOne) {
    std::string dir = Program("badside", "prog.exe", Zip("deflated.zip"));
    WriteHostFile(dir + "prog.dat", Bytes(1000, 'x'));
    reset_resources(U(dir + "prog.exe"));
    EXPECT_EQ(open_resource_stream(u"small.txt"), nullptr);
}

TEST_F(ResourceArchive, LooseFilesOnlyBesideTheProgramAndOnlyWhenTheFirstRequestFoundOne) {
    // A loose catalog beside the program: later requests look for loose files
    // first and fall back to the archive.
    std::string dir = Program("loose", "prog.exe", Zip("deflated.zip"));
    WriteHostFile(dir + "wzt_cleanup.msg", Bytes{1, 2, 3});
    WriteHostFile(dir + "icudt38l.dat", Bytes{9, 9});
    reset_resources(U(dir + "prog.exe"));
    // The first request after reset_resources settles the mode, so it has to be the one for the
    // catalog: found loose gives 1, not found gives 2. The mode then holds for later requests.
    EXPECT_EQ(ReadResource("wzt_cleanup.msg"), (Bytes{1, 2, 3}));
    EXPECT_EQ(loose_resource_mode, 1u);
    // The archive has this member too, so the two bytes 9, 9 prove that the loose file came first.
    EXPECT_EQ(ReadResource("icudt38l.dat"), (Bytes{9, 9}));
    EXPECT_EQ(ReadResource("small.txt"), Payload("small.txt"));

    // Without the loose catalog, a loose data file is ignored.
    std::string bare = Program("noloose", "prog.exe", Zip("deflated.zip"));
    WriteHostFile(bare + "icudt38l.dat", Bytes{9, 9});
    reset_resources(U(bare + "prog.exe"));
    EXPECT_EQ(ReadResource("wzt_cleanup.msg"), Bytes{});
    EXPECT_EQ(loose_resource_mode, 2u);
    // The same loose file lies beside the program, but in mode 2 the archive's content is
    // returned.
    EXPECT_EQ(ReadResource("icudt38l.dat"), Payload("icudt38l.dat"));
}

TEST_F(ResourceArchive, ExtractionCopiesAndLeavesNothingOnFailure) {
    std::string dir = Program("extract", "prog.exe", Zip("bad-crc.zip"));
    reset_resources(U(dir + "prog.exe"));
    // Just one member of this archive has a wrong CRC; the others still extract.
    EXPECT_TRUE(extract_resource_file(u"noise.bin", U(dir + "out.bin")));
    EXPECT_EQ(ReadHostFile(dir + "out.bin"), Payload("noise.bin"));
    // The CRC fails after the last byte: the partial target is deleted.
    EXPECT_FALSE(extract_resource_file(u"small.txt", U(dir + "bad.txt")));
    EXPECT_EQ(std::fopen((dir + "bad.txt").c_str(), "rb"), nullptr);
    EXPECT_FALSE(extract_resource_file(u"missing", U(dir + "missing.txt")));
    // The target's folder does not exist, and extraction does not create it.
    EXPECT_FALSE(extract_resource_file(u"small.txt", U(dir + "no/such/folder/x")));
}

TEST_F(ResourceArchive, ExtractionIntoTheTemporaryFolder) {
    std::string dir = Program("temp", "prog.exe", Zip("traversal.zip"));
    std::string temp = dir + "tmp";
    std::system(("mkdir -p '" + temp + "'").c_str());
    const char* saved = std::getenv("TMPDIR");
    // The value is copied because setenv may invalidate the pointer getenv returned.
    std::string saved_value = saved ? saved : "";
    setenv("TMPDIR", temp.c_str(), 1);
    reset_resources(U(dir + "prog.exe"));

    std::u16string target;
    // `target` works both ways: empty, it takes the member's name; otherwise its content is the
    // file name to use. On success it holds the full path.
    EXPECT_TRUE(extract_resource_to_temp(u"plain.txt", target));
    EXPECT_EQ(target, U(temp + "/plain.txt"));
    EXPECT_EQ(ReadHostFile(temp + "/plain.txt"), Payload("small.txt"));
    target = u"renamed.txt";
    EXPECT_TRUE(extract_resource_to_temp(u"plain.txt", target));
    EXPECT_EQ(target, U(temp + "/renamed.txt"));

    // Member names never lead out of the temporary folder.
    target.clear();
    EXPECT_FALSE(extract_resource_to_temp(u"../escape.txt", target));
    target.clear();
    EXPECT_FALSE(extract_resource_to_temp(u"sub\\..\\x.txt", target));
    // "../escape.txt" under dir/tmp would end up in `dir`, so that is where the stray file is
    // looked for.
    EXPECT_EQ(std::fopen((dir + "escape.txt").c_str(), "rb"), nullptr);

    // The variable belongs to the whole process. If it was not set before, it is removed rather
    // than set to an empty string.
    if (saved) setenv("TMPDIR", saved_value.c_str(), 1); else unsetenv("TMPDIR");
}

// ---- ICU data ----------------------------------------------------------------------------

const Bytes* g_Served;
// The last name passed to the hook. Tests clear it to prove that a refused path never got that
// far.
std::string g_Asked;

class memory_input : public random_input_file {
public:
    explicit memory_input(Bytes b) : bytes_(std::move(b)) {}
    void read(void* buffer, uint32_t length, uint32_t* done) override {
        size_t n = std::min<size_t>(length, bytes_.size() - at_);
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (n) std::memcpy(buffer, bytes_.data() + at_, n);
        at_ += n;
        *done = uint32_t(n);
    }
    uint64_t rewind() override {
        at_ = 0;
        return 0;
    }
    uint64_t size() override { return bytes_.size(); }
    uint64_t seek_begin(uint64_t p) override { return at_ = size_t(p); }
    uint64_t seek_current(int64_t d) override { return at_ += size_t(d); }
    // A negative distance wraps in size_t and the addition wraps back: with 24 bytes, -2 gives 22.
    // seek_current relies on the same arithmetic.
    uint64_t seek_end(int64_t d) override { return at_ = bytes_.size() + size_t(d); }

private:
    Bytes bytes_;
    size_t at_ = 0;
};

// Each request gets a new reader starting at byte 0, and the caller owns it. A null g_Served
// stands for a resource that does not exist.
Common::ResourceReader* Serve(const char* name) {
    g_Asked = name;
    return g_Served ? new resource_stream(new memory_input(*g_Served)) : nullptr;
}

TEST_F(ResourceArchive, IcuDataPathsAndSizes) {
    g_ResourceOpenHook = Serve;
    // 24 bytes is the shortest data accepted; the 23 bytes further down are refused.
    Bytes data(24, 7);
    g_Served = &data;
    icu_data_memory memory;
    EXPECT_TRUE(icu_map_data_file(&memory, ".\\icudt72l.dat", "icudt72l"));
    EXPECT_EQ(g_Asked, "icudt72l.dat");
    EXPECT_EQ(memory.length, 24u);
    EXPECT_EQ(memory.header, memory.map_address);
    EXPECT_EQ(std::memcmp(memory.header, data.data(), 24), 0);
    // Unmapping clears all three fields, so the same structure can be used for the next mapping.
    icu_unmap_data_file(&memory);
    EXPECT_EQ(memory.map_address, nullptr);
    EXPECT_EQ(memory.header, nullptr);
    EXPECT_EQ(memory.length, 0u);

    // The leading ".\" and the package folder are dropped and the remaining separator becomes '_',
    // so coll\root.res is asked for as coll_root.res.
    EXPECT_TRUE(icu_map_data_file(&memory, ".\\icudt72l\\coll\\root.res", "icudt72l"));
    EXPECT_EQ(g_Asked, "coll_root.res");
    icu_unmap_data_file(&memory);

    g_Asked.clear();
    // In turn: a longer extension, no leading ".\", another package, an empty path. They are
    // turned away by their form alone, before the hook is called.
    for (const char* refused : {".\\icudt72l.datx", "icudt72l.dat", ".\\other.dat", ""}) {
        EXPECT_FALSE(icu_map_data_file(&memory, refused, "icudt72l")) << refused;
        EXPECT_EQ(g_Asked, "") << refused;
    }
    EXPECT_FALSE(icu_map_data_file(&memory, nullptr, "icudt72l"));

    Bytes short_data(23, 7);
    g_Served = &short_data;
    EXPECT_FALSE(icu_map_data_file(&memory, ".\\icudt72l.dat", "icudt72l"));
    g_Served = nullptr;
    EXPECT_FALSE(icu_map_data_file(&memory, ".\\icudt72l.dat", "icudt72l"));
}

}  // namespace
