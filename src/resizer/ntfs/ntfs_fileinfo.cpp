// Sizes up one directory entry in two tiers. The kind, the attributes and the times come straight
// from the key in memory, while the short name and the link count may load the file's MFT record
// into the scratch record both of them share. Each lookup that reads the record happens once: its
// outcome, a failure included, is kept for later calls.
#define WZT_SOURCE_ID 0x00F7040C
// One file of the volume as a file callback sees it: sizes, times, flags and
// kind from the file-name key of its directory entry; the DOS short name and
// the link count read from its MFT record only when asked.
#include "resizer/helpers.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace {

constexpr uint32_t kFlagHidden = 0x2;
constexpr uint32_t kFlagDirectory = 0x10;
constexpr uint32_t kFlagReparsePoint = 0x400;
constexpr uint32_t kTagSymbolicLink = 0xA000000C;
constexpr uint32_t kTagNameSurrogate = 0x20000000;
constexpr uint64_t kEpoch1970 = 116444736000000000ull;   // 1970-01-01 in 100 ns units since 1601

}  // namespace

// Only a name in namespace 1 (Win32) has a separate DOS name. When the caller supplies that key,
// its length is worked out from the name-length byte at 0x40; without it the lookup waits for
// short_name().
NTFSProcessor::FileInfo::FileInfo(uint64_t reference, const char16_t* path, const char16_t* name, const uint8_t* key,
                                  const uint8_t* dosKey, FileRecord* scratch, uint32_t value)
    : reference_(reference), path_(path), name_(name), key_(key), scratch_(scratch), value_(value) {
    if (Key().nameSpace == 1) {
        if (dosKey) CopyShortName(dosKey, sizeof(FileNameValue) + 2u * dosKey[0x40]);
        else shortNamePending_ = true;
    }
}

int64_t NTFSProcessor::FileInfo::Millis(uint64_t time) {
    // Ten thousand units of 100 ns make a millisecond, so kEpoch1970 + 25000 gives 2; earlier
    // times are clamped to 0.
    return time < kEpoch1970 ? 0 : int64_t((time - kEpoch1970) / 10000);
}

uint32_t NTFSProcessor::FileInfo::kind() {
    const FileNameValue key = Key();
    // A key marks a directory by its index flag, not by the DOS directory bit 0x10.
    const bool directory = key.fileAttributes & kFileFlagHasIndex;
    if (key.fileAttributes & kFlagReparsePoint) {
        if (key.reparseTag == kTagSymbolicLink) return directory ? 151 : 5;
        // Other name surrogates, such as mount points, count only on directories; a file with such
        // a tag falls through to 0.
        if (directory && (key.reparseTag & kTagNameSurrogate)) return 150;
    }
    return directory ? 128 : 0;
}

uint32_t NTFSProcessor::FileInfo::attributes() {
    const uint32_t flags = Key().fileAttributes;
    // Swaps the index flag for the DOS directory bit: a hidden directory comes out as 0x12.
    return (flags & ~(kFlagDirectory | kFileFlagHasIndex)) | (flags & kFileFlagHasIndex ? kFlagDirectory : 0);
}

bool NTFSProcessor::FileInfo::CopyShortName(const uint8_t* value, uint32_t valueLength) {
    const FileNameValue name = HeaderAt<FileNameValue>(value);
    // A hard link in another directory has its own short name, so the parent must match too.
    if (name.nameSpace != kNamespaceDos || name.parent != Key().parent) return false;
    // A name of 16 units or more, or one running past the value, is not copied, yet true still
    // ends the search.
    if (name.nameLength < 16 && sizeof(FileNameValue) + 2u * name.nameLength <= valueLength) {
        for (uint32_t i = 0; i < name.nameLength; ++i)
            shortName_[i] = char16_t(HeaderAt<Le16>(value + sizeof(FileNameValue) + 2 * i));
        shortName_[name.nameLength] = 0;
    }
    return true;
}

bool NTFSProcessor::FileInfo::CopyShortNameFromAttr(const uint8_t* attribute) {
    if (IsNonResident(attribute) || ValueLength(attribute) < sizeof(FileNameValue)) return false;
    return CopyShortName(attribute + ValueOffset(attribute), ValueLength(attribute));
}

void NTFSProcessor::FileInfo::LoadRecord() {
    scratch_->Load(GetRecordNumber(reference_));
    scratch_->CheckReference(reference_);
}

const char16_t* NTFSProcessor::FileInfo::short_name() {
    if (shortNamePending_) {
        shortNamePending_ = false;   // looked up once
        try {
            NewHandlerGuard guard;
            LoadRecord();
            bool found = false;
            const uint8_t* a = scratch_->Atributes();
            // Attributes are sorted by type, so the walk can stop behind the file names.
            for (; AttrType(a) <= kAttrFileName && AttrType(a) != kAttrEnd && !found; a += AttrLength(a))
                if (AttrType(a) == kAttrFileName) found = CopyShortNameFromAttr(a);
            const uint16_t links = HeaderAt<RecordHeader>(scratch_->Data()).linkCount;
            // Further names may lie in extension records, which only the base record's attribute
            // list reaches.
            if (!found && links > 1 && scratch_->BaseReference() == 0) {
                Attrlist attrs(*scratch_);
                attrs.EnumAttrs(kAttrFileName, [&](uint8_t* name, Attrlist&) {
                    if (!found) found = CopyShortNameFromAttr(name);
                });
            }
        } catch (const Common::Error&) {
            // No short name: the answer stays as it was.
        }
    }
    return shortName_[0] ? shortName_ : nullptr;
}

uint32_t NTFSProcessor::FileInfo::link_count() {
    if (links_ != -1) return uint32_t(links_);
    // Set before the read, so a failure leaves 1 and is not retried.
    links_ = 1;
    try {
        NewHandlerGuard guard;
        LoadRecord();
        links_ = HeaderAt<RecordHeader>(scratch_->Data()).linkCount;
    } catch (const Common::Error&) {
        // A record that cannot be read counts one link.
    }
    return uint32_t(links_);
}

}  // namespace resizer
