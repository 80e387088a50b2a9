// The package writer's own steps that need no disk: the settings export
// walked into ramdisk paths, the product's parameters as "/etc/config", the
// loader source folder from the product's setting, and the failures that
// come before any activation.  Folders are an in-memory tree named the way
// Windows names them, so the walk's path arithmetic is the program's.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/convert.h"
#include "config/archive/memory_file.h"
#include "loader/package_writer.h"
#include "support/catalog_fixture.h"

#define WZT_SOURCE_ID 0x7E571104

using namespace LoaderActivator;

namespace {

std::string Narrow(const std::u16string& text) { return Common::NarrowFromWide(text.c_str()); }

// Reads from the file's current position, in pieces of up to 256 bytes, until a read delivers
// nothing. It does not rewind first, so a file that was already read to its end gives an empty
// string.
std::string ReadAll(si_file& file) {
    std::string bytes;
    char buffer[256];
    for (;;) {
        // Reset for each round, so a read that leaves the count untouched ends the loop instead of
        // repeating the last count.
        uint32_t got = 0;
        file.read(buffer, sizeof buffer, &got);
        if (got == 0) break;
        bytes.append(buffer, got);
    }
    return bytes;
}

// ---- an in-memory folder tree with Windows-style paths ---------------------------

struct Node {
    // Folder is the default, so a bare make_shared<Node>() can serve as the root of a tree.
    uint32_t kind = kKindDirectory;
    std::string bytes;
    // The entry still shows up in a listing, but OpenNode refuses it with an access error. That is
    // how a test makes a walk fail in the middle.
    bool unreadable = false;
    // The map keeps names in code unit order, so a listing has a fixed order with capitals first:
    // "Software" comes before "general.cfg". Lookups compare exactly and are case-sensitive.
    std::map<std::u16string, std::shared_ptr<Node>> children;
};

// Puts a new node under the name, replacing a child that already has it. The node is returned so
// that calls can be nested to build subfolders, or a flag such as unreadable set on the result.
std::shared_ptr<Node> AddNode(Node& parent, const std::u16string& name, uint32_t kind, std::string bytes = "") {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->bytes = std::move(bytes);
    parent.children[name] = node;
    return node;
}

// Walks a copied list of entries. The end is not a return value but the error kErrorEndOfFile
// recorded on the iterator itself. The accessors index the list without a check, so they may be
// called only while that error has not been recorded.
class tree_iterator : public i_dir::iterator {
public:
    explicit tree_iterator(std::vector<std::pair<std::u16string, std::shared_ptr<Node>>> entries)
        : entries_(std::move(entries)) {
        // An empty folder is at its end before next() has ever run, so the constructor has to
        // record it; otherwise name() would index an empty vector.
        if (entries_.empty()) record(Common::kErrorEndOfFile);
    }
    void next() override {
        // The position moves first and is tested afterwards. With two entries the first call goes
        // to index 1 and records nothing, and the second reaches 2 and records the end.
        if (++at_ >= entries_.size()) record(Common::kErrorEndOfFile);
    }
    file_identifier* identifier() override { return nullptr; }
    // The text belongs to the iterator's own list, so the pointer is good for as long as the
    // iterator lives.
    const char16_t* name() override { return entries_[at_].first.c_str(); }
    uint64_t size() override { return entries_[at_].second->bytes.size(); }
    uint32_t kind() override { return entries_[at_].second->kind; }
    const std::shared_ptr<Node>& node() const { return entries_[at_].second; }

private:
    std::vector<std::pair<std::u16string, std::shared_ptr<Node>>> entries_;
    size_t at_ = 0;
};

// A view of one folder node together with its full path text. Several views may share a node, so a
// folder created through one is seen by the others. Opening a subfolder gives a new view whose
// path is extended by Join, and a failed lookup or open records its error on this folder and
// returns null. The overrides that just return null or do nothing complete the interface.
class tree_dir : public rio_dir {
public:
    using rio_dir::open_dir;
    using rio_dir::open_file;
    using rio_dir::open_file_for_write;

    tree_dir(std::shared_ptr<Node> node, std::u16string path) : node_(std::move(node)), path_(std::move(path)) {}

    // Folder kind 149 of the "current directory": the temporary folder.
    std::shared_ptr<Node> temporary;
    // Has to name the same place as the node in temporary, because TreeHost::CopySettingsBranches
    // finds the export folder again by its path text.
    std::u16string temporary_path;

    // Answers for the temporary folder alone, and only when a test has set one. Other kinds, and a
    // temporary folder that was reset, go to the base class.
    i_dir* open_special_dir(uint32_t kind) override {
        if (kind != kTemporaryFolderKind || !temporary) return rio_dir::open_special_dir(kind);
        return new tree_dir(temporary, temporary_path);
    }
    rio_dir* open_dir(const char16_t* name) override {
        auto child = Find(name);
        // A file of that name counts as not found too, since its node cannot be opened as a
        // folder.
        if (!child || child->kind != kKindDirectory) {
            record(Common::kErrorNotFound);
            return nullptr;
        }
        return new tree_dir(child, Join(name));
    }
    i_dir* open_dir(iterator* entry) override {
        // The cast is unchecked: the entry must come from iterate_all() of a tree_dir and must not
        // stand at its end. The node is taken straight from the entry, without a second lookup by
        // name.
        auto* it = static_cast<tree_iterator*>(entry);
        return new tree_dir(it->node(), Join(it->name()));
    }
    i_file* open_file(iterator* entry, bool) override {
        auto* it = static_cast<tree_iterator*>(entry);
        return OpenNode(it->node());
    }
    i_file* open_file(const char16_t* name, bool) override {
        auto child = Find(name);
        if (!child || child->kind == kKindDirectory) {
            record(Common::kErrorNotFound);
            return nullptr;
        }
        return OpenNode(child);
    }
    iterator* iterate_all() override {
        // The iterator gets its own copy of the list, so adding or deleting entries during a walk
        // does not disturb it. The shared pointers keep a node alive even after it has been
        // removed from the folder.
        std::vector<std::pair<std::u16string, std::shared_ptr<Node>>> entries(node_->children.begin(),
                                                                              node_->children.end());
        return new tree_iterator(std::move(entries));
    }
    void create_dir(const char16_t* name, security_source*) override {
        // A file of the same name blocks the new folder just as a folder does.
        if (Find(name)) {
            record(Common::kErrorAlreadyExists);
            return;
        }
        // The node goes into the shared tree, which is where TreeHost::CopySettingsBranches later
        // looks for the export folder.
        AddNode(*node_, name, kKindDirectory);
    }
    void remove_dir(const char16_t* name) override {
        auto child = Find(name);
        if (!child) return record(Common::kErrorNotFound);
        // A folder that still has children is refused, so its contents must be deleted before the
        // folder itself.
        if (!child->children.empty()) return record(Common::kErrorAccessDenied);
        node_->children.erase(name);
    }
    void delete_file(const char16_t* name) override {
        // erase returns how many entries it removed; zero means that the name was not there.
        if (!node_->children.erase(name)) record(Common::kErrorNotFound);
    }
    const char16_t* path_text() override { return path_.c_str(); }
    char16_t separator() override { return u'\\'; }
    bool is_separator(char16_t c) override { return c == u'\\'; }

    i_file* open_file(const file_identifier*, bool) override { return nullptr; }
    i_dir* open_dir(const file_identifier*) override { return nullptr; }
    rio_dir* open_parent_dir(const char16_t**) override { return nullptr; }
    iterator* iterate_identifier(const file_identifier*) override { return nullptr; }
    iterator* iterate_name(const char16_t*) override { return nullptr; }
    iterator* iterate_self() override { return nullptr; }
    int relation(i_dir*) override { return 2; }
    int compare_names(const file_identifier*, const file_identifier*) override { return 0; }
    o_file* open_file_for_write(const char16_t*, bool) override { return nullptr; }
    void move(const char16_t*, const char16_t*) override {}
    ro_file* open_file_for_write(const file_identifier*, bool) override { return nullptr; }
    ro_file* open_file_for_write(iterator*, bool) override { return nullptr; }
    rio_file* open_file_for_update(const file_identifier*, bool) override { return nullptr; }
    rio_file* open_file_for_update(iterator*, bool) override { return nullptr; }
    rio_file* open_file_for_update(const char16_t*, bool) override { return nullptr; }
    rio_file* create_file(const char16_t*, bool, security_source*) override { return nullptr; }

private:
    // Looks among the direct children only. A name with a backslash in it is not split into parts,
    // so a nested path finds nothing here.
    std::shared_ptr<Node> Find(const char16_t* name) {
        auto found = node_->children.find(name);
        return found == node_->children.end() ? nullptr : found->second;
    }
    std::u16string Join(const char16_t* name) const { return path_ + u"\\" + name; }
    // Copies the node's bytes into a fresh memory file, so each open has its own read position and
    // reading leaves the node unchanged. A refusal is recorded on the folder, because there is no
    // file object that could carry the error.
    i_file* OpenNode(const std::shared_ptr<Node>& node) {
        if (node->unreadable) {
            record(Common::kErrorAccessDenied);
            return nullptr;
        }
        Common::MemoryFile* file = Common::MemoryFile::Create();
        uint32_t done = 0;
        if (!node->bytes.empty()) file->write(node->bytes.data(), uint32_t(node->bytes.size()), &done);
        // Writing has moved the position behind the data; without the step back, a reader would
        // find the end of the file at once.
        file->seek_begin(0);
        return file;
    }

    std::shared_ptr<Node> node_;
    std::u16string path_;
};

// ---- an activator that records what the writer hands it ---------------------------

class RecordingActivator : public Activator {
public:
    struct RamdiskFile {
        std::string path;
        std::string bytes;
    };
    // Entries stand in the order of the calls, which lets the tests check the order as well as the
    // contents.
    std::vector<RamdiskFile> ramdisk_files;

    void AddRamdiskFileObject(std::shared_ptr<si_file> file, const std::u16string& path) override {
        // The content is read at once and kept as text, so the comparison does not depend on the
        // file object or its source folder still being there later.
        ramdisk_files.push_back({Narrow(path), ReadAll(*file)});
    }
    void SetLoaderName(const std::string&) override {}
    void SetLoaderImageFile(std::shared_ptr<si_file>) override {}
    void SetLoaderImage(std::shared_ptr<i_dir>, const std::u16string&, uint32_t) override {}
    void SetKernelFile(std::shared_ptr<si_file>, const std::string&) override {}
    void SetKernel(std::shared_ptr<i_dir>, const std::u16string&, const std::string&, uint32_t) override {}
    void SetRamdiskFile(std::shared_ptr<si_file>) override {}
    void SetRamdisk(std::shared_ptr<i_dir>, const std::u16string&, uint32_t) override {}
    void SetTargetDirectory(std::shared_ptr<rio_dir>) override {}
    void SetContainerName(const std::u16string&) override {}
    void SetTargetContainer(std::shared_ptr<rio_dir>, std::shared_ptr<rio_file>) override {}
    void SetMbrOutputFile(o_file*) override {}
    void AddLoaderFile(std::shared_ptr<i_dir>, const std::u16string&, const std::string&, const std::string&,
                       uint32_t) override {}
    void AddLoaderFileObject(std::shared_ptr<si_file>, const std::string&, const std::string&) override {}
    void AddBootFile(std::shared_ptr<i_dir>, const std::u16string&, const std::string&, uint32_t) override {}
    void AddBootFileObject(std::shared_ptr<si_file>, const std::string&) override {}
    void AddDisplayLine(const std::string&) override {}
    void SetSystemBootActive() override {}
    void SetSystemBootPartition(const SystemBootPartition&) override {}
    void AddRamdiskFile(std::shared_ptr<i_dir>, const std::u16string&, const std::u16string&) override {}
    void SetConfigurationFile(std::shared_ptr<si_file>) override {}
    void SetConfiguration(std::shared_ptr<i_dir>, const std::u16string&) override {}
    void SetConfigurationText(const std::string&) override {}
    // A default-constructed Error is empty, which stands for success.
    Common::Error Proceed(ActivationMachine&, uint32_t) override { return Common::Error(); }
    Common::Error Rollback(ActivationMachine&) override { return Common::Error(); }
    std::unique_ptr<FileIterator> GetStoredFiles() override { return nullptr; }
};

// ---- a host without a machine ---------------------------------------------------------

class NoMenus : public GrubMenuHost {
public:
    std::vector<GrubMenuPartition> Partitions() override { return {}; }
    std::unique_ptr<rio_dir> OpenRoot(uint64_t) override { return nullptr; }
};

// Stands in for the machine with a drive "C:" that holds the folder "Temp". The current directory
// and the program folder are the same tree_dir on that drive. A test fills the public fields
// before it calls the writer and afterwards reads asked_for and copied_to to see what the writer
// requested.
class TreeHost : public PackageHost {
public:
    TreeHost() : drive_(std::make_shared<Node>()) {
        // The same node is a child of the drive and the special temporary folder, so a folder
        // created through open_special_dir also appears in temp_->children.
        temp_ = AddNode(*drive_, u"Temp", kKindDirectory);
        current_ = std::make_shared<tree_dir>(drive_, u"C:");
        current_->temporary = temp_;
        current_->temporary_path = u"C:\\Temp";
    }
    // With no machine to give, WriteLoaderPackage has to stop with a message; the last test relies
    // on this.
    ActivationMachine* LocalComputer() override { return nullptr; }
    uint64_t FindLoaderPartition() override { return 0; }
    GrubMenuHost& GrubMenus() override { return menus_; }
    void ForEachInstallation(const std::function<void(const qzv::os_info&)>&) override {}
    std::shared_ptr<rio_dir> CurrentDirectory() override { return current_; }
    std::shared_ptr<i_dir> ProgramFolder() override { return current_; }
    std::optional<std::u16string> MachineRegistryText(const std::u16string& key, const std::u16string& value) override {
        // Key and value name are joined with "|" into one map key, for example
        // "Software\Corvane\Stowline\Settings|WorkingDir". A missing entry gives nullopt, which
        // differs from a value that exists but is empty.
        auto found = registry.find(Narrow(key) + "|" + Narrow(value));
        if (found == registry.end()) return std::nullopt;
        return found->second;
    }
    bool ProductParameters(const std::u16string& name, std::string& document) override {
        // Noted before the check below, so the requested name is known even when there are no
        // parameters. In that case document stays as the caller passed it.
        asked_for = Narrow(name);
        if (!parameters) return false;
        document = *parameters;
        return true;
    }
    // The settings tree of the test, copied into the export folder found by
    // its path below the temporary folder.
    Common::Error CopySettingsBranches(const std::u16string& target) override {
        // Set before anything can fail, so an empty copied_to proves that the copy was never
        // requested.
        copied_to = target;
        if (!copy_error.IsEmpty()) return copy_error;
        const std::u16string prefix = u"C:\\Temp\\";
        // The target must lie below the temporary folder, and the rest of the path is looked up as
        // one name: "C:\Temp\ramdisk.registry.00AB" leads to the child "ramdisk.registry.00AB".
        // The folder must therefore exist before the copy is requested.
        if (target.compare(0, prefix.size(), prefix) != 0) return Common::Error(WZT_SITE(1), Common::kErrorNotFound);
        auto folder = temp_->children.find(target.substr(prefix.size()));
        if (folder == temp_->children.end()) return Common::Error(WZT_SITE(2), Common::kErrorNotFound);
        // Copies the map but shares the nodes below it, so removing a top-level entry from the
        // export folder leaves the test's settings tree as it was. Without settings the export
        // folder stays empty and the copy still succeeds.
        if (settings) folder->second->children = settings->children;
        return Common::Error();
    }

    std::map<std::string, std::u16string> registry;
    // Unset means that the product has no parameters, and ProductParameters then returns false.
    std::optional<std::string> parameters;
    std::string asked_for;
    std::shared_ptr<Node> settings;
    Common::Error copy_error;
    std::u16string copied_to;
    std::shared_ptr<Node> drive_, temp_;
    std::shared_ptr<tree_dir> current_;

private:
    NoMenus menus_;
};

class PackageWriterTest : public ::testing::Test {
protected:
    void SetUp() override { Testing::EnsureProductCatalog(); }
};

// ---- the walk ----------------------------------------------------------------------------

TEST_F(PackageWriterTest, TheWalkGivesRamdiskPathsBelowTheExportRoot) {
    auto root = std::make_shared<Node>();
    AddNode(*root, u"general.cfg", kKindFile, "general");
    auto software = AddNode(*root, u"Software", kKindDirectory);
    auto corvane = AddNode(*software, u"Corvane", kKindDirectory);
    AddNode(*corvane, u"console.cfg", kKindFile, "console");
    AddNode(*corvane, u"link", 5, "not followed");     // neither file nor folder: skipped
    AddNode(*software, u"Empty", kKindDirectory);
    tree_dir folder(root, u"C:\\Temp\\ramdisk.registry.00AB");

    RamdiskExportList list;
    // The last argument is the length of the export root: "C:\Temp\" has 8 characters and
    // "ramdisk.registry.00AB" has 21, together 29. What follows that length, with the separators
    // turned round, is the ramdisk path, so "\Software\Corvane\console.cfg" becomes
    // "/Software/Corvane/console.cfg".
    const Common::Error error = AddFolderToRamdisk(list, folder, u"C:\\Temp\\ramdisk.registry.00AB", 29);
    ASSERT_TRUE(error.IsEmpty()) << std::hex << error.Code();
    std::map<std::string, std::string> found;
    // The list is keyed by the full Windows path. Ramdisk path and content are joined into one
    // text, so a single map comparison also catches missing and surplus entries.
    for (const auto& [full, entry] : list) found[Narrow(full)] = Narrow(entry.ramdisk_path) + "=" + ReadAll(*entry.file);
    // Neither the link nor the folder "Empty" appears: folders give no entry of their own, they
    // only add to the paths of the files inside them.
    const std::map<std::string, std::string> expected = {
        {"C:\\Temp\\ramdisk.registry.00AB\\general.cfg", "/general.cfg=general"},
        {"C:\\Temp\\ramdisk.registry.00AB\\Software\\Corvane\\console.cfg", "/Software/Corvane/console.cfg=console"},
    };
    EXPECT_EQ(found, expected);
}

TEST_F(PackageWriterTest, AFileThatDoesNotOpenEndsTheWalkWithTheFoldersError) {
    auto root = std::make_shared<Node>();
    AddNode(*root, u"a.cfg", kKindFile, "a");
    // The readable "a.cfg" comes first in the listing, so the walk has already taken one file when
    // this one fails.
    AddNode(*root, u"b.cfg", kKindFile, "b")->unreadable = true;
    tree_dir folder(root, u"C:\\x");
    RamdiskExportList list;
    // The length of "C:\x" is 4. The access error was recorded on the folder by OpenNode, not on
    // the iterator, so this result shows that the walk also looks at the folder's error.
    EXPECT_EQ(AddFolderToRamdisk(list, folder, u"C:\\x", 4).Code(), uint32_t(Common::kErrorAccessDenied));
}

// ---- the settings export --------------------------------------------------------------

TEST_F(PackageWriterTest, TheExportGoesIntoANewFolderOfTheTemporaryFolderAndIntoTheRamdisk) {
    TreeHost host;
    host.settings = std::make_shared<Node>();
    AddNode(*host.settings, u"general.cfg", kKindFile, "general");
    // The inner call creates the folder and returns its node, to which the outer call adds the
    // file.
    AddNode(*AddNode(*host.settings, u"Software", kKindDirectory), u"a.cfg", kKindFile, "a");
    RecordingActivator activator;
    std::shared_ptr<rio_dir> temporary;
    std::u16string name, path;
    const Common::Error error = ExportSettingsToRamdisk(activator, host, temporary, name, path);
    ASSERT_TRUE(error.IsEmpty()) << std::hex << error.Code();
    // The last part of the folder name varies between runs, so only its form of four hexadecimal
    // digits is checked.
    EXPECT_TRUE(std::regex_match(Narrow(name), std::regex("ramdisk\\.registry\\.[0-9A-Fa-f]{4}"))) << Narrow(name);
    EXPECT_EQ(Narrow(path), "C:\\Temp\\" + Narrow(name));
    // The host was given the same full path that the caller gets back, and temporary is the open
    // parent folder in which name can be found.
    EXPECT_EQ(Narrow(host.copied_to), Narrow(path));
    ASSERT_TRUE(temporary);
    ASSERT_EQ(activator.ramdisk_files.size(), 2u);
    // "Software" comes before "general.cfg" because a capital S sorts below a small g. The paths
    // start at the export root, with no trace of the temporary folder's name.
    EXPECT_EQ(activator.ramdisk_files[0].path, "/Software/a.cfg");
    EXPECT_EQ(activator.ramdisk_files[0].bytes, "a");
    EXPECT_EQ(activator.ramdisk_files[1].path, "/general.cfg");
    EXPECT_EQ(activator.ramdisk_files[1].bytes, "general");
}

TEST_F(PackageWriterTest, TheExportReturnsTheCopysErrorAndAddsNothing) {
    TreeHost host;
    // Any code other than zero would do here. What counts is that it comes back unchanged and that
    // no file reaches the activator after a failed copy.
    host.copy_error = Common::Error(WZT_SITE(3), 0xCA0008);
    RecordingActivator activator;
    std::shared_ptr<rio_dir> temporary;
    std::u16string name, path;
    EXPECT_EQ(ExportSettingsToRamdisk(activator, host, temporary, name, path).Code(), 0xCA0008u);
    EXPECT_TRUE(activator.ramdisk_files.empty());
}

TEST_F(PackageWriterTest, WithoutATemporaryFolderTheExportFailsBeforeCreatingAnything) {
    TreeHost host;
    // Without this node, tree_dir passes the request on to the base class. The code below is
    // therefore checked only for being nonzero.
    host.current_->temporary.reset();
    RecordingActivator activator;
    std::shared_ptr<rio_dir> temporary;
    std::u16string name, path;
    EXPECT_NE(ExportSettingsToRamdisk(activator, host, temporary, name, path).Code(), 0u);
    EXPECT_FALSE(temporary);
    EXPECT_TRUE(host.copied_to.empty());
}

// ---- the product's parameters and the source folder ------------------------------------

TEST_F(PackageWriterTest, TheParametersBecomeEtcConfigOfTheRamdisk) {
    TreeHost host;
    host.parameters = std::string("<parameters/>");
    RecordingActivator activator;
    ASSERT_TRUE(LoadProductParameters(activator, u"Recovery", host));
    EXPECT_EQ(host.asked_for, "Recovery");
    ASSERT_EQ(activator.ramdisk_files.size(), 1u);
    EXPECT_EQ(activator.ramdisk_files[0].path, "/etc/config");
    EXPECT_EQ(activator.ramdisk_files[0].bytes, "<parameters/>");

    // A second, fresh activator shows that missing parameters give false and no "/etc/config" at
    // all, rather than an empty one.
    host.parameters.reset();
    RecordingActivator none;
    EXPECT_FALSE(LoadProductParameters(none, u"Recovery", host));
    EXPECT_TRUE(none.ramdisk_files.empty());
}

TEST_F(PackageWriterTest, TheSourceFolderComesFromTheProductsWorkingDirWhenNoneIsGiven) {
    TreeHost host;
    AddNode(*host.drive_, u"Product", kKindDirectory);
    // The registry map is still empty here, so there is neither a given folder nor a setting to
    // take its place.
    EXPECT_FALSE(OpenLoaderSourceFolder(u"", host));
    // The setting is a name relative to the current directory: "Product" below "C:" gives the
    // "C:\Product" expected further down.
    host.registry["Software\\Corvane\\Stowline\\Settings|WorkingDir"] = u"Product";
    std::shared_ptr<i_dir> folder = OpenLoaderSourceFolder(u"", host);
    ASSERT_TRUE(folder);
    EXPECT_EQ(Narrow(folder->path_text()), "C:\\Product");
    // The setting is still valid at this point, yet a folder that was named and does not exist
    // gives null; the setting does not step in for it.
    EXPECT_FALSE(OpenLoaderSourceFolder(u"Missing", host));
    // A value that is present but empty counts as no folder, the same as a missing value.
    host.registry["Software\\Corvane\\Stowline\\Settings|WorkingDir"] = u"";
    EXPECT_FALSE(OpenLoaderSourceFolder(u"", host));
}

// ---- no local computer -----------------------------------------------------------------------

TEST_F(PackageWriterTest, WithoutALocalComputerMessage183AfterTheStageReport) {
    TreeHost host;
    std::vector<std::string> progress;
    std::vector<uint32_t> messages;
    std::string text;
    const bool written = WriteLoaderPackage(
        3,
        [&](ProgressKind kind, uint32_t percent, const std::u16string& stage) {
            // Each report becomes one text of kind, percent and stage, so comparing the whole list
            // also proves that there was exactly one report.
            progress.push_back(std::to_string(uint32_t(kind)) + " " + std::to_string(percent) + " " + Narrow(stage));
        },
        [&](uint32_t number, const std::u16string& message) {
            messages.push_back(number);
            // Keeps the latest message only; the check that messages holds a single number makes
            // sure that this is the one.
            text = Narrow(message);
        },
        u"C:\\Product", u"Recovery", host);
    EXPECT_FALSE(written);
    EXPECT_EQ(progress, std::vector<std::string>{"3 0 Updating files in Corvane Keepvault..."});
    EXPECT_EQ(messages, std::vector<uint32_t>{183});
    EXPECT_EQ(text, "An internal error occurred while activating Corvane Bootwick. The local disks are not accessible.");
}

}  // namespace
