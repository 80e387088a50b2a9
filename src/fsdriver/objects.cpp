// Default bodies of the driver object bases.
#define WZT_SOURCE_ID 0x00F50103

#include "fsdriver/objects.h"

#include "file/file_object.h"
#include "fsdriver/pumps.h"

namespace FsDriver {

// Registers each open directory with its driver and supplies the fallback behaviour of directory
// and file objects. The constructor puts the directory at the back of the driver's LRU list and
// counts it; the destructor undoes both, so the driver must outlive its directories. The optional
// operations raise kErrorNotSupported until a driver overrides them, each with its own site
// number. FileObject::Control turns tagged requests into virtual calls, so an override is reached
// through it as well.
DirectoryObject::DirectoryObject(FileSystemDriver& driver, uint32_t id) : driver_(driver), id_(id) {
    driver_.DirectoryLru().PushBack(this);
    driver_.CountDirectory(+1);
}

DirectoryObject::~DirectoryObject() {
    driver_.CountDirectory(-1);
    driver_.DirectoryLru().Unlink(this);
}

void DirectoryObject::SetSecurity(const std::u16string&, const void*, uint32_t) {
    RaiseFileError(WZT_SITE(1), Common::kErrorNotSupported);
}
void DirectoryObject::SetMode(const std::u16string&, uint32_t) {
    RaiseFileError(WZT_SITE(2), Common::kErrorNotSupported);
}
void DirectoryObject::SetOwner(const std::u16string&, uint32_t, uint32_t) {
    RaiseFileError(WZT_SITE(3), Common::kErrorNotSupported);
}
void DirectoryObject::SetTimes(const std::u16string&, int64_t, int64_t, int64_t) {
    RaiseFileError(WZT_SITE(4), Common::kErrorNotSupported);
}
void DirectoryObject::CreateDeviceNode(const std::u16string&, uint32_t, uint32_t, uint32_t, uint32_t) {
    RaiseFileError(WZT_SITE(5), Common::kErrorNotSupported);
}
void DirectoryObject::SetShortName(const std::u16string&, const std::u16string&) {
    RaiseFileError(WZT_SITE(6), Common::kErrorNotSupported);
}

std::unique_ptr<BackupObject> DirectoryObject::CreateBackupObject(IteratorObject*, uint32_t) {
    RaiseFileError(WZT_SITE(12), Common::kErrorNotSupported);
}
std::unique_ptr<RestoreObject> DirectoryObject::CreateRestoreObject(uint32_t) {
    RaiseFileError(WZT_SITE(13), Common::kErrorNotSupported);
}
std::unique_ptr<BackupObject> FileObject::CreateBackupObject(uint32_t) {
    RaiseFileError(WZT_SITE(14), Common::kErrorNotSupported);
}
std::unique_ptr<RestoreObject> FileObject::CreateRestoreObject(uint32_t) {
    RaiseFileError(WZT_SITE(15), Common::kErrorNotSupported);
}

void* FileObject::GetAllocationMap(uint64_t, uint64_t) {
    RaiseFileError(WZT_SITE(7), Common::kErrorNotSupported);
}

void FileObject::Control(void* request) {
    // The tag is read through this pointer, so null has to be turned away before the switch; it
    // ends in the same error as an unknown tag.
    if (!request) RaiseFileError(WZT_SITE(8), Common::kErrorNotSupported);
    switch (static_cast<control_request*>(request)->tag) {
    case kTagAllocationMap: {
        auto* ranges = static_cast<allocated_ranges_request*>(request);
        // A driver that overrides just GetAllocationMap is served here too; with the base body the
        // call raises and block keeps its old value.
        ranges->block = GetAllocationMap(uint64_t(ranges->start), uint64_t(ranges->length));
        return;
    }
    case kTagSetFileTimes: {
        auto* times = static_cast<set_file_times_request*>(request);
        SetTimes(times->write_time, times->creation_time, times->access_time);
        return;
    }
    default:
        RaiseFileError(WZT_SITE(11), Common::kErrorNotSupported);
    }
}

}  // namespace FsDriver
