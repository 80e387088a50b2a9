/*
 * Finds the processor type of a Windows program in two forward reads through ReadExact: the
 * 64-byte DOS header, then everything from there through the PE signature and machine field. The
 * second read relies on the position the first one left, so nothing may move the file between
 * them. A failed read or check gives kUnknown, so callers cannot tell a damaged file from one for
 * another processor.
 */
#include "loader/pe_machine.h"

#include <vector>

#include "common/layout.h"

namespace LoaderActivator {

namespace {

using Common::Layout::Le16;
using Common::Layout::Le32;

struct DosHeaderStart {
    Le16 magic;                 // "MZ"
    uint8_t unused[58];
    Le32 header_offset;         // e_lfanew
};
// The sizes of these structs enter the offset arithmetic below, so padding inside them would shift
// the reads.
static_assert(sizeof(DosHeaderStart) == 64);
static_assert(offsetof(DosHeaderStart, header_offset) == 60);

struct PeSignature {
    Le32 signature;             // "PE\0\0"
    Le16 machine;
    uint8_t rest[18];           // the remainder of the file header
};
static_assert(sizeof(PeSignature) == 24);

constexpr uint16_t kDosMagic = 0x5A4D;
constexpr uint32_t kPeMagic = 0x00004550;
constexpr uint32_t kLargestHeaderOffset = 1024 * 1024;
constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMachineIa64 = 0x0200;
constexpr uint16_t kMachineAmd64 = 0x8664;

bool ReadExact(si_file& file, void* buffer, uint32_t length) {
    uint32_t got = 0;
    file.read(buffer, length, &got);
    if (file.failed()) {
        Common::DropError(file.take_error());   // an unreadable file has no known machine
        return false;
    }
    return got == length;
}

}  // namespace

PeMachineKind GetPeMachineKind(si_file& file) {
    file.rewind();
    const uint64_t size = file.size();
    uint8_t dos_bytes[sizeof(DosHeaderStart)];
    if (!ReadExact(file, dos_bytes, sizeof dos_bytes)) return PeMachineKind::kUnknown;
    DosHeaderStart dos{};
    Common::Layout::ByteView(dos_bytes, sizeof dos_bytes).Read(0, dos);
    if (dos.magic.Get() != kDosMagic) return PeMachineKind::kUnknown;
    // The offset comes from the file: the PE header must follow the DOS
    // header, fit in the file and lie near its start.
    const uint64_t offset = dos.header_offset.Get();
    // The size is tested before the subtraction, which would wrap around for a file under 24
    // bytes. With a size of 1000 the largest offset accepted is 976.
    if (offset < sizeof(DosHeaderStart) || size < sizeof(PeSignature) || offset > size - sizeof(PeSignature) ||
        offset > kLargestHeaderOffset)
        return PeMachineKind::kUnknown;
    // Byte 64 is next in the file, so an offset of 128 needs 64 + 24 = 88 bytes and puts the
    // signature at index 64 of this buffer. The offset limit also bounds the allocation.
    std::vector<uint8_t> rest(size_t(offset - sizeof(DosHeaderStart) + sizeof(PeSignature)));
    if (!ReadExact(file, rest.data(), uint32_t(rest.size()))) return PeMachineKind::kUnknown;
    PeSignature pe{};
    if (!Common::Layout::ByteView(rest).Read(offset - sizeof(DosHeaderStart), pe) || pe.signature.Get() != kPeMagic)
        return PeMachineKind::kUnknown;
    switch (pe.machine.Get()) {
    case kMachineI386:
        return PeMachineKind::kX86;
    case kMachineIa64:
        return PeMachineKind::kItanium;
    case kMachineAmd64:
        return PeMachineKind::kX64;
    default:
        return PeMachineKind::kUnknown;
    }
}

}  // namespace LoaderActivator
