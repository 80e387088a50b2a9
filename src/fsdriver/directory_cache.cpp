// Directory objects by id, directory ids by path, and the operations on
// whole paths (move, link, remove a directory).
#define WZT_SOURCE_ID 0x00F50104

#include <memory>
#include <vector>

#include "fsdriver/driver.h"
#include "fsdriver/objects.h"

namespace FsDriver {

namespace {

// Checked once per ResolveDirectory call, after the walk, so the map can pass this size for a
// while when a long path is being resolved.
constexpr size_t kPathCacheLimit = 256;
// A soft limit: referenced directories are never trimmed, so the count can stay above it.
constexpr uint32_t kDirectoryObjectLimit = 8;

struct SplitPath {
    std::u16string parent;
    std::u16string name;
};

// "/x/a" -> "/x" + "a"; "/a" -> "/" + "a".
SplitPath Split(const std::u16string& path) {
    const size_t slash = path.rfind(u'/');
    // A path without a slash is taken as a name in the root.
    if (slash == std::u16string::npos) return {u"/", path};
    SplitPath split{path.substr(0, slash), path.substr(slash + 1)};
    if (split.parent.empty()) split.parent = u"/";
    return split;
}

}  // namespace

// The pointer comes back without a reference, so a later trim may delete the object unless the
// caller wraps it in a ReferencePtr.
DirectoryObject* FileSystemDriver::GetDirectory(uint32_t id) {
    auto found = directories_.find(id);
    if (found != directories_.end()) {
        directoryLru_.MoveToBack(found->second);
        return found->second;
    }
    // The unique_ptr owns the new object until the map holds it, so an insertion that throws does
    // not leak it.
    std::unique_ptr<DirectoryObject> directory(OpenDirectory(id));
    directories_[id] = directory.get();
    return directory.release();
}

// Deletes every directory whether referenced or not, so no pointer to one may be used afterwards.
// The swap comes first so that directories_ is already empty while the destructors run.
void FileSystemDriver::ClearDirectoryCache() {
    std::map<uint32_t, DirectoryObject*> doomed;
    doomed.swap(directories_);
    for (auto& entry : doomed) delete entry.second;
}

void FileSystemDriver::TrimDirectories(DirectoryObject* keep) {
    if (directoryCount_ <= kDirectoryObjectLimit) return;
    // The reference makes IsReferenced true for the directory about to be returned, which the loop
    // would otherwise be free to delete.
    ReferencePtr<DirectoryObject> held(keep);
    for (DirectoryObject* directory = directoryLru_.First(); directory && directoryCount_ > kDirectoryObjectLimit;) {
        // Read before the delete, since the node cannot be asked for its successor afterwards.
        DirectoryObject* next = LRUList<DirectoryObject>::NextOf(directory);
        if (!directory->IsReferenced()) {
            directories_.erase(directory->Id());
            delete directory;
        }
        directory = next;
    }
}

// Walks from the longest cached prefix. For "/a/b/c" with only "a/b" cached, cut goes 5, then 3
// and hits; position becomes 4, "c" is looked up in that directory and "a/b/c" is cached. An empty
// path and "/" both give the root, id 0. The first character is dropped unchecked, so paths must
// start with a slash.
DirectoryObject* FileSystemDriver::ResolveDirectory(const std::u16string& path) {
    std::u16string rest = path.empty() ? path : path.substr(1);
    if (!rest.empty()) NormalizeName(rest);
    uint32_t id = 0;
    size_t position = 0;
    for (size_t cut = rest.size(); cut != 0 && cut != std::u16string::npos;) {
        auto found = pathCache_.find(rest.substr(0, cut));
        if (found != pathCache_.end()) {
            id = found->second;
            // On a full hit position equals the length, so the loop below opens the directory and
            // stops without a lookup.
            position = cut < rest.size() ? cut + 1 : cut;
            break;
        }
        cut = cut == 0 ? std::u16string::npos : rest.rfind(u'/', cut - 1);
    }
    DirectoryObject* directory = nullptr;
    for (;;) {
        directory = GetDirectory(id);
        if (position >= rest.size()) break;
        size_t end = rest.find(u'/', position);
        if (end == std::u16string::npos) end = rest.size();
        id = directory->GetSubdirectoryId(rest.substr(position, end - position));
        pathCache_[rest.substr(0, end)] = id;
        position = end + 1;
    }
    if (pathCache_.size() > kPathCacheLimit) pathCache_.clear();
    TrimDirectories(directory);
    return directory;
}

void FileSystemDriver::MovePath(const std::u16string& oldPath, const std::u16string& newPath) {
    // Rejects "" and "/", which have no name to move and, when empty, no character for substr(1)
    // to skip.
    if (oldPath.size() < 2 || newPath.size() < 2) RaiseFileError(WZT_SITE(1), Common::kErrorRenameFailed);
    const SplitPath from = Split(oldPath);
    const SplitPath to = Split(newPath);
    DriverLock lock(*this);
    // Held before the second resolve, whose trim could otherwise delete the source directory.
    ReferencePtr<DirectoryObject> source(ResolveDirectory(from.parent));
    ReferencePtr<DirectoryObject> target =
        from.parent == to.parent ? source : ReferencePtr<DirectoryObject>(ResolveDirectory(to.parent));

    bool isDirectory = true;
    uint32_t movedId = 0;
    std::u16string normalizedOld = oldPath.substr(1);
    NormalizeName(normalizedOld);
    // The path cache holds only directories, so a hit already proves that the moved entry is one.
    auto cached = pathCache_.find(normalizedOld);
    if (cached != pathCache_.end()) {
        movedId = cached->second;
    } else {
        try {
            movedId = source->GetSubdirectoryId(from.name);
            pathCache_[normalizedOld] = movedId;
        } catch (const Common::Error& error) {
            // This code means that the name is no subdirectory, so the entry is moved as a file;
            // other errors end the move.
            if (error.GetCode() != Common::kErrorOpenFailed) throw;
            isDirectory = false;
        }
    }
    // Compares objects too, because two spellings of one parent can normalize to the same
    // directory.
    if (isDirectory && target.Get() != source.Get() && to.parent != u"/") {
        // A directory cannot move into itself or below itself.
        std::u16string parent = to.parent.substr(1);
        NormalizeName(parent);
        uint32_t id = 0;
        size_t position = 0;
        while (position <= parent.size()) {
            size_t end = parent.find(u'/', position);
            if (end == std::u16string::npos) end = parent.size();
            const std::u16string prefix = parent.substr(0, end);
            auto found = pathCache_.find(prefix);
            if (found != pathCache_.end()) {
                id = found->second;
            } else {
                id = GetDirectory(id)->GetSubdirectoryId(parent.substr(position, end - position));
                pathCache_[prefix] = id;
            }
            // Moving "/a" to "/a/b/c" stops here at prefix "a", whose id is the moved one.
            if (id == movedId) RaiseFileError(WZT_SITE(2), Common::kErrorRenameFailed);
            position = end + 1;
        }
    }
    source->Rename(from.name, *target, to.name);
    // Cached paths at and below the old place would still lead to the moved ids. A file has no
    // entries there.
    if (isDirectory) ClearPathCache();
}

void FileSystemDriver::LinkPath(const std::u16string& linkPath, const std::u16string& existingPath) {
    const SplitPath link = Split(linkPath);
    const SplitPath existing = Split(existingPath);
    DriverLock lock(*this);
    ReferencePtr<DirectoryObject> linkDir(ResolveDirectory(link.parent));
    // A shared parent is resolved once; otherwise linkDir is already held when the second resolve
    // trims.
    ReferencePtr<DirectoryObject> existingDir =
        link.parent == existing.parent ? linkDir : ReferencePtr<DirectoryObject>(ResolveDirectory(existing.parent));
    linkDir->CreateHardLink(link.name, *existingDir, existing.name);
}

// The target text is passed on without being split, normalized or resolved here.
void FileSystemDriver::SymlinkPath(const std::u16string& path, const std::u16string& target) {
    const SplitPath split = Split(path);
    DriverLock lock(*this);
    ReferencePtr<DirectoryObject> directory(ResolveDirectory(split.parent));
    directory->CreateSymbolicLink(split.name, target);
}

void FileSystemDriver::RemoveDirectoryPath(const std::u16string& path) {
    if (path.size() < 2) RaiseFileError(WZT_SITE(3), Common::kErrorDeleteFailed);
    DriverLock lock(*this);
    DirectoryObject* directory = ResolveDirectory(path);
    // Tested before this method takes its own reference, so a count here belongs to another
    // holder.
    if (directory->IsReferenced()) RaiseFileError(WZT_SITE(4), Common::kErrorDeleteFailed);
    {
        // The inner scope drops this reference before the object is deleted below.
        ReferencePtr<DirectoryObject> held(directory);
        if (directory->OpenIterator()) RaiseFileError(WZT_SITE(5), Common::kErrorDeleteFailed);
    }
    const uint32_t id = directory->Id();
    directories_.erase(id);
    // Searches by id rather than by path, so each cached spelling of the directory goes.
    for (auto entry = pathCache_.begin(); entry != pathCache_.end();) {
        if (entry->second == id) entry = pathCache_.erase(entry); else ++entry;
    }
    // The cached object and its map entry are gone before the parent removes the name, so a later
    // GetDirectory for this id opens it anew.
    delete directory;
    const SplitPath split = Split(path);
    ReferencePtr<DirectoryObject> parent(ResolveDirectory(split.parent));
    parent->RemoveDirectory(split.name);
}

}  // namespace FsDriver
