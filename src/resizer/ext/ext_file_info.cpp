// Getters answer from a walk item held in item_. Those that need the inode call LoadInode first,
// which swaps item_ for a loaded one, so a later getter finds the bytes in memory. A Common::Error
// during loading never reaches the caller: each getter falls back to a value of its own, such as
// 0, 1 or 0xFFFFFFFF.
#define WZT_SOURCE_ID 0x00F70141
// One entry of an ext directory walk as a file callback sees it: the name
// and path from the entry, the kind from the entry's file type when the
// file system records one, everything else from the inode, read on first
// use through the walk's cached inode-table block.
#include "resizer/ext/ext_walk.h"
#include "resizer/helpers.h"

namespace resizer {

namespace {

constexpr uint32_t kModeFifo = 0x1000, kModeChar = 0x2000, kModeDirectory = 0x4000, kModeBlock = 0x6000,
                   kModeFile = 0x8000, kModeLink = 0xA000, kModeSocket = 0xC000;

// Kinds of a directory-entry iterator.
constexpr uint32_t kKindFile = 0, kKindChar = 1, kKindBlock = 2, kKindFifo = 3, kKindSocket = 4, kKindLink = 5,
                   kKindDirectory = 128;

}  // namespace

Ext2fsProcessor::FileInfo::FileInfo(Ext2fsProcessor* processor, std::unique_ptr<WalkItem> item)
    : processor_(processor), item_(std::move(item)) {}

// A failed load leaves item_ as it was and is not remembered, so the next getter tries again.
bool Ext2fsProcessor::FileInfo::LoadInode() {
    if (item_->loaded) return true;
    try {
        NewHandlerGuard guard;
        item_ = processor_->LoadWalkItemInode(*item_);
        return true;
    } catch (const Common::Error&) {
        return false;
    }
}

// For "dir/a.txt" the slash is at 3 and the result starts at index 4; a path without a slash is
// returned whole. The pointer leads into the current item's path, so fetch it again after a getter
// that may load the inode.
const char16_t* Ext2fsProcessor::FileInfo::name() {
    const std::u16string& path = item_->path;
    const size_t slash = path.rfind(u'/');
    return path.c_str() + (slash == std::u16string::npos ? 0 : slash + 1);
}

uint64_t Ext2fsProcessor::FileInfo::size() {
    if (!LoadInode()) return 0;
    const uint8_t* inode = item_->inode.data();
    uint64_t bytes = GetLe32(inode + 0x04);
    // Only a regular file has its upper size half at 0x6C: low 0x10 with high 1 gives 0x100000010.
    // Other kinds keep the low 32 bits.
    if ((GetLe16(inode) & 0xF000u) == kModeFile) bytes |= uint64_t(GetLe32(inode + 0x6C)) << 32;
    return bytes;
}

uint64_t Ext2fsProcessor::FileInfo::allocated_size() {
    if (!LoadInode()) return 0;
    // Counting the blocks can throw even after the inode has loaded, hence a second handler.
    try {
        return uint64_t(processor_->GetInodeBlockCount(item_->inode.data())) * processor_->BlockBytes();
    } catch (const Common::Error&) {
        return 0;
    }
}

uint32_t Ext2fsProcessor::FileInfo::kind() {
    if (!item_->loaded && (processor_->features & kExtFileType)) {
        static const uint32_t kByType[8] = {0xFFFFFFFFu, kKindFile,   kKindDirectory, kKindChar,
                                            kKindBlock,  kKindFifo,   kKindSocket,    kKindLink};
        // Type 0 or one above 7 says nothing usable, so the inode's mode decides instead.
        if (item_->fileType >= 1 && item_->fileType <= 7) return kByType[item_->fileType];
    }
    if (!LoadInode()) return kKindFile;
    switch (GetLe16(item_->inode.data()) & 0xF000u) {
    case kModeFifo: return kKindFifo;
    case kModeChar: return kKindChar;
    case kModeDirectory: return kKindDirectory;
    case kModeBlock: return kKindBlock;
    case kModeLink: return kKindLink;
    case kModeSocket: return kKindSocket;
    default: return kKindFile;
    }
}

int64_t Ext2fsProcessor::FileInfo::Milliseconds(uint32_t offset) {
    if (!LoadInode()) return 0;
    // The seconds are taken as unsigned and widened before the multiplication, so 0xFFFFFFFF gives
    // 4294967295000 and not a negative time.
    return int64_t(uint64_t(GetLe32(item_->inode.data() + offset)) * 1000);
}

int64_t Ext2fsProcessor::FileInfo::write_time() { return Milliseconds(0x10); }
int64_t Ext2fsProcessor::FileInfo::change_time() { return Milliseconds(0x0C); }
int64_t Ext2fsProcessor::FileInfo::access_time() { return Milliseconds(0x08); }

uint32_t Ext2fsProcessor::FileInfo::mode() {
    if (!LoadInode()) return 0xFFFFFFFFu;
    return GetLe16(item_->inode.data());
}

bool Ext2fsProcessor::FileInfo::is_hidden() { return name()[0] == u'.'; }

uint32_t Ext2fsProcessor::FileInfo::user_id() {
    if (!LoadInode()) return 0xFFFFFFFFu;
    const uint8_t* inode = item_->inode.data();
    // The halves lie apart: 0x0001 at 0x78 and 0x86A0 at 0x02 make user 100000.
    return uint32_t(GetLe16(inode + 0x78)) << 16 | GetLe16(inode + 0x02);
}

uint32_t Ext2fsProcessor::FileInfo::group_id() {
    if (!LoadInode()) return 0xFFFFFFFFu;
    const uint8_t* inode = item_->inode.data();
    return uint32_t(GetLe16(inode + 0x7A)) << 16 | GetLe16(inode + 0x18);
}

uint32_t Ext2fsProcessor::FileInfo::link_count() {
    if (!LoadInode()) return 1;
    return GetLe16(item_->inode.data() + 0x1A);
}

bool Ext2fsProcessor::FileInfo::IsDevice() {
    if (!LoadInode()) return false;
    const uint32_t type = GetLe16(item_->inode.data()) & 0xF000u;
    return type == kModeChar || type == kModeBlock;
}

// A device number is kept in block pointer 0 in the old 8:8 form, or in
// pointer 1 in the new form (minor bits 0-7 and 20-31, major bits 8-19).
uint32_t Ext2fsProcessor::FileInfo::device_major() {
    if (!IsDevice()) return 0;
    const uint8_t* inode = item_->inode.data();
    // A nonzero pointer 0 selects the old form: 0x0801 is major 8, minor 1.
    if (uint32_t old = GetLe32(inode + 0x28)) return (old >> 8) & 0xFF;
    return (GetLe32(inode + 0x2C) >> 8) & 0xFFF;
}

uint32_t Ext2fsProcessor::FileInfo::device_minor() {
    if (!IsDevice()) return 0;
    const uint8_t* inode = item_->inode.data();
    if (uint32_t old = GetLe32(inode + 0x28)) return old & 0xFF;
    const uint32_t word = GetLe32(inode + 0x2C);
    // Bits 20-31 move down to 8-19: word 0x12300045 gives minor 0x12345.
    return ((word >> 12) & 0xFFF00) | (word & 0xFF);
}

}  // namespace resizer
