/*
 * Turns a configuration's initrd settings into a list of open files, each paired with its UTF-8
 * path inside the ramdisk. ReadRamdiskRegistry parses the add-on names into a RamdiskRegistryImpl;
 * CollectRamdiskFiles later runs that registry, then opens the configured entries. Add-ons write
 * into a folder on disk, and what they leave is copied to memory before that folder goes, so the
 * results do not depend on it. Failures leave as thrown errors, and the caller's list may then
 * already hold files appended by earlier steps.
 */
#include "builder/ramdisk.h"

#include <cstdio>
#include <cstring>

#include "builder/configuration.h"
#include "builder/host.h"
#include "common/convert.h"
#include "common/guid.h"
#include "common/shared_library.h"
#include "common/text.h"
#include "config/archive/memory_file.h"
#include "config/xml/xml_node.h"
#include "file/dir_tree.h"
#include "file/file_object.h"

#define WZT_SOURCE_ID 0x00B18122

namespace Builder {

namespace {

// Entry kinds of the file layer's iterators.
constexpr uint32_t kKindFile = 0;
constexpr uint32_t kKindDirectory = 128;

using AddonFunction = int32_t (*)(const char16_t* folder);

// The whole of a produced file, read before the folder is removed (an open
// file would keep Windows from deleting it).
std::shared_ptr<si_file> ReadIntoMemory(i_file& file) {
    std::shared_ptr<Common::MemoryFile> copy(Common::MemoryFile::Create());
    if (!copy) return nullptr;
    char buffer[32768];
    for (;;) {
        // Read afresh for each block: zero bytes without a failure is the end of the file, so an
        // empty file gives an empty copy and not null.
        uint32_t done = 0;
        file.read(buffer, sizeof buffer, &done);
        if (file.failed()) {
            Common::DropError(file.take_error());   // reported as the add-on error
            return nullptr;
        }
        if (done == 0) break;
        uint32_t written = 0;
        copy->write(buffer, done, &written);
        // A short write counts as a failure too; the caller sees null and turns it into an error
        // of its own.
        if (copy->failed() || written != done) return nullptr;
    }
    // The writes left the position at the end; whoever gets the copy expects to read from the
    // start.
    copy->seek_begin(0);
    return copy;
}

// Runs the named add-ons against one shared folder and gathers the result. The two directory
// pointers and folderPathLength_ are state of a single CollectFiles call, so two calls on one
// object must not overlap.
class RamdiskRegistryImpl : public RamdiskRegistry {
public:
    explicit RamdiskRegistryImpl(std::vector<std::u16string> names) : names_(std::move(names)) {
        uint8_t random[2] = {};
        Common::GenerateRandomBytes(random, sizeof random, false);
        char digits[8];
        // Two random bytes make four hex digits: 0x0A and 0x3F give "ramdisk.registry.0a3f". The
        // name is drawn once per object, so each CollectFiles call uses the same one and depends
        // on the previous folder being gone.
        std::snprintf(digits, sizeof digits, "%04x", unsigned(random[0]) << 8 | random[1]);
        folderName_ = u"ramdisk.registry." + Common::WideFromNarrow(digits);
    }

    void CollectFiles(const std::u16string& directoryPath, std::vector<RamdiskRegistryFile>& files) override {
        temporary_.reset(CurrentHost().OpenTemporaryDirectory());
        if (!temporary_) throw Common::Error(WZT_SITE(1), Common::kErrorNotFound);
        // Creating and removing folders needs the rio_dir interface, which the opened directory
        // may lack.
        rio_dir* writable = dynamic_cast<rio_dir*>(temporary_.get());
        if (!writable) throw Common::Error(WZT_SITE(2), Common::kErrorNotSupported);
        writable->create_dir(folderName_.c_str(), nullptr);
        if (writable->failed()) throw writable->take_error();
        folder_.reset(writable->open_dir(folderName_.c_str()));
        if (!folder_) throw writable->take_error();
        const std::u16string folderPath = DirectoryPath(folder_.get());
        // DirectoryPath ends the text with a separator, so this length also covers the separator
        // and Gather can cut relative paths exactly after it.
        folderPathLength_ = folderPath.size();
        try {
            // The add-ons run in the order of the document and share the folder, so a later one
            // sees what earlier ones wrote. Gathering waits until the last has finished.
            for (const std::u16string& name : names_) AppendRamdiskAddon(name, directoryPath, folderPath);
            Gather(*folder_, folderPath, files);
        } catch (const Common::Error&) {
            RemoveFolder();
            throw;
        }
        RemoveFolder();
    }

    const std::u16string& FolderName() const { return folderName_; }

private:
    // Walks depth first. `path` must be the full path of `directory` with its trailing separator,
    // because entry names are appended to it directly.
    void Gather(i_dir& directory, const std::u16string& path, std::vector<RamdiskRegistryFile>& files) {
        std::unique_ptr<i_dir::iterator> it(directory.iterate_all());
        if (!it) throw Common::Error(WZT_SITE(3), kErrorRamdiskAddon);
        for (; it->ok(); it->next()) {
            const char16_t* entryName = it->name();
            if (!entryName) break;
            const std::u16string name(entryName);
            // Following these two would recurse without end.
            if (name == u"." || name == u"..") continue;
            const uint32_t kind = it->kind();
            if (kind == kKindDirectory) {
                // Only real folders are walked: a junction or a folder link
                // an add-on left behind could lead outside the folder or
                // round in a circle.
                std::unique_ptr<i_dir> sub(directory.open_dir(it.get()));
                if (!sub) throw Common::Error(WZT_SITE(4), kErrorRamdiskAddon);
                Gather(*sub, path + name + directory.separator(), files);
                continue;
            }
            if (kind != kKindFile) continue;
            std::u16string full = path + name;
            // With a folder path of "C:\T\r\", the file "C:\T\r\boot\a.cfg" becomes "boot\a.cfg",
            // and the loop below turns that into "boot/a.cfg".
            std::u16string relative = full.size() > folderPathLength_ ? full.substr(folderPathLength_) : name;
            for (char16_t& unit : relative)
                if (unit == u'\\') unit = u'/';
            std::unique_ptr<i_file> file(directory.open_file(it.get(), false));
            if (!file) throw Common::Error(WZT_SITE(5), kErrorRamdiskAddon);
            std::shared_ptr<si_file> contents = ReadIntoMemory(*file);
            if (!contents) throw Common::Error(WZT_SITE(6), kErrorRamdiskAddon);
            files.push_back(RamdiskRegistryFile{contents, relative});
        }
    }

    // Empties the folder, then removes it from the temporary folder.
    void RemoveFolder() {
        if (auto* writable = dynamic_cast<rio_dir*>(folder_.get())) {
            remove_tree(writable, true);
            Common::DropError(writable->take_error());   // the removal below reports nothing either
        }
        // The folder object is released before its parent removes the directory, so that it cannot
        // keep the directory in use. temporary_ must live until after that removal, which goes
        // through it.
        folder_.reset();
        if (auto* temporary = dynamic_cast<rio_dir*>(temporary_.get())) {
            temporary->remove_dir(folderName_.c_str());
            Common::DropError(temporary->take_error());   // a folder left behind harms nothing here
        }
        temporary_.reset();
    }

    std::vector<std::u16string> names_;
    std::u16string folderName_;
    std::unique_ptr<i_dir> temporary_;
    std::unique_ptr<i_dir> folder_;
    size_t folderPathLength_ = 0;
};

// Opens an entry's source relative to the place that `base` selects: 0 the configuration's
// directory, 1 the current directory, 2 the builder's directory. Another value is an invalid
// ramdisk error. Throws instead of returning null.
std::shared_ptr<si_file> OpenEntry(const FileEntry& entry, i_dir* configurationDirectory, i_dir* builderDirectory) {
    const std::u16string source = entry.source.ToU16();
    i_file* opened = nullptr;
    switch (entry.base) {
    case 0:
        if (configurationDirectory) opened = configurationDirectory->open_file(source.c_str(), false);
        break;
    case 1: {
        i_dir* current = CurrentHost().CurrentDirectory();
        const char16_t* last = source.c_str();
        // open_parent_dir gets the address of `last`, and the file is then opened by `last` within
        // the folder it returned. `last` points into `source`, which therefore has to outlive both
        // calls.
        std::unique_ptr<i_dir> holder(current ? current->open_parent_dir(&last) : nullptr);
        if (!holder) {
            Common::Error error = InvalidRamdiskError(7, kErrorInvalidRamdisk);
            if (current) error.AddCause(current->take_error());
            throw error;
        }
        opened = holder->open_file(last, false);
        break;
    }
    case 2:
        if (builderDirectory) opened = builderDirectory->open_file(source.c_str(), false);
        break;
    default:
        throw InvalidRamdiskError(8, kErrorInvalidRamdisk);
    }
    std::shared_ptr<i_file> file(opened);
    // Casting an empty pointer gives an empty pointer, so the one test below covers a missing
    // directory, a failed open and a file without the si_file interface.
    auto sized = std::dynamic_pointer_cast<si_file>(file);
    if (!sized) throw Common::Error(WZT_SITE(9), kErrorRamdiskSource, source.c_str());
    return sized;
}

}  // namespace

RamdiskRegistry::~RamdiskRegistry() = default;

std::u16string DirectoryPath(i_dir* directory) {
    const char16_t* text = directory ? directory->path_text() : nullptr;
    std::u16string path = text ? std::u16string(text) : std::u16string();
    // A non-empty result ends in a separator, so callers can append a name directly: "C:\cfg"
    // becomes "C:\cfg\". An empty path stays empty, which makes the joined name a relative one.
    if (!path.empty() && path.back() != u'/' && path.back() != u'\\') path.push_back(directory->separator());
    return path;
}

std::shared_ptr<RamdiskRegistry> ReadRamdiskRegistry(const xml_node& initrd) {
    const xml_node* registry = initrd.find_child("ramdisk_registry");
    if (!registry) return nullptr;
    std::vector<std::u16string> names;
    for (auto it = registry->children_begin(); it != registry->children_end(); ++it) {
        // Other children are skipped, but an "addon" without a "name" rejects the whole element.
        if ((*it)->name() != "addon") continue;
        const std::u16string* name = (*it)->find_attribute("name");
        if (!name) throw InvalidRamdiskError(10, kErrorInvalidRamdisk);
        names.push_back(*name);
    }
    // Null lets CollectRamdiskFiles skip the temporary folder altogether.
    if (names.empty()) return nullptr;
    return std::make_shared<RamdiskRegistryImpl>(std::move(names));
}

void AppendRamdiskAddon(const std::u16string& name, const std::u16string& directoryPath,
                        const std::u16string& folderPath) {
    // No separator is inserted here, so `directoryPath` must already end in one, as DirectoryPath
    // delivers it.
    const std::u16string path = directoryPath + name + u".dll";
    std::unique_ptr<Common::SharedLibrary> library = CurrentHost().LoadLibrary(path);
    // The cast is unchecked: the export has to match AddonFunction. `library` stays in scope until
    // the call below has returned, which keeps the code behind the pointer loaded.
    auto append = reinterpret_cast<AddonFunction>(library->GetSymbol("AppendToRamdiskRegistry"));
    if (!append) throw Common::Error(WZT_SITE(11), kErrorRamdiskAddon);
    if (append(folderPath.c_str()) != 0) throw Common::Error(WZT_SITE(12), kErrorRamdiskAddon);
}

void CollectRamdiskFiles(i_dir* builderDirectory, Configuration& configuration, std::vector<RamdiskFile>& files) {
    if (RamdiskRegistry* registry = configuration.GetRamdiskRegistry()) {
        std::vector<RamdiskRegistryFile> produced;
        // Add-ons are looked up next to the configuration; `builderDirectory` matters only to
        // entries of base 2.
        registry->CollectFiles(DirectoryPath(configuration.GetDirectory()), produced);
        for (const RamdiskRegistryFile& item : produced)
            files.push_back(RamdiskFile{item.file, Common::Utf16ToUtf8(item.path)});
    }
    // Both lists go through the same steps by pointer, without being copied. Equal names are not
    // merged; each entry is appended.
    for (const FileEntryList* list : {&configuration.GetRamdiskFiles(), &configuration.GetAdditionalFiles()}) {
        for (const FileEntry& entry : *list) {
            std::shared_ptr<si_file> file = OpenEntry(entry, configuration.GetDirectory(), builderDirectory);
            files.push_back(RamdiskFile{file, Common::Utf16ToUtf8(entry.name.ToU16())});
        }
    }
}

void ReleaseRamdiskFiles(std::vector<RamdiskFile>& files) { files.clear(); }

}  // namespace Builder
