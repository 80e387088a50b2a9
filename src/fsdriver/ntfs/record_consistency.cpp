// The consistency pass over one file: every attribute but the unnamed data
// stream read from start to end, so that a damaged run list, an extent
// missing from the attribute list or a cluster the volume cannot read
// shows before anything relies on the file's metadata.
#define WZT_SOURCE_ID 0x00F5130E

#include <algorithm>
#include <vector>

#include "fsdriver/ntfs/attribute.h"
#include "fsdriver/ntfs/mft.h"
#include "fsdriver/ntfs/ntfs_driver.h"
#include "fsdriver/ntfs/ntfs_format.h"
#include "fsdriver/ntfs/ntfs_objects.h"

namespace FsDriver::Ntfs {

namespace {

// The pieces the values are read in; what is read is dropped.
constexpr uint32_t kConsistencyPiece = 102400;
constexpr uint32_t kTagReadAllAttributes = MakeTag('I', 'B', 'S', 'I');
static_assert(kTagReadAllAttributes == 0x49534249);

}  // namespace

void BaseFileRecord::ReadAllAttributes() {
    std::vector<uint8_t> piece(kConsistencyPiece);
    for (const uint8_t* header : AllHeaders()) {
        const bool named = header[9] != 0;
        if (Get32(header) == kAttrData && !named) continue;
        // A later extent of a stream is read through the stream's first.
        if (header[8] != 0 && Get64(header + 0x10) != 0) continue;
        Attribute* reader = ReaderFor(header);
        const uint64_t size = reader->GetSize();
        for (uint64_t at = 0; at < size;) {
            const uint32_t count = uint32_t(std::min<uint64_t>(kConsistencyPiece, size - at));
            if (reader->Read(at, count, piece.data()) != count) RaiseFileError(WZT_SITE(1), Common::kErrorReadFailed);
            at += count;
        }
    }
}

void NTFSFile::Control(void* request) {
    if (request && static_cast<control_request*>(request)->tag == kTagReadAllAttributes) {
        record_->ReadAllAttributes();
        return;
    }
    FileObject::Control(request);
}

}  // namespace FsDriver::Ntfs
