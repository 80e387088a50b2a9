/*
 * Answers questions about one file system and opens its objects, turning the errors its root
 * raises or records into an empty pointer, false, 0 or a fallback value. The calls that take a
 * path cut it into a directory part and a last name, open the directory from the root and look the
 * name up there. The shared state is the root in root_, fetched through a replaceable opener and
 * kept until it is unmounted. MakeDirs is the exception in the order of calls: it needs a root
 * that an earlier call has mounted.
 */
#include "da_api/split_merge/partition_mounter.h"

#include <cstring>
#include <new>

#include "common/error.h"

#ifdef GetFreeSpace
#undef GetFreeSpace
#endif

namespace parter_operation {

namespace {

// One opener serves all mounters of the process. As a function-local static it has its default
// before the first use, whatever the order in which other statics are built.
Mounter::RootOpener& Opener() {
    static Mounter::RootOpener opener = &OpenPartitionRoot;
    return opener;
}

// The drivers raise what they cannot record; here every failure is none.
template <typename T, typename F>
std::unique_ptr<T> Guarded(F&& open) {
    try {
        // The raw pointer goes straight into its owner, and a null from the opener looks the same
        // to the caller as a failure.
        return std::unique_ptr<T>(open());
    } catch (const Common::Error& error) {
        Common::DropError(error);
    } catch (const std::bad_alloc&) {
    }
    return nullptr;
}

// "GSYP": the identity of a root.  The program's drivers answer in the
// words (word 1 their device); a directory reached through the system
// answers with its path text where its connect form keeps the sub-path, a
// pointer that lies beyond the five words on a 64-bit build: the request
// has room for both forms and both are read.
union PathTextRequest {
    struct {
        uint32_t tag;
        uint32_t words[5];
    } identity;
    connect_request system;
};

}  // namespace

// Null puts the default back. A root that is already mounted is not touched; the new opener counts
// from the next real mount.
void Mounter::SetRootOpener(RootOpener opener) { Opener() = opener ? opener : &OpenPartitionRoot; }

// Inside a destructor the virtual call reaches this class's own Umount, not an override.
Mounter::~Mounter() { Umount(); }

void Mounter::SetPartition(uint64_t partitionId) {
    if (partitionId != partitionId_) partitionId_ = partitionId;
}

// Repeated calls cost nothing once a root is held. A failed mount leaves root_ empty, so the next
// call that needs the root runs the opener again.
void Mounter::Mount() {
    if (root_) return;
    root_ = Guarded<rio_dir>([&] { return Opener()(partitionId_); });
}

void Mounter::Umount() {
    try {
        // With root_ empty the next use mounts again, with the partition id set by then.
        root_.reset();
    } catch (const Common::Error& error) {
        Common::DropError(error);   // a root holds no writes of its own
    }
}

// Asking for the separator mounts the partition, and so do AppendSeparator and SplitPath, which
// rely on it.
char16_t Mounter::GetSeparator() {
    Mount();
    if (!root_) return u'\\';
    try {
        return root_->separator();
    } catch (const Common::Error& error) {
        Common::DropError(error);
        return u'\\';
    }
}

void Mounter::AppendSeparator(std::u16string& path) {
    const char16_t separator = GetSeparator();
    if (path.empty() || path.back() != separator) path.push_back(separator);
}

// The directory keeps its closing separator, so directory + name is a path again: with '\' as
// separator, "a\b\" loses its last character, the separator is found at 1, and the parts are "a\"
// and "b". A lone "a" gives an empty directory and the name "a"; a lone separator gives two empty
// parts, the root.
void Mounter::SplitPath(const std::u16string& path, std::u16string& directory, std::u16string& name) {
    const char16_t separator = GetSeparator();
    // Copied before the outputs are cleared, so that the caller may pass the same string as path
    // and as an output.
    std::u16string copy = path;
    directory.clear();
    name.clear();
    if (copy.empty()) return;
    if (copy.back() == separator) copy.pop_back();
    const size_t last = copy.rfind(separator);
    if (last == std::u16string::npos) {
        name = copy;
        return;
    }
    directory = copy.substr(0, last + 1);
    name = copy.substr(last + 1);
}

bool Mounter::IsOurDriver() {
    Mount();
    if (!root_ || !root_->take_error().IsEmpty()) return false;
    PathTextRequest request;
    // Zeroed first, so that a word other than 0 after the call was put there by the answer.
    std::memset(&request, 0, sizeof request);
    request.identity.tag = kControlPathText;
    try {
        root_->control(&request);
    } catch (const Common::Error& error) {
        Common::DropError(error);
        return false;
    }
    if (!root_->take_error().IsEmpty()) return false;
    const uint32_t* words = request.identity.words;
    const bool pathText = words[2] != 0 || words[3] != 0 || words[4] != 0 || request.system.sub_path != nullptr;
    // False needs both signs, a first word of 0 and a path text: words 0, 0, 9, 0, 0 give false,
    // 5, 0, 0, 0, 0 give true. A request left all zero also gives true.
    return !(words[0] == 0 && pathText);
}

std::unique_ptr<rio_dir> Mounter::OpenDir(const std::u16string& path) {
    Mount();
    if (!root_ || path.size() > kMaxPathUnits) return nullptr;
    // The root itself is opened as ".", which gives the caller an object of its own rather than
    // root_.
    const std::u16string name = path.empty() ? u"." : path;
    return Guarded<rio_dir>([&] { return root_->open_dir(name.c_str()); });
}

// Nothing is put between the two parts: the directory must be empty or end in a separator, as
// SplitPath leaves it.
std::unique_ptr<rio_dir> Mounter::OpenDir(const std::u16string& directory, const std::u16string& name) {
    return OpenDir(directory + name);
}

// The iterator handed out can itself be in a failed state, which is why Exists asks ok() and Kind
// asks failed() besides testing for null.
std::unique_ptr<i_dir::iterator> Mounter::Open(const std::u16string& directory, const std::u16string& name) {
    std::unique_ptr<rio_dir> dir = OpenDir(directory);
    if (!dir || dir->failed()) return nullptr;
    return Guarded<i_dir::iterator>(
        [&] { return name.empty() ? dir->iterate_all() : dir->iterate_name(name.c_str()); });
}

std::unique_ptr<i_dir::iterator> Mounter::Open(const std::u16string& path) {
    std::u16string directory, name;
    SplitPath(path, directory, name);
    return Open(directory, name);
}

bool Mounter::Exists(const std::u16string& directory, const std::u16string& name) {
    std::unique_ptr<i_dir::iterator> entry = Open(directory, name);
    return entry && entry->ok();
}

bool Mounter::Exists(const std::u16string& path) {
    std::u16string directory, name;
    SplitPath(path, directory, name);
    return Exists(directory, name);
}

// Every failure gives the same code, so a caller cannot tell a missing entry from an unreadable
// directory.
uint32_t Mounter::Kind(const std::u16string& directory, const std::u16string& name) {
    std::unique_ptr<i_dir::iterator> entry = Open(directory, name);
    if (!entry || entry->failed()) return kKindUnknownDrive;
    try {
        return entry->kind();
    } catch (const Common::Error& error) {
        Common::DropError(error);
        return kKindUnknownDrive;
    }
}

uint32_t Mounter::Kind(const std::u16string& path) {
    std::u16string directory, name;
    SplitPath(path, directory, name);
    return Kind(directory, name);
}

// Only the directory is opened; the last name is appended unchecked, so an entry still to be
// created can be named too. An empty text means the directory did not open.
std::u16string Mounter::FullPath(const std::u16string& path) {
    std::u16string directory, name;
    SplitPath(path, directory, name);
    std::unique_ptr<rio_dir> dir = OpenDir(directory);
    if (!dir || dir->failed()) return std::u16string();
    const char16_t* text = dir->path_text();
    return std::u16string(text ? text : u"") + name;
}

std::unique_ptr<rio_dir> Mounter::MakeDirs(const std::u16string& path) {
    if (!root_ || path.size() > kMaxPathUnits) return nullptr;
    std::unique_ptr<rio_dir> current = Guarded<rio_dir>([&] { return root_->open_dir(u"."); });
    if (!current || current->failed()) return nullptr;
    const char16_t separator = GetSeparator();
    size_t at = 0;
    while (at < path.size()) {
        size_t end = path.find(separator, at);
        if (end == std::u16string::npos) end = path.size();
        const std::u16string component = path.substr(at, end - at);
        at = end + 1;
        // A leading or doubled separator yields an empty component: "a\\b" is cut into "a", "" and
        // "b", and the middle one is passed over.
        if (component.empty()) continue;
        try {
            current->create_dir(component.c_str(), nullptr);
        } catch (const Common::Error& error) {
            // A raised error is stored on the folder, so that the one test below covers errors
            // raised and errors recorded.
            current->set_error(error);
        }
        // An existing folder is fine (the open below decides); any other
        // failure of the creation (a write that failed on the way) stops
        // here, so that nothing is moved below a folder whose making failed.
        if (current->failed() && current->last_error().GetCode() != Common::kErrorAlreadyExists) return nullptr;
        current->clear_error();
        std::unique_ptr<rio_dir> next = Guarded<rio_dir>([&] { return current->open_dir(component.c_str()); });
        if (!next || next->failed()) return nullptr;
        // The parent is released here; only the deepest folder lives on and goes to the caller.
        current = std::move(next);
    }
    return current;
}

std::unique_ptr<rio_file> Mounter::OpenFile(const std::u16string& path) {
    Mount();
    if (!root_ || path.size() > kMaxPathUnits) return nullptr;
    return Guarded<rio_file>([&] { return root_->open_file_for_update(path.c_str(), false); });
}

std::unique_ptr<rio_file> Mounter::OpenFile(const std::u16string& directory, const std::u16string& name) {
    return OpenFile(directory + name);
}

uint64_t Mounter::GetFreeSpace() {
    Mount();
    if (!root_) return 0;
    uint64_t total = 0, free = 0, available = 0;
    try {
        root_->free_space(&total, &free, &available);
    } catch (const Common::Error& error) {
        Common::DropError(error);
        return 0;
    }
    // The call can also record its error without raising it; the figures are then dropped. An
    // answer of 0 therefore means a full volume or a failed question.
    if (!root_->take_error().IsEmpty()) return 0;
    return available;
}

}  // namespace parter_operation
