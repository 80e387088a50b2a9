// The "hfs" commands of fsdrv: the HFS+ catalog as the driver sees it, and
// catalog changes by path, for comparison with sleuthkit and 7-Zip.
//
//   hfs catalog          one line per file and folder record:
//                        id TAB parent TAB kind TAB data size TAB resource size TAB name
//                        (kind: dir, file, symlink, hardlink, other; names in UTF-8 with
//                        control characters as ^)
//   hfs label            the volume name
//   hfs check            the structure of the three trees and the header's counts
//   hfs create|mkdir|symlink PATH
//   hfs link NEW SOURCE  a hard link NEW to the file SOURCE
//   hfs lock PATH        sets the locked bit of the file's catalog record
//   hfs rename OLD NEW | hfs delete PATH | hfs rmdir PATH
//   hfs fill PATH OFFSET COUNT SEED   writes byte (OFFSET + i) * 7 + SEED at OFFSET + i
//   hfs truncate PATH SIZE            the file's new size (growth reads as zeros)
//   hfs batch            those commands from stdin, one a line, arguments separated by tabs;
//                        a failing one prints "error CODE" and the batch goes on
//   hfs walk             every folder from the root through the directory objects and iterators,
//                        as the product lists and reads them: "dir PATH", "file PATH SIZE DIGEST"
//                        (the 64-bit FNV-1a of the bytes, in hex), "refused PATH CODE" for a folder
//                        whose listing fails (what it listed before is printed; its folders are
//                        walked), "unreadable PATH CODE" for a file that cannot be read to its end
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "fsdriver/adapters.h"
#include "fsdriver/hfsplus/hfs_driver.h"
#include "fsdriver/hfsplus/hfs_file_content.h"
#include "fsdriver/hfsplus/hfs_objects.h"
#include "fsdriver/hfsplus/hfs_trees.h"

using namespace FsDriver;
using namespace FsDriver::hfsplus;

namespace HfsTool {

std::u16string Utf8ToUnits(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const uint8_t b = uint8_t(text[i]);
        uint32_t c;
        size_t n;
        if (b < 0x80) c = b, n = 1;
        else if ((b & 0xE0) == 0xC0) c = b & 0x1F, n = 2;
        else if ((b & 0xF0) == 0xE0) c = b & 0x0F, n = 3;
        else c = b & 0x07, n = 4;
        for (size_t k = 1; k < n && i + k < text.size(); ++k) c = (c << 6) | (uint8_t(text[i + k]) & 0x3F);
        i += n;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c);
        }
    }
    return out;
}

std::string UnitsToUtf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (c < 0x20) out += '^';
        else if (c < 0x80) out += char(c);
        else if (c < 0x800) out += char(0xC0 | (c >> 6)), out += char(0x80 | (c & 0x3F));
        else if (c < 0x10000)
            out += char(0xE0 | (c >> 12)), out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
        else
            out += char(0xF0 | (c >> 18)), out += char(0x80 | ((c >> 12) & 0x3F)),
                out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
    }
    return out;
}

struct Place {
    uint32_t parent;
    HFSPlusString name;
};

// The folder that holds the last component, and its name.
Place Resolve(CatalogFile& catalog, const std::string& path) {
    uint32_t parent = kRootFolderId;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty()) parts.push_back(part);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (parts.empty()) RaiseFileError(1, 0xF5F514, Common::kErrorNotFound);
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::vector<uint8_t> record = catalog.GetRecordByName(HFSPlusString(Utf8ToUnits(parts[i])), parent);
        if (LoadBe16(record.data()) != kFolderRecord) RaiseFileError(2, 0xF5F514, Common::kErrorNotFound);
        parent = LoadBe32(record.data() + 8);
    }
    HFSPlusString name;
    const std::u16string last = Utf8ToUnits(parts.back());
    if (last == u"HFS+ Private Data") name.SetPrivateDataName();
    else name = HFSPlusString(last);
    return {parent, name};
}

void PrintCatalog(CatalogFile& catalog) {
    catalog.ForEachLeafRecord([&](const uint8_t* key, const uint8_t* data, uint32_t length) {
        if (length < 2) return;
        const uint16_t type = LoadBe16(data);
        const uint32_t parent = LoadBe32(key + 2);
        const HFSPlusString name = HFSPlusString::FromStored(key + 6, LoadBe16(key) - 4);
        if (type == kFolderRecord && length >= sizeof(FolderRecord)) {
            FolderRecord folder;
            std::memcpy(&folder, data, sizeof(folder));
            std::printf("%u\t%u\tdir\t0\t0\t%s\n", uint32_t(folder.folderID), parent, UnitsToUtf8(name.Units()).c_str());
        } else if (type == kFileRecord && length >= sizeof(FileRecord)) {
            FileRecord file;
            std::memcpy(&file, data, sizeof(file));
            const uint16_t mode = file.fileMode & 0xF000;
            const char* kind = mode == 0xA000 ? "symlink"
                               : (file.fileType == kTypeHardLink && file.fileCreator == kCreatorHfsPlus) ? "hardlink"
                               : (mode == 0x8000 || mode == 0) ? "file"
                                                               : "other";
            std::printf("%u\t%u\t%s\t%llu\t%llu\t%s\n", uint32_t(file.fileID), parent, kind,
                        (unsigned long long)file.dataFork.logicalSize, (unsigned long long)file.resourceFork.logicalSize,
                        UnitsToUtf8(name.Units()).c_str());
        }
    });
}

int Check(HFSPlusDriver& driver) {
    HFSPlusMetadata& m = driver.GetMetadata();
    int faults = 0;
    SpecialFileWithBTree* trees[] = {m.extents.get(), m.catalog.get(), m.attributes.get()};
    const char* names[] = {"extents", "catalog", "attributes"};
    for (int i = 0; i < 3; ++i) {
        if (!trees[i]) continue;
        std::string why;
        if (!trees[i]->CheckStructure(&why)) {
            std::printf("%s: %s\n", names[i], why.c_str());
            ++faults;
        }
    }
    // The header's counts against the catalog and the allocation map.
    uint32_t files = 0, folders = 0;
    m.catalog->ForEachLeafRecord([&](const uint8_t* key, const uint8_t* data, uint32_t length) {
        if (length < 2) return;
        const uint16_t type = LoadBe16(data);
        if (type == kFileRecord) ++files;
        if (type == kFolderRecord && LoadBe32(key + 2) != kRootParentId) ++folders;
    });
    const VolumeHeader& header = driver.GetVolumeHeaderData();
    if (header.fileCount != files || header.folderCount != folders) {
        std::printf("counts: header %u files %u folders, catalog %u files %u folders\n", uint32_t(header.fileCount),
                    uint32_t(header.folderCount), files, folders);
        ++faults;
    }
    if (header.freeBlocks != m.allocation->GetBitmap().GetFreeCount()) {
        std::printf("free blocks: header %u, map %u\n", uint32_t(header.freeBlocks), m.allocation->GetBitmap().GetFreeCount());
        ++faults;
    }
    if (!faults) std::printf("structure ok\n");
    return faults ? 4 : 0;
}

// One folder of the walk, and then its folders.
void WalkFolder(FileSystemDriver& driver, DirectoryObject& directory, const std::string& path) {
    std::unique_ptr<IteratorReference> iterator(MakeIteratorReference(driver, directory.OpenIterator()));
    std::vector<std::u16string> folders;
    for (; iterator->ok(); iterator->next()) {
        const std::u16string name = iterator->name();
        const std::string place = path + "/" + UnitsToUtf8(name);
        if (iterator->kind() >= kEntryKindDirectory) {
            std::printf("dir\t%s\n", place.c_str());
            folders.push_back(name);
            continue;
        }
        if (iterator->kind() != kEntryKindFile) continue;
        std::unique_ptr<FileReference> file;
        try {
            file.reset(MakeFileReference(driver, directory.OpenFileAtIterator(*iterator->Object()), false, true));
        } catch (const Common::Error& error) {
            std::printf("unreadable\t%s\t0x%05X\n", place.c_str(), error.GetCode());
            continue;
        }
        uint64_t digest = 0xCBF29CE484222325ull, size = 0;
        std::vector<uint8_t> buffer(1 << 16);
        for (;;) {
            uint32_t done = 0;
            file->read(buffer.data(), uint32_t(buffer.size()), &done);
            if (file->failed() || done == 0) break;
            for (uint32_t i = 0; i < done; ++i) digest = (digest ^ buffer[i]) * 0x100000001B3ull;
            size += done;
        }
        if (file->failed()) std::printf("unreadable\t%s\t0x%05X\n", place.c_str(), file->last_error().GetCode());
        else std::printf("file\t%s\t%llu\t%016llx\n", place.c_str(), (unsigned long long)size, (unsigned long long)digest);
    }
    if (iterator->last_error().GetCode() != Common::kErrorEndOfFile)
        std::printf("refused\t%s\t0x%05X\n", path.empty() ? "/" : path.c_str(), iterator->last_error().GetCode());
    iterator.reset();
    for (const std::u16string& name : folders) {
        const std::string place = path + "/" + UnitsToUtf8(name);
        try {
            ReferencePtr<DirectoryObject> folder(driver.GetDirectory(directory.GetSubdirectoryId(name)));
            WalkFolder(driver, *folder, place);
        } catch (const Common::Error& error) {
            std::printf("refused\t%s\t0x%05X\n", place.c_str(), error.GetCode());
        }
    }
}

int RunOne(HFSPlusDriver& driver, const std::vector<std::string>& args) {
    const std::string& command = args.at(1);
    CatalogFile& catalog = driver.GetMetadata().GetCatalogFile();
    if (command == "catalog") {
        PrintCatalog(catalog);
    } else if (command == "label") {
        std::printf("%s\n", UnitsToUtf8(driver.GetLabel()).c_str());
    } else if (command == "check") {
        return Check(driver);
    } else if (command == "walk") {
        try {
            ReferencePtr<DirectoryObject> root(driver.GetDirectory(0));
            WalkFolder(driver, *root, "");
        } catch (const Common::Error& error) {
            std::printf("refused\t/\t0x%05X\n", error.GetCode());
        }
    } else if (command == "create" || command == "mkdir" || command == "symlink") {
        const Place place = Resolve(catalog, args.at(2));
        if (command == "create") catalog.CreateFile(place.name, place.parent);
        else if (command == "mkdir") catalog.CreateFolder(place.name, place.parent);
        else catalog.CreateSymlink(place.name, place.parent);
    } else if (command == "link") {
        const Place target = Resolve(catalog, args.at(2));
        const Place source = Resolve(catalog, args.at(3));
        // As the directory layer does: the folder of the inodes is made when
        // a volume has none yet.
        try {
            (void)catalog.GetPrivateDataFolderId();
        } catch (const Common::Error& error) {
            if (error.GetCode() != Common::kErrorNotFound) throw;
            driver.CreatePrivateDataFolder();
        }
        catalog.CreateHardLink(target.name, target.parent, source.name, source.parent);
    } else if (command == "lock") {
        // The locked bit of the file's catalog record, as the Finder sets it.
        const Place place = Resolve(catalog, args.at(2));
        const std::vector<uint8_t> bytes = catalog.GetRecordByName(place.name, place.parent);
        if (LoadBe16(bytes.data()) != kFileRecord) RaiseFileError(3, 0xF5F514, Common::kErrorOpenFailed);
        FileRecord record;
        std::memcpy(&record, bytes.data(), sizeof(record));
        record.flags = uint16_t(record.flags | kFileLockedFlag);
        catalog.UpdateFileRecord(record.fileID, record);
    } else if (command == "fill" || command == "truncate") {
        // fill PATH OFFSET COUNT SEED: byte i of the range is (offset + i) * 7 + seed;
        // truncate PATH SIZE.
        const Place place = Resolve(catalog, args.at(2));
        const std::vector<uint8_t> bytes = catalog.GetRecordByName(place.name, place.parent);
        if (LoadBe16(bytes.data()) != kFileRecord) RaiseFileError(0, 0, Common::kErrorOpenFailed);
        FileRecord record;
        std::memcpy(&record, bytes.data(), sizeof(record));
        FileContent content(driver, record);
        if (command == "truncate") {
            content.SetSize(std::stoll(args.at(3)));
        } else {
            const uint64_t offset = std::stoull(args.at(3));
            const uint64_t count = std::stoull(args.at(4));
            const unsigned seed = unsigned(std::stoul(args.at(5)));
            std::vector<uint8_t> data(size_t(std::min<uint64_t>(count, 1u << 20)));
            for (uint64_t done = 0; done < count;) {
                const uint32_t n = uint32_t(std::min<uint64_t>(count - done, data.size()));
                for (uint32_t i = 0; i < n; ++i) data[i] = uint8_t((offset + done + i) * 7 + seed);
                uint32_t written = 0;
                content.Write(data.data(), int64_t(offset + done), n, written);
                done += n;
            }
        }
        content.Flush();
    } else if (command == "rename") {
        const Place from = Resolve(catalog, args.at(2));
        const Place to = Resolve(catalog, args.at(3));
        catalog.Rename(from.name, from.parent, to.name, to.parent);
    } else if (command == "delete") {
        const Place place = Resolve(catalog, args.at(2));
        catalog.DeleteFile(place.name, place.parent);
    } else if (command == "rmdir") {
        const Place place = Resolve(catalog, args.at(2));
        catalog.DeleteFolder(place.name, place.parent);
    } else {
        std::fprintf(stderr, "unknown hfs command %s\n", command.c_str());
        return 1;
    }
    return 0;
}

}  // namespace HfsTool

// A caller's allocation bitmap makes the mount read-only; its bits are
// only used for allocations, which a read-only mount never makes.
FileSystemDriver* OpenHfsForTool(Fdisk::SimpleDisk* disk, uint64_t start, uint64_t count, bool readOnly) {
    if (!readOnly) return hfsplus::OpenHfsPlusVolume(disk, start, count, 1, nullptr, nullptr, 0);
    const uint32_t sectorSize = disk->GetSectorSize();
    std::vector<uint8_t> sector(sectorSize * 3);
    const uint64_t first = start + kVolumeHeaderOffset / sectorSize;
    Common::Error error = disk->Read(first, sector.data(), 1);
    if (!error.IsEmpty()) return nullptr;
    VolumeHeader header;
    std::memcpy(&header, sector.data() + kVolumeHeaderOffset % sectorSize, sizeof(header));
    std::vector<uint8_t> bitmap((size_t(uint32_t(header.totalBlocks)) + 7) / 8 + 1, 0xFF);
    return hfsplus::OpenHfsPlusVolume(disk, start, count, 1, nullptr, bitmap.data(), uint32_t(bitmap.size()));
}

int RunHfsCommand(FileSystemDriver& driver, const std::vector<std::string>& args) {
    auto* hfs = dynamic_cast<HFSPlusDriver*>(&driver);
    if (!hfs || args.size() < 2) {
        std::fprintf(stderr, "hfs: not an HFS+ volume or no command\n");
        return 1;
    }
    DriverLock lock(driver);
    if (args[1] != "batch") return HfsTool::RunOne(*hfs, args);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        std::vector<std::string> parts{"hfs"};
        size_t start = 0;
        for (;;) {
            const size_t tab = line.find('\t', start);
            parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        try {
            const int result = HfsTool::RunOne(*hfs, parts);
            if (result) return result;
        } catch (const Common::Error& error) {
            std::printf("error 0x%05X\n", error.GetCode());
        }
    }
    return 0;
}
