// libFuzzer target of the program-file machine test: any bytes give one of
// the four answers, and reads stay inside the input (the header offset
// comes from the input itself).
#include <cstdint>
#include <cstdlib>

#include "loader/loader_config.h"
#include "loader/pe_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4 * 1024 * 1024) return 0;
    LoaderActivator::StrFileImpl file(data, uint32_t(size));
    const auto kind = LoaderActivator::GetPeMachineKind(file);
    if (uint32_t(kind) > 3) std::abort();
    return 0;
}
