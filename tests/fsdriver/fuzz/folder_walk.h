// The mount fuzzers' descent into subfolders.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fsdriver/driver.h"
#include "fsdriver/objects.h"

// Walks each of `directory`'s subfolders named in `names` with `walk`,
// except those on `path`: the ids of the folders from the root down to
// `directory`, which holds each entered folder's id while it is walked.  A
// damaged volume may hold a folder entry that names an ancestor; entering it
// again and again, once for each such entry at every level, takes time
// exponential in the depth.  A name that is no folder, or a folder that
// does not open, is passed over.
template <typename Walk>
void WalkSubfolders(FsDriver::FileSystemDriver& driver, FsDriver::DirectoryObject& directory,
                    const std::vector<std::u16string>& names, std::set<uint32_t>& path, Walk walk) {
    for (const std::u16string& name : names) {
        uint32_t id = 0;
        try {
            id = directory.GetSubdirectoryId(name);
        } catch (const Common::Error&) {
            continue;
        }
        if (!path.insert(id).second) continue;
        try {
            FsDriver::ReferencePtr<FsDriver::DirectoryObject> sub(driver.GetDirectory(id));
            walk(*sub);
        } catch (const Common::Error&) {
        }
        path.erase(id);
    }
}
