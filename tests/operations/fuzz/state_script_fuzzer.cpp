// libFuzzer target: the state script reader over the recording fake of the
// engine side.  Scripts come from outside; the reader must never read past
// the text or a token, nor allocate from a count the token cannot hold.
#include <cstddef>
#include <cstdint>

#include "../recording_engine.h"
#include "operations/state_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    OperationsTest::RecordingEngine engine;
    // Some inputs pass through the state steps to the command section.
    engine.partitionMatch = size % 2 ? Operations::DaScriptMatch::kMatched : Operations::DaScriptMatch::kNoMatch;
    Common::Error error;
    const int result = Operations::ReadDaStateScript(reinterpret_cast<const char*>(data), size, engine, error);
    if (result < 0 || result > 11) {
        __builtin_trap();
    }
    return 0;
}
