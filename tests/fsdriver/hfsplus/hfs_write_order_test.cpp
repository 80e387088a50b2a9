// Changes of the HFS+ catalog when the disk stops taking writes in the middle
// of them, over the volume made on macOS (rebuilt in memory): for every write
// request of the change in turn, that request and every later one fail, as at
// a power cut.  After a new mount every folder that was there lists to its
// end and every file that was there is read with its bytes, through the
// directory objects and iterators as the product reads them; the file the
// change works on may be found as before or as after it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fsdriver/hfsplus/hfs_directory.h"
#include "fsdriver/hfsplus/hfs_driver.h"
#include "fsdriver/hfsplus/hfs_trees.h"
#include "fsdriver/hfsplus/hfsplus_zlib_volume.h"
#include "fsdriver/test_support.h"

namespace HfsWriteOrderTest {

using namespace FsDriver;
using namespace FsDriver::hfsplus;
using FsDriverTest::CountingDisk;

uint32_t nextOrderKey = 0x5600;

// Counts the write requests; from request `stopAt` (from 1) on, every one fails.
class StoppingDisk : public CountingDisk {
public:
    using CountingDisk::CountingDisk;
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        if (operation == Fdisk::kIoWrite) {
            ++requests;
            if (stopAt && requests >= stopAt) return Common::Error(1, 0xF5FA, Common::kErrorWriteFailed);
        }
        return CountingDisk::Io(operation, sector, buffer, count);
    }
    uint64_t requests = 0;
    uint64_t stopAt = 0;
};

std::unique_ptr<StoppingDisk> FixtureDisk() {
    auto disk = std::make_unique<StoppingDisk>(HfsFixture::kVolumeBytes / 512);
    for (const HfsFixture::Run& run : HfsFixture::kRuns)
        std::memcpy(disk->Bytes().data() + run.offset, run.bytes, run.length);
    return disk;
}

struct Mount {
    explicit Mount(CountingDisk& disk)
        : driver(static_cast<HFSPlusDriver*>(
              hfsplus::OpenHfsPlusVolume(&disk, 0, disk.GetLastSector() + 1, nextOrderKey++, nullptr, nullptr, 0))),
          held(driver) {}
    HFSPlusDirectoryObject& Folder(const std::u16string& path) {
        return *static_cast<HFSPlusDirectoryObject*>(driver->ResolveDirectory(path));
    }
    HFSPlusDriver* driver;
    ReferencePtr<FileSystemDriver> held;
};

// One open file for the length of a use (the framework's open count).
struct Held {
    explicit Held(FileObject* object) : file(object) { ++file->openCount; }
    ~Held() {
        if (--file->openCount == 0) delete file;
    }
    FileObject* file;
};

std::string Pattern(size_t size, int seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 7 + size_t(seed)) & 0xFF);
    return bytes;
}

void Put(HFSPlusDirectoryObject& folder, const std::u16string& name, const std::string& bytes, int64_t offset = 0) {
    Held file(offset ? folder.OpenFile(name) : folder.CreateFile(name));
    uint32_t done = 0;
    file.file->Write(bytes.data(), offset, uint32_t(bytes.size()), done);
    ASSERT_EQ(done, bytes.size());
    file.file->Flush();
}

// What the product sees of the volume: every file by path with its bytes
// ("?" for one that cannot be read), the folders it cannot list, and the
// inodes that more hard links name than their link count says (deleting the
// others would free the file under the last).
struct Seen {
    std::map<std::string, std::string> files;
    std::set<std::string> folders;
    std::set<std::string> refused;
    std::set<uint32_t> undercounted;
};

void CountLinks(Mount& m, Seen& seen) {
    CatalogFile& catalog = m.driver->GetMetadata().GetCatalogFile();
    uint32_t privateFolder = 0;
    try {
        privateFolder = catalog.GetPrivateDataFolderId();
    } catch (const Common::Error&) {
        return;
    }
    std::map<uint32_t, uint32_t> links, counts;
    catalog.ForEachLeafRecord([&](const uint8_t* key, const uint8_t* data, uint32_t length) {
        if (length < sizeof(FileRecord) || LoadBe16(data) != kFileRecord) return;
        FileRecord file;
        std::memcpy(&file, data, sizeof(file));
        if (file.fileType == kTypeHardLink && file.fileCreator == kCreatorHfsPlus) ++links[file.special];
        if (LoadBe32(key + 2) == privateFolder) counts[file.fileID] = file.special;
    });
    for (const auto& [inode, count] : counts)
        if (links[inode] > count) seen.undercounted.insert(inode);
}

std::string Utf8(const std::u16string& text) { return std::string(text.begin(), text.end()); }

void Walk(Mount& m, const std::u16string& path, Seen& seen) {
    seen.folders.insert(Utf8(path));
    std::vector<std::u16string> folders;
    try {
        HFSPlusDirectoryObject& folder = m.Folder(path);
        auto iterator = folder.OpenIterator();
        for (bool more = bool(iterator); more; more = iterator->Next()) {
            const std::u16string name = iterator->GetName();
            const std::u16string place = path == u"/" ? u"/" + name : path + u"/" + name;
            if (iterator->GetKind() >= kEntryKindDirectory) {
                folders.push_back(place);
                continue;
            }
            std::string& bytes = seen.files[Utf8(place)];
            try {
                Held file(folder.OpenFile(name));
                bytes.assign(size_t(file.file->GetSize()), '\0');
                uint32_t done = 0;
                file.file->Read(&bytes[0], 0, uint32_t(bytes.size()), done);
                if (done != bytes.size()) bytes = "?";
            } catch (const Common::Error&) {
                bytes = "?";
            }
        }
    } catch (const Common::Error&) {
        seen.refused.insert(Utf8(path));
    }
    for (const std::u16string& folder : folders) Walk(m, folder, seen);
}

Seen Look(CountingDisk& disk) {
    Mount m(disk);
    Seen seen;
    if (!m.driver) {
        seen.refused.insert("the volume");
        return seen;
    }
    Walk(m, u"/", seen);
    CountLinks(m, seen);
    return seen;
}

struct Change {
    const char* what;
    std::function<void(Mount&)> prepare;
    std::function<void(Mount&)> change;
    // The files the change works on, each with the bytes it may be found
    // with ("" also allows it absent); `oneOf`: one of them at least is found.
    std::map<std::string, std::vector<std::string>> states;
    bool oneOf = false;
};

// src/f00 .. src/f29 of some bytes each, an empty folder dst.
void Files(Mount& m) {
    HFSPlusDirectoryObject& root = m.Folder(u"/");
    root.CreateDirectory(u"src");
    root.CreateDirectory(u"dst");
    HFSPlusDirectoryObject& src = m.Folder(u"/src");
    for (int i = 0; i < 30; ++i) {
        const std::u16string name = u"f" + std::u16string(1, char16_t(u'0' + i / 10)) + char16_t(u'0' + i % 10) +
                                    std::u16string(60, u'x');
        Put(src, name, Pattern(500 + 37 * i, i));
    }
}

std::u16string F(int i) {
    return u"f" + std::u16string(1, char16_t(u'0' + i / 10)) + char16_t(u'0' + i % 10) + std::u16string(60, u'x');
}
std::string SrcFile(int i) { return "/src/" + Utf8(F(i)); }

// The file of src whose thread record is the last record of its catalog leaf,
// with another leaf behind it: a thread taken out and put back there would
// land at the front of the next leaf.
int LastInItsLeaf(Mount& m) {
    CatalogFile& catalog = m.driver->GetMetadata().GetCatalogFile();
    const uint32_t src = m.Folder(u"/src").GetFolderId();
    for (int i = 0; i < 30; ++i) {
        const uint32_t id = LoadBe32(catalog.GetRecordByName(HFSPlusString(F(i)), src).data() + 8);
        const RecordPosition thread = catalog.FindThreadRecord(id);
        NodeBlock node = catalog.GetNode(thread.node);
        if (thread.record + 1u == node.GetRecordCount() && node.GetForwardLink() != 0) return i;
    }
    return -1;
}

int lastInItsLeaf = -1;

const std::vector<Change>& Changes() {
    static const std::vector<Change> changes = {
        {"a hard link: the inode, its thread, then the link in the file's place",
         Files,
         [](Mount& m) { m.Folder(u"/dst").CreateHardLink(u"linked", m.Folder(u"/src"), F(15)); },
         {{"/dst/linked", {"", Pattern(500 + 37 * 15, 15), "?"}}}},
        {"a hard link to a file that is one already, in a folder whose records sort before the inode's",
         [](Mount& m) {
             Files(m);
             m.Folder(u"/dst").CreateHardLink(u"first", m.Folder(u"/src"), F(4));
             // Names of the root behind the new link's, enough that the link
             // and the inode lie in different leaves.
             for (int i = 0; i < 30; ++i) Put(m.Folder(u"/"), u"r" + F(i), "r");
         },
         [](Mount& m) { m.Folder(u"/").CreateHardLink(u"second", m.Folder(u"/src"), F(4)); },
         {{"/second", {"", Pattern(500 + 37 * 4, 4), "?"}}}},
        {"the last link of a file: the link goes before the inode",
         [](Mount& m) {
             Files(m);
             // Inodes of other files beside it, so that its removal leaves
             // their node in the tree.
             for (int i = 7; i < 10; ++i) m.Folder(u"/dst").CreateHardLink(u"to " + F(i), m.Folder(u"/src"), F(i));
             m.Folder(u"/dst").CreateHardLink(u"only", m.Folder(u"/src"), F(5));
             m.Folder(u"/src").DeleteFile(F(5));
         },
         [](Mount& m) { m.Folder(u"/dst").DeleteFile(u"only"); },
         {{"/dst/only", {"", Pattern(500 + 37 * 5, 5)}}}},
        {"a link of two goes, the other stays",
         [](Mount& m) {
             Files(m);
             m.Folder(u"/dst").CreateHardLink(u"other", m.Folder(u"/src"), F(6));
         },
         [](Mount& m) { m.Folder(u"/src").DeleteFile(F(6)); },
         {{SrcFile(6), {"", Pattern(500 + 37 * 6, 6)}}}},
        {"a rename into another folder: add, then remove, each with its count",
         Files,
         [](Mount& m) { m.Folder(u"/src").Rename(F(10), m.Folder(u"/dst"), u"moved"); },
         {{SrcFile(10), {"", Pattern(500 + 37 * 10, 10)}}, {"/dst/moved", {"", Pattern(500 + 37 * 10, 10)}}},
         true},
        {"a rename into a folder made after the file: its new record before the thread that names it",
         [](Mount& m) {
             Files(m);
             m.Folder(u"/").CreateDirectory(u"later");
         },
         [](Mount& m) { m.Folder(u"/src").Rename(F(12), m.Folder(u"/later"), u"moved"); },
         {{SrcFile(12), {"", Pattern(500 + 37 * 12, 12)}}, {"/later/moved", {"", Pattern(500 + 37 * 12, 12)}}},
         true},
        {"a rename within the folder",
         Files,
         [](Mount& m) { m.Folder(u"/src").Rename(F(1), m.Folder(u"/src"), u"z" + std::u16string(90, u'z')); },
         {{SrcFile(1), {"", Pattern(500 + 37 * 1, 1)}},
          {"/src/z" + std::string(90, 'z'), {"", Pattern(500 + 37 * 1, 1)}}},
         true},
        {"a rename whose thread is the last record of its leaf: the thread keeps its node",
         [](Mount& m) {
             Files(m);
             lastInItsLeaf = LastInItsLeaf(m);
             ASSERT_GE(lastInItsLeaf, 0);
         },
         [](Mount& m) { m.Folder(u"/src").Rename(F(lastInItsLeaf), m.Folder(u"/src"), u"renamed"); },
         {},
         true},
        {"a delete: the record before the folder's count",
         Files,
         [](Mount& m) { m.Folder(u"/src").DeleteFile(F(20)); },
         {{SrcFile(20), {"", Pattern(500 + 37 * 20, 20)}}}},
        {"a create: the folder's count before the record",
         Files,
         [](Mount& m) { Put(m.Folder(u"/src"), u"new", "new bytes"); },
         {{"/src/new", {"", std::string(), "new bytes", "?"}}}},
        {"a create in a folder whose record sorts behind its children",
         [](Mount& m) {
             Files(m);
             // "inner" is older than "outer", which it is moved into: its
             // record's key (outer's id) sorts behind its children's.
             m.Folder(u"/").CreateDirectory(u"inner");
             m.Folder(u"/").CreateDirectory(u"outer");
             m.Folder(u"/").Rename(u"inner", m.Folder(u"/outer"), u"inner");
             // Enough children that the new first one and the folder's record
             // lie in different leaves.
             for (int i = 0; i < 30; ++i)
                 Put(m.Folder(u"/outer/inner"), u"kept " + F(i) + std::u16string(40, u'k'), Pattern(100 + i, i));
         },
         [](Mount& m) { Put(m.Folder(u"/outer/inner"), u"a new one", "new bytes"); },
         {{"/outer/inner/a new one", {"", std::string(), "new bytes", "?"}}}},
        {"a truncate of a file of many extents: its record before its extents records",
         [](Mount& m) {
             Files(m);
             // One block each in turn: more extents than a catalog record holds.
             HFSPlusDirectoryObject& dst = m.Folder(u"/dst");
             Put(dst, u"big", Pattern(4096, 8));
             Put(dst, u"pad", Pattern(4096, 9));
             for (int piece = 1; piece < 12; ++piece) {
                 Put(dst, u"big", Pattern(4096, 8 + piece), int64_t(piece) * 4096);
                 Put(dst, u"pad", Pattern(4096, 9), int64_t(piece) * 4096);
             }
         },
         [](Mount& m) {
             Held file(m.Folder(u"/dst").OpenFile(u"big"));
             file.file->SetSize(4096 + 100);
             file.file->Flush();
         },
         {}},
    };
    return changes;
}

TEST(HfsWriteOrder, EveryStoppingPositionKeepsEveryFileAndFolder) {
    for (const Change& change : Changes()) {
        SCOPED_TRACE(change.what);
        auto base = FixtureDisk();
        {
            Mount m(*base);
            ASSERT_NE(m.driver, nullptr);
            change.prepare(m);
            m.driver->Dismount();
        }
        const Seen before = Look(*base);
        ASSERT_TRUE(before.refused.empty());
        // The truncated file: its bytes before, or its first ones; the file
        // renamed there, under either name.
        std::map<std::string, std::vector<std::string>> states = change.states;
        if (change.oneOf && states.empty()) {
            const std::string& bytes = before.files.at(SrcFile(lastInItsLeaf));
            states[SrcFile(lastInItsLeaf)] = {"", bytes};
            states["/src/renamed"] = {"", bytes};
        }
        if (before.files.count("/dst/big")) {
            const std::string& big = before.files.at("/dst/big");
            states["/dst/big"] = {big, big.substr(0, 4096 + 100)};
        }
        uint64_t writes = 0;
        {
            auto disk = FixtureDisk();
            disk->Bytes() = base->Bytes();
            Mount m(*disk);
            change.change(m);
            m.driver->Dismount();
            writes = disk->requests;
        }
        ASSERT_GT(writes, 3u);
        for (uint64_t stop = 1; stop <= writes; ++stop) {
            SCOPED_TRACE("the disk stops at write " + std::to_string(stop) + " of " + std::to_string(writes));
            auto disk = FixtureDisk();
            disk->Bytes() = base->Bytes();
            {
                Mount m(*disk);
                disk->stopAt = stop;
                bool failed = false;
                try {
                    change.change(m);
                    m.driver->Dismount();
                } catch (const Common::Error&) {
                    failed = true;
                }
                EXPECT_TRUE(failed);
            }
            disk->stopAt = 0;
            const Seen after = Look(*disk);
            EXPECT_TRUE(after.refused.empty()) << "refused: " << *after.refused.begin();
            EXPECT_TRUE(after.undercounted.empty()) << "more links than the count of inode " << *after.undercounted.begin();
            for (const std::string& folder : before.folders) EXPECT_TRUE(after.folders.count(folder)) << folder;
            for (const auto& [path, bytes] : before.files) {
                if (states.count(path)) continue;
                auto found = after.files.find(path);
                EXPECT_TRUE(found != after.files.end() && found->second == bytes) << path << " lost";
            }
            bool one = false;
            for (const auto& [path, allowed] : states) {
                auto found = after.files.find(path);
                bool ok = false;
                for (const std::string& state : allowed) {
                    if (found == after.files.end() ? state.empty() : found->second == state) ok = true;
                }
                if (found != after.files.end() && found->second != "?" && !found->second.empty()) one = true;
                EXPECT_TRUE(ok) << path << (found == after.files.end() ? " absent" : " found with other bytes");
            }
            if (change.oneOf) {
                EXPECT_TRUE(one) << "under neither name";
            }
        }
    }
}

}  // namespace HfsWriteOrderTest
