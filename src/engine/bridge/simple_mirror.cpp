// Decides from a holder's own partition record whether it is a mirror with single-member groups.
// Each test that does not fit returns an empty error with the flag still false, so only a null
// holder is reported as an error.
#define WZT_SOURCE_ID 0x00E01241
#include "engine/bridge/simple_mirror.h"

#include "engine/engine_error.h"
#include "engine/holder.h"
#include "engine/partition_record.h"

namespace Fdisk {
namespace Old {

namespace {
constexpr uint32_t kVolumeTypeMirror = 5;
}

Common::Error IsSimpleMirror(const Engine::Holder* holder, bool& simpleMirror) {
    simpleMirror = false;
    if (!holder) return Engine::EngineError(WZT_SITE(1), Engine::kErrLocationLdmType);
    Engine::PartitionRecordWithGroups record;
    if (!holder->GetPartitionRecord(record)) return Common::Error();
    const Engine::HolderPartitionRecord& fields = record.record;
    if (!(uint32_t(fields.kindFlags) & Engine::kRecordDynamicVolume)) return Common::Error();
    if (uint32_t(fields.volumeType) != kVolumeTypeMirror) return Common::Error();
    // Groups of 1 and 1 members pass; 1 and 2 stop here.
    for (const Engine::VolumeGroup& group : record.groups)
        if (group.members.size() != 1) return Common::Error();
    simpleMirror = true;
    return Common::Error();
}

}  // namespace Old
}  // namespace Fdisk
