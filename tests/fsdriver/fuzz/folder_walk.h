// The mount fuzzers' descent into subfolders.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fsdriver/driver.h"
#include "fsdriver/objects.h"

// The folders a walk passes over: those on its path (a damaged volume may
// hold a folder entry that names an ancestor) and those it walked already (a
// folder named in several folders, each of them named in several of the
// level above, is reached on a number of paths exponential in the depth).
struct WalkedFolders {
    std::set<uint32_t> path;      // the ids of the folders from the root down to the one walked
    std::set<uint32_t> entered;   // the ids of every folder walked so far
    explicit WalkedFolders(uint32_t root) : path{root}, entered{root} {}
};

// Walks each of `directory`'s subfolders named in `names` with `walk`,
// except those `walked` passes over; `walked.path` holds each entered
// folder's id while it is walked.  A name that is no folder, or a folder
// that does not open, is passed over.
template <typename Walk>
void WalkSubfolders(FsDriver::FileSystemDriver& driver, FsDriver::DirectoryObject& directory,
                    const std::vector<std::u16string>& names, WalkedFolders& walked, Walk walk) {
    for (const std::u16string& name : names) {
        uint32_t id = 0;
        try {
            id = directory.GetSubdirectoryId(name);
        } catch (const Common::Error&) {
            continue;
        }
        if (!walked.entered.insert(id).second) continue;
        walked.path.insert(id);
        try {
            FsDriver::ReferencePtr<FsDriver::DirectoryObject> sub(driver.GetDirectory(id));
            walk(*sub);
        } catch (const Common::Error&) {
        }
        walked.path.erase(id);
    }
}
