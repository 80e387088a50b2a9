/*
 * Resolves an object path into the selected computer, disk and partition, and turns the current
 * selection back into a path. Levels are parsed relative to the computer that was current when the
 * command began, and what is found goes into the shared operation context. Its error word also
 * takes the outcome, where a missing level outranks leftover text or an uncertain match.
 * Alongside, numeric commands are collected for replay.
 */
#include "da_api/commands/path_commands.h"

#include <string_view>

#include "da_api/seams/archive_probes.h"
#include "da_api/state/da_state.h"
#include "da_api/commands/object_paths.h"
#include "da_api/commands/path_text.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"

namespace DaApi {
namespace {

// The path a client passed by address; bounded, so a text without
// terminator cannot make the parser read on.
std::u16string_view PathArgument(uint64_t argument) {
    // Address 0 becomes a null pointer, for which BoundedLength returns 0, so the parsers get an
    // empty path.
    const auto* text = reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(argument));
    return std::u16string_view(text, BoundedLength(text, kMaxObjectPathUnits));
}


// The step through uint32_t stops sign extension: -1 is recorded as 4294967295, not with all 64
// bits set.
uint64_t ArchivePointArgument(int32_t archivePoint) { return uint64_t(uint32_t(archivePoint)); }

// A path that went on past what was resolved, or a match that another
// object shared, is reported although the object found stays selected.
void CheckPathRest(bool more, bool uncertain) {
    DaOperationContext& context = Context();
    // An error set by a level selection is kept: a missing disk stays kDaNoDisk even when text was
    // left over.
    if (context.error != kDaOk) return;
    if (more && uncertain)
        context.error = kDaPathLeftoverUncertain;
    else if (more)
        context.error = kDaPathLeftover;
    else if (uncertain)
        context.error = kDaPathUncertain;
}

// Resolves the computer level of `path`; false (error 19) when none.
bool SelectComputerLevel(Engine::Computer* base, std::u16string_view path, bool* more) {
    DaOperationContext& context = Context();
    // The parser works on a local copy, so the context keeps its archive point when no computer is
    // found or the one found is no archive computer.
    int32_t archivePoint = context.archivePoint;
    Engine::Computer* computer = ParseComputerPath(base, path, &archivePoint, more);
    if (!computer) {
        context.error = kDaNoComputer;
        return false;
    }
    context.SetComputer(computer);
    if (is_archive_computer(computer)) context.archivePoint = archivePoint;
    return true;
}

Engine::Disk* SelectDiskLevel(Engine::Computer* base, std::u16string_view path, bool* more, bool* uncertain) {
    DaOperationContext& context = Context();
    Engine::Disk* disk = ParseDiskPath(base, path, more, uncertain);
    if (!disk) {
        context.error = kDaNoDisk;
        return nullptr;
    }
    context.SetDisk(disk);
    return disk;
}

Engine::Holder* SelectPartitionLevel(Engine::Computer* base, std::u16string_view path, bool* more,
                                     bool* uncertain) {
    DaOperationContext& context = Context();
    Engine::Holder* holder = ParsePartitionPath(base, path, more, uncertain);
    if (!holder) {
        context.error = kDaNoPartition;
        return nullptr;
    }
    context.SetPartition(holder);
    return holder;
}

void RecordComputerSelection(Engine::Computer* before, std::vector<RecordedForm>* recordAs) {
    DaOperationContext& context = Context();
    Engine::Computer* selected = context.CurrentComputer();
    // A path that failed with a computer current also ends here and records the unchanged archive
    // point. With no computer before or after, the null test lets computer 0 be recorded instead.
    if (selected && selected == before) {
        recordAs->push_back({kCmdArchivePoint, ArchivePointArgument(context.archivePoint)});
        return;
    }
    // Another computer became current: a replay must select it by number
    // first, or its archive point would be set on the wrong computer.
    recordAs->push_back({kCmdComputer, uint64_t(uint32_t(selected ? selected->number : 0))});
    if (is_archive_computer(selected))
        recordAs->push_back({kCmdArchivePoint, ArchivePointArgument(context.archivePoint)});
}

}  // namespace

void RunPathSelection(int32_t code, uint64_t argument, std::vector<RecordedForm>* recordAs) {
    DaOperationContext& context = Context();
    const std::u16string_view path = PathArgument(argument);
    // Taken before anything is selected: case 189 clears the computer yet still needs it as the
    // base for parsing.
    Engine::Computer* before = context.CurrentComputer();
    bool more = false;
    bool uncertain = false;
    std::vector<RecordedForm> ignored;
    if (!recordAs) recordAs = &ignored;

    switch (code) {
    case kCmdPathComputer:
        SelectComputerLevel(before, path, &more);
        RecordComputerSelection(before, recordAs);
        break;
    case kCmdPathDisk: {
        // A failed selection is recorded too: as a selection of no disk.
        Engine::Disk* disk = SelectDiskLevel(before, path, &more, &uncertain);
        recordAs->push_back({kCmdDisk, uint64_t(uint32_t(disk ? disk->GetNumber() : 0))});
        break;
    }
    case kCmdPathPartition: {
        Engine::Holder* holder = SelectPartitionLevel(before, path, &more, &uncertain);
        recordAs->push_back({kCmdPartitionId, uint64_t(holder ? holder->GetId() : 0)});
        break;
    }
    case kCmdPathAny:
        // Dropping the old selection first keeps a path that fails part way from leaving an
        // earlier disk or partition selected. `more` decides how deep to go: for \local\hd_num(2)
        // it is set after the computer and clear after the disk, so no partition is looked for.
        context.SetComputer(nullptr);
        context.currentDisk = 0;
        context.currentPartition = nullptr;
        if (SelectComputerLevel(before, path, &more) && more && SelectDiskLevel(before, path, &more, &uncertain) &&
            more)
            SelectPartitionLevel(before, path, &more, &uncertain);
        break;
    default:
        context.error = kDaUnknownCode;
        return;
    }
    CheckPathRest(more, uncertain);
}

std::optional<std::u16string> QuerySelectionPath(int32_t code) {
    const DaOperationContext& context = Context();
    Engine::Holder* holder = context.CurrentHolder();
    Engine::Disk* disk = context.CurrentDisk();
    switch (code) {
    case kCmdPathComputer:
        return BuildComputerPath(context.CurrentComputer(), context.archivePoint);
    case kCmdPathDisk:
        return BuildDiskPath(disk);
    case kCmdPathPartition:
        return BuildPartitionPath(holder);
    case kCmdPathAny:
        // The choice goes by what is selected, not by what can be named: a partition without a
        // path gives nothing rather than its disk's path.
        if (holder) return BuildPartitionPath(holder);
        if (disk) return BuildDiskPath(disk);
        return BuildComputerPath(context.CurrentComputer(), context.archivePoint);
    default:
        return std::nullopt;
    }
}

}  // namespace DaApi
