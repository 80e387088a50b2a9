// The request blocks of the Windows dynamic-disk service, byte for byte.
// Every block is zero-filled; offsets 8 (opcode) and 12 (callback) are the
// sender's; offset 16 holds the 32-bit address of the request context,
// which lies inside the block behind the parameters.  The context holds
// the time stamp (0), the block's address (8), a kind word (12) and an
// event handle or the result area's address (24, 28).
#define WZT_SOURCE_ID 0x5D1C0341
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fdisk/ldm/ldm_win_api.h"

namespace Fdisk {

// Points into the byte buffer, so the result holds only as long as the buffer is not resized. The
// protocol has 32-bit address fields, hence the narrowing.
uint32_t LdmWinBlock::Address(uint32_t offset) const {
    return uint32_t(reinterpret_cast<uintptr_t>(bytes.data())) + offset;
}

// The result area is separate from the byte buffer, so its address cannot be given as an offset in
// the block.
uint32_t LdmWinBlock::ResultAddress() const { return uint32_t(reinterpret_cast<uintptr_t>(result.data())); }

// Reading past the end gives 0, which the caller cannot tell from a stored 0.
uint32_t LdmWinBlock::Le32(uint32_t offset) const {
    return Common::Layout::ByteView(bytes.data(), bytes.size()).Le32At(offset).value_or(0);
}

uint64_t LdmWinBlock::Le64(uint32_t offset) const {
    return Common::Layout::ByteView(bytes.data(), bytes.size()).Le64At(offset).value_or(0);
}

// Like the other writers, stores the low byte first and drops the whole value if it does not fit:
// 0x1234 becomes the bytes 34 12.
void LdmWinBlock::Put16(uint32_t offset, uint16_t value) {
    if (size_t(offset) + 2 > bytes.size()) return;
    for (int i = 0; i < 2; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
}

void LdmWinBlock::Put32(uint32_t offset, uint32_t value) {
    if (size_t(offset) + 4 > bytes.size()) return;
    for (int i = 0; i < 4; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
}

void LdmWinBlock::Put64(uint32_t offset, uint64_t value) {
    if (size_t(offset) + 8 > bytes.size()) return;
    for (int i = 0; i < 8; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
}

void LdmWinBlock::PutText(uint32_t offset, const std::string& text, uint32_t width) {
    // The whole field must fit, not just the text. A width of 32 takes at most 31 characters, and
    // the end mark is the zero the block was filled with.
    if (size_t(offset) + width > bytes.size() || width == 0) return;
    // The field keeps a terminating NUL.
    std::memcpy(bytes.data() + offset, text.data(), std::min<size_t>(text.size(), width - 1));
}

namespace {

// What the context of an opcode holds besides the block's address.
enum ContextStamp { kNoTime, kTimeNow, kTimeT };
// What goes into a context slot: nothing, a new event handle, or the address of the result area.
enum ContextSlot { kNothing, kEvent, kResult };

// One row describes one request block. For a creation with three pairs the size is 568 + 3 * 40 =
// 688 and the context lies at 136 + 3 * 16 = 184, moved back by the pairs in front of it.
struct Shape {
    uint32_t opcode;
    uint32_t size, sizePerPair;         // bytes: size + n * sizePerPair
    uint32_t context, contextPerPair;   // offset of the context
    ContextStamp stamp;
    bool blockAddress;                  // context + 8
    uint32_t kind;                      // context + 12 (0: none)
    ContextSlot at24, at28;
};

// The table of the service's request blocks.
constexpr Shape kShapes[] = {
    {kLdmWinEmptyDiskToBasic, 236, 0, 52, 0, kTimeT, true, 7, kNothing, kNothing},
    {kLdmWinAddDisk, 444, 0, 92, 0, kTimeNow, true, 7, kNothing, kNothing},
    {kLdmWinBasicFirstStep, 236, 0, 36, 0, kTimeT, true, 5, kNothing, kNothing},
    {kLdmWinRescanDisks, 236, 0, 56, 0, kNoTime, true, 0, kEvent, kNothing},
    {kLdmWinCreateVolume, 568, 40, 136, 16, kTimeNow, true, 7, kResult, kEvent},
    {kLdmWinDeleteVolume, 64, 0, 40, 0, kTimeNow, false, 0, kNothing, kNothing},
    {kLdmWinAddMirror, 512, 40, 88, 16, kTimeNow, true, 7, kResult, kEvent},
    {kLdmWinRemoveMirror, 200, 0, 44, 0, kTimeNow, true, 7, kResult, kEvent},
    {kLdmWinReplaceColumn, 144, 0, 56, 0, kTimeNow, true, 7, kEvent, kNothing},
    {kLdmWinGrowVolume, 328, 40, 88, 16, kTimeNow, true, 7, kEvent, kNothing},
    {kLdmWinQueryEncapsulation, 1088, 0, 96, 0, kTimeNow, true, 3, kEvent, kNothing},
    {kLdmWinEncapsulate, 1088, 0, 96, 0, kTimeNow, true, 3, kEvent, kNothing},
    {kLdmWinDriveLetter, 128, 0, 88, 0, kNoTime, true, 1, kNothing, kNothing},
    {kLdmWinReactivateDisk, 272, 0, 40, 0, kTimeNow, true, 7, kEvent, kNothing},
};

const Shape* ShapeOf(uint32_t opcode) {
    for (const Shape& shape : kShapes)
        if (shape.opcode == opcode) return &shape;
    // BuildLdmWinBlock answers an unknown opcode with an empty block.
    return nullptr;
}

// The disk and size pairs at `offset`, RID first.
void PutPairs(LdmWinBlock& block, uint32_t offset, const std::vector<LdmWinRequest::Pair>& pairs) {
    for (const LdmWinRequest::Pair& pair : pairs) {
        block.Put64(offset, pair.rid);
        // Each pair takes 16 bytes: in a creation block the second one has its rid at 120 and its
        // size at 128.
        block.Put64(offset + 8, pair.sectors);
        offset += 16;
    }
}

}  // namespace

LdmWinBlock BuildLdmWinBlock(const LdmWinRequest& request, uint64_t now, const std::function<uint32_t()>& newEvent) {
    LdmWinBlock block;
    const Shape* shape = ShapeOf(request.opcode);
    if (!shape) return block;
    // At most 32 disks take part in one request.
    const uint32_t n = uint32_t(std::min<size_t>(request.pairs.size(), 32));
    // The rescan at start-up uses a shorter block of 104 bytes. Its context still begins at 56,
    // and the event slot at 80 fits.
    const uint32_t size = request.opcode == kLdmWinRescanDisks && request.startUp ? 104 : shape->size + n * shape->sizePerPair;
    // The buffer gets its final size before the first address is taken; resizing it later could
    // move it and leave the stored addresses pointing at the old place.
    block.bytes.assign(size, 0);
    block.result.fill(0);
    block.result[8] = 1;   // the result area's word at 8
    const uint32_t context = shape->context + n * shape->contextPerPair;
    block.contextOffset = context;
    block.Put32(16, block.Address(context));

    const uint32_t pairs = n * 16;
    switch (request.opcode) {
    case kLdmWinEmptyDiskToBasic:
        block.PutText(20, request.diskName, 32);
        // The second of two times in this block: the current one here, and the request's
        // conversion time at the start of the context. Both slots of this opcode are unused, so
        // nothing overwrites it.
        block.Put64(context + 24, now);
        break;
    case kLdmWinAddDisk:
        // Takes the group the caller chose, not the root id that Ready filled in.
        block.Put64(20, request.groupId);
        block.PutText(28, request.diskName, 32);
        block.Put32(context + 36, 0x110004);
        break;
    case kLdmWinBasicFirstStep:
        block.Put64(20, request.root);
        block.Put64(28, request.rid);
        break;
    case kLdmWinRescanDisks:
        break;
    case kLdmWinCreateVolume:
        block.Put64(20, request.root);
        block.Put64(64, request.size);
        block.Put32(72, request.layout);
        block.Put32(76, 2);
        block.Put32(80, n);
        block.Put32(88, 128);
        block.Put32(96, n);
        // The address just behind the pairs: with two of them, offset 104 + 32 = 136. The context
        // follows later, at 168.
        block.Put32(100, block.Address(104 + pairs));
        PutPairs(block, 104, request.pairs);
        break;
    case kLdmWinDeleteVolume:
        block.Put64(20, request.root);
        block.Put64(28, request.rid);
        block.Put32(36, 1);
        break;
    case kLdmWinAddMirror:
        block.Put64(20, request.root);
        block.Put64(28, request.rid);
        block.Put32(40, n);
        // Again the place behind the pairs, here 48 + 16 * n.
        block.Put32(44, block.Address(48 + pairs));
        PutPairs(block, 48, request.pairs);
        break;
    case kLdmWinRemoveMirror:
        block.Put64(20, request.root);
        block.Put64(28, request.rid);
        block.Put64(36, request.rid2);
        break;
    case kLdmWinReplaceColumn:
        block.Put64(20, request.root);
        block.Put64(28, request.rid);
        // Offset 96 lies behind the context, which starts at 56 and has its event slot at 80.
        block.Put32(36, block.Address(96));
        // The new disk comes first and the old one second, the reverse of the order of the
        // request's fields.
        block.Put64(40, request.rid3);
        block.Put64(48, request.rid2);
        break;
    case kLdmWinGrowVolume:
        block.Put64(20, request.root);
        block.Put64(28, request.rid);
        block.Put64(40, request.size);
        block.Put32(48, n);
        block.Put32(52, block.Address(56 + pairs));
        PutPairs(block, 56, request.pairs);
        break;
    case kLdmWinEncapsulate:
        block.Put64(20, request.groupId);
        // The query block is laid out the same and differs only in leaving the group id at zero.
        [[fallthrough]];
    case kLdmWinQueryEncapsulation:
        block.Put32(28, 1);
        block.PutText(32, request.diskName, 32);
        break;
    case kLdmWinDriveLetter:
        block.Put64(20, request.root);
        block.Put64(28, request.rid);
        if (!request.letter.empty() && request.letter[0] != '\0') {
            // The first two characters are widened to 16 bits each, so "E:" gives 0x45 at 36 and
            // 0x3A at 38. The cast to an unsigned byte keeps a character above 0x7F from being
            // sign-extended.
            block.Put16(36, uint16_t(uint8_t(request.letter[0])));
            if (request.letter.size() > 1) block.Put16(38, uint16_t(uint8_t(request.letter[1])));
        }
        break;
    case kLdmWinReactivateDisk:
        block.Put64(20, request.root);
        block.Put64(28, request.rid);
        break;
    default:
        break;
    }

    if (shape->stamp == kTimeNow) block.Put64(context, now);
    // The caller's time rather than the current one, so that the two requests of a conversion to
    // basic match.
    if (shape->stamp == kTimeT) block.Put64(context, request.conversionTime);
    if (shape->blockAddress) block.Put32(context + 8, block.Address());
    if (shape->kind) block.Put32(context + 12, shape->kind);
    const ContextSlot slots[2] = {shape->at24, shape->at28};
    for (int i = 0; i < 2; ++i) {
        const uint32_t offset = context + 24 + 4 * uint32_t(i);
        // A new event is requested only for such a slot, and a missing callback leaves 0. In a
        // creation with one pair the context is at 152, so the result address goes to 176 and the
        // event to 180.
        if (slots[i] == kEvent) block.Put32(offset, newEvent ? newEvent() : 0);
        if (slots[i] == kResult) block.Put32(offset, block.ResultAddress());
    }
    return block;
}

}  // namespace Fdisk
