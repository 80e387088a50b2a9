#include "loader/pe_machine.h"

#include <vector>

#include "common/layout.h"
#include "config/archive/file_streams.h"

namespace LoaderActivator {

namespace {

using Common::Layout::Le16;
using Common::Layout::Le32;

// The DOS header of a PE image: "MZ" first, the PE header's offset last.
struct DosHeader {
    Le16 magic;
    uint8_t unused[58];
    Le32 peHeaderOffset;
};
static_assert(sizeof(DosHeader) == 64, "the DOS header is 64 bytes");
static_assert(offsetof(DosHeader, peHeaderOffset) == 60, "e_lfanew sits at byte 60");

// The signature and the first field of the COFF file header after it.
struct PeSignature {
    Le32 signature;
    Le16 machine;
};
static_assert(sizeof(PeSignature) == 6, "signature and machine");

constexpr uint16_t kDosMagic = 0x5A4D;          // "MZ"
constexpr uint32_t kPeMagic = 0x00004550;       // "PE\0\0"
// What the header is read up to: the signature, the COFF header's 20 bytes.
constexpr uint32_t kPeHeaderBytes = 24;

}  // namespace

PeMachineKind GetPeMachineKind(i_file& file) {
    std::vector<uint8_t> dos(sizeof(DosHeader));
    if (!cfg::read_exact(file, dos.data(), uint32_t(dos.size()))) {
        Common::DropError(file.take_error());   // too short to be a PE image
        return PeMachineKind::kUnknown;
    }
    DosHeader header{};
    if (!Common::Layout::ByteView(dos).Read(0, header) || header.magic.Get() != kDosMagic)
        return PeMachineKind::kUnknown;
    const uint32_t offset = header.peHeaderOffset.Get();
    if (offset < sizeof(DosHeader) || offset > kMaxPeHeaderOffset) return PeMachineKind::kUnknown;
    std::vector<uint8_t> rest(offset - sizeof(DosHeader) + kPeHeaderBytes);
    if (!cfg::read_exact(file, rest.data(), uint32_t(rest.size()))) {
        Common::DropError(file.take_error());   // the file ends before its header
        return PeMachineKind::kUnknown;
    }
    PeSignature pe{};
    if (!Common::Layout::ByteView(rest).Read(offset - sizeof(DosHeader), pe) || pe.signature.Get() != kPeMagic)
        return PeMachineKind::kUnknown;
    switch (pe.machine.Get()) {
    case 0x014C:
        return PeMachineKind::kX86;
    case 0x0200:
        return PeMachineKind::kIa64;
    case 0x8664:
        return PeMachineKind::kX64;
    }
    return PeMachineKind::kUnknown;
}

}  // namespace LoaderActivator
