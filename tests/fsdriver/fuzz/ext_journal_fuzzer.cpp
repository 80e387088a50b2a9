// Fuzz target: the journal reader over a log made of the input bytes (1 KiB
// blocks, journal block k at volume block k + 1: block 0 of a volume never
// holds a journal).  The log is as long as its superblock says (up to 64 MiB),
// its blocks behind the input zero, so that inputs can stop after their last
// used block.  With WZT_FUZZ_REPLAY_EXPECTED set, an input whose log is
// refused stops the run: the seeds' check that each reaches the replay.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "resizer/ext/ext3_journal.h"

namespace {

constexpr size_t kBlock = 1024;

struct Input {
    const uint8_t* data;
    size_t size;
};

std::vector<uint8_t> ReadBlock(void* context, uint64_t block) {
    const auto* input = static_cast<const Input*>(context);
    std::vector<uint8_t> bytes(kBlock, 0);
    const uint64_t at = (block - 1) * kBlock;
    if (block > 0 && at < input->size) std::memcpy(bytes.data(), input->data + at, std::min(kBlock, size_t(input->size - at)));
    return bytes;
}

uint32_t LoadBe32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool expected = std::getenv("WZT_FUZZ_REPLAY_EXPECTED") != nullptr;
    Input input{data, size};
    if (size < 2 * kBlock) return 0;
    // The journal's length in blocks (its superblock's maxlen), at least the
    // input's.
    const size_t blocks = std::max<size_t>(size / kBlock, std::min<uint32_t>(LoadBe32(data + 16), 1u << 16));
    std::vector<uint64_t> map;
    for (size_t k = 0; k < blocks; ++k) map.push_back(k + 1);
    try {
        resizer::JournalLog log(kBlock, 1u << 20, map, ReadBlock, &input);
        (void)log.Replay();
    } catch (const Common::Error&) {
        // A damaged log is refused; crashes and hangs are what the fuzzer looks for.
        if (expected) std::abort();
    }
    return 0;
}
