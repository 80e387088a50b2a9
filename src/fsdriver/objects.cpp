// Default bodies of the driver object bases.
#define WZT_SOURCE_ID 0x00F50103

#include "fsdriver/objects.h"

namespace FsDriver {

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

void* FileObject::GetAllocationMap(uint64_t, uint64_t) {
    RaiseFileError(WZT_SITE(7), Common::kErrorNotSupported);
}

// Request layout: tag, a word, then the request's fields.
void FileObject::Control(void* request, size_t size) {
    Common::Layout::MutableByteView view(request, size);
    const auto tag = view.View().Le32At(0);
    if (!tag) RaiseFileError(WZT_SITE(8), Common::kErrorNotSupported);
    if (*tag == kTagAllocationMap) {
        const auto offset = view.View().Le64At(8);
        const auto length = view.View().Le64At(16);
        if (!offset || !length || !view.Has(24, sizeof(void*))) RaiseFileError(WZT_SITE(9), Common::kErrorNotSupported);
        void* result = GetAllocationMap(*offset, *length);
        (void)view.WriteBytes(24, &result, sizeof(result));
        return;
    }
    if (*tag == kTagSetFileTimes) {
        const auto write = view.View().Le64At(8);
        const auto creation = view.View().Le64At(16);
        const auto access = view.View().Le64At(24);
        if (!write || !creation || !access) RaiseFileError(WZT_SITE(10), Common::kErrorNotSupported);
        SetTimes(int64_t(*write), int64_t(*creation), int64_t(*access));
        return;
    }
    RaiseFileError(WZT_SITE(11), Common::kErrorNotSupported);
}

}  // namespace FsDriver
