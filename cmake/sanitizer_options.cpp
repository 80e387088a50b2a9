// Linked into every program of the sanitized native tree.
//
// Undefined behaviour is caught by trapping instructions in place (no
// run-time library, no per-check data): a check that fails raises SIGILL.
// AddressSanitizer then reports it as it reports a bad access, with the
// stack of the trapping instruction, and the program ends with an error.
#include <link.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

extern "C" const char* __asan_default_options() {
    return "handle_sigill=1";
}

namespace {

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

// At every exit the leak check reads the writable segments of every loaded
// module as roots.  AddressSanitizer's own run-time has some 5.6 MB of
// zero-filled tables there, of which a short run touches a few pages: each
// page the check reads for the first time costs a page fault (some 1,400 in
// all, a fifth of a small tool's whole run in a virtual machine, where faults
// are dear), and the test scripts start their tools thousands of times.  The
// zero-filled part of each such segment is made of huge pages at the start
// where it spans whole ones: one fault's worth of work per 2 MiB.  Where the
// kernel cannot (no huge pages, an older kernel), nothing changes.
constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;

int CollapseZeroFill(dl_phdr_info* info, std::size_t, void*) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_W) || segment.p_memsz <= segment.p_filesz)
            continue;
        const std::uintptr_t zeroFill = info->dlpi_addr + segment.p_vaddr + segment.p_filesz;
        const std::uintptr_t end = info->dlpi_addr + segment.p_vaddr + segment.p_memsz;
        const std::uintptr_t first = (zeroFill + kHugePage - 1) & ~(kHugePage - 1);
        const std::uintptr_t last = end & ~(kHugePage - 1);
        if (last > first)
            madvise(reinterpret_cast<void*>(first), last - first, MADV_COLLAPSE);
    }
    return 0;
}

__attribute__((constructor)) void CollapseRuntimeTables() {
    dl_iterate_phdr(CollapseZeroFill, nullptr);
}

}  // namespace
