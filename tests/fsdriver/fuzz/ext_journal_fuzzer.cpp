// Fuzz target: the journal reader over a log made of the input bytes (1 KiB
// blocks, journal block k at volume block k).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "resizer/ext/ext3_journal.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t blocks;
};

std::vector<uint8_t> ReadBlock(void* context, uint64_t block) {
    const auto* input = static_cast<const Input*>(context);
    std::vector<uint8_t> bytes(1024, 0);
    if (block < input->blocks) std::memcpy(bytes.data(), input->data + block * 1024, 1024);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input{data, size / 1024};
    if (input.blocks < 2) return 0;
    std::vector<uint64_t> map;
    for (size_t k = 0; k < input.blocks; ++k) map.push_back(k);
    try {
        resizer::JournalLog log(1024, 1u << 20, map, ReadBlock, &input);
        (void)log.Replay();
    } catch (const Common::Error&) {
        // A damaged log is refused; crashes and hangs are what the fuzzer looks for.
    }
    return 0;
}
