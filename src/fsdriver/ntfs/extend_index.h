// The two indexes of $Extend that the driver keeps open from the mount:
// $ObjId's "$O" (object ids) and $Reparse's "$R" (reparse points).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fsdriver/ntfs/index.h"
#include "fsdriver/ntfs/mft.h"

namespace FsDriver::Ntfs {

class ExtendIndex {
public:
    // Looks the file up by name in $Extend and opens its index; a volume
    // without that file leaves the holder without an index.  A damaged
    // $Extend or index raises (0x4000D).
    ExtendIndex(NTFSDriver& driver, IndexKind kind);
    ~ExtendIndex();
    ExtendIndex(const ExtendIndex&) = delete;
    ExtendIndex& operator=(const ExtendIndex&) = delete;

    bool HasIndex() const { return index_ != nullptr; }
    // Adds (tag, file) to the reparse index; a present key stays.
    void AddReparsePoint(uint32_t tag, uint64_t reference);
    // Removes an object id from the object-id index; an absent id has
    // nothing to remove.
    void RemoveObjectId(const uint8_t* objectId);

private:
    RecordHolder record_;
    std::unique_ptr<Index> index_;
};

}  // namespace FsDriver::Ntfs
