/*
 * Keeps the boot disk's sector 0 recoverable while the loader takes it over. CaptureMbr gathers
 * the copies worth keeping in a SavedMbrState, and SavedMbrFiles turns them into files for the
 * loader area. ActivateLoaderMbr then rewrites the sector and leaves the old one in the same
 * state, for RestoreSavedMbr to write back or DiscardSavedMbr to forget. The capture has to come
 * before the switch, because afterwards sector 0 no longer holds the record to save.
 */
#include "loader/saved_mbr.h"

#include <cstring>
#include <memory>

#include "loader/activator_errors.h"
#include "loader/loader_deactivation.h"
#include "loader/loader_dir.h"
#include "loader/loader_location.h"
#include "loader/loader_mbr.h"
#include "loader/loader_probes.h"

#define WZT_SOURCE_ID 0x00B13203

namespace LoaderActivator {

namespace {

constexpr uint32_t kKindWriteBack = uint32_t(RecordKind::kMbrToWriteBack);
constexpr uint32_t kKindPlain = uint32_t(RecordKind::kPlainFile);
constexpr uint32_t kSavedCopyLimit = 64 * 1024;

}  // namespace

SavedMbrState CaptureMbr(LoaderMachine& machine, uint32_t options) {
    std::shared_ptr<Fdisk::SimpleDisk> disk = GetBootBiosDisk(machine);
    SavedMbrState state;
    state.original = ReadLoaderMbr(*disk);
    // The copy fills at least one whole sector: with 4096-byte sectors it is 4096 bytes long, and
    // what the resize adds is zero.
    state.original.resize(std::max<size_t>(disk->GetSectorSize(), kMbrSize));
    if (!IsLoaderInstalled(machine)) return state;

    std::unique_ptr<LoaderDir> dir(CreateLoaderDir(machine));
    if (!(options & kOptionNoPreviousMbr)) {
        std::vector<uint8_t> previous;
        if (ReadLoaderFileByName(*dir, u"prev_mbr.dat", previous, kSavedCopyLimit).Code() == 0) {
            state.previous = std::move(previous);
        } else {
            // The loader's MBR is the one to come back to after this
            // activation; there is no original besides it.
            state.previous = std::move(state.original);
            state.original.clear();
        }
    }
    std::vector<uint8_t> original;
    if (ReadLoaderFileByName(*dir, u"orig_mbr.dat", original, kSavedCopyLimit).Code() == 0) {
        state.original = std::move(original);
    } else {
        // The generic image covers only the first kMbrSize bytes; the rest of a larger sector
        // stays zero.
        state.original.assign(std::max<size_t>(disk->GetSectorSize(), kMbrSize), 0);
        std::memcpy(state.original.data(), GenericMbrImage(), kMbrSize);
    }
    return state;
}

// At most one file gets the write-back kind. Without an output file that is the previous MBR if
// there is one, else the original; with an output file both are plain.
std::vector<SavedMbrFile> SavedMbrFiles(const SavedMbrState& state, bool has_mbr_output) {
    std::vector<SavedMbrFile> files;
    if (!state.previous.empty())
        files.push_back({"prev_mbr.dat", has_mbr_output ? kKindPlain : kKindWriteBack, state.previous});
    if (!state.original.empty()) {
        const bool write_back = state.previous.empty() && !has_mbr_output;
        files.push_back({"orig_mbr.dat", write_back ? kKindWriteBack : kKindPlain, state.original});
    }
    return files;
}

void ActivateLoaderMbr(LoaderMachine& machine, uint32_t boot_sector, uint8_t target_bios_number,
                       SavedMbrState& state, o_file* mbr_output) {
    std::shared_ptr<Fdisk::SimpleDisk> disk = GetBootBiosDisk(machine);
    std::vector<uint8_t> sector = ReadLoaderMbr(*disk);
    // Already pointing at this boot sector: nothing to write or undo.
    if (LoaderMbrChecksum(sector) == 0 && LoaderMbrSector(sector) == boot_sector) return;
    if (!machine.DiskByBiosNumber(target_bios_number)) RaiseDiskNotFound(WZT_SITE(1), target_bios_number);
    // The record is built in a copy, so `sector` still holds the old contents for the rollback.
    std::vector<uint8_t> built = sector;
    try {
        BuildLoaderBootRecord(built, boot_sector, target_bios_number);
    } catch (const Common::Error& error) {
        RaiseActivateSector(WZT_SITE(2), error);
    }
    if (mbr_output) {
        uint32_t done = 0;
        mbr_output->write(built.data(), uint32_t(built.size()), &done);
        if (mbr_output->failed() || done != built.size()) RaiseFileError(WZT_SITE(3), *mbr_output);
        return;
    }
    // Kept before the write, so that the old sector can be put back even when the write fails part
    // way.
    state.rollback = sector;
    Common::Error error = disk->Write(0, built.data(), 1);
    if (error.Code() != 0) RaiseActivateSector(WZT_SITE(4), error);
    // The sector is written; a device that cannot flush has nothing to add.
    Common::DropError(disk->Io(Fdisk::kIoFlush, 0, nullptr, 0));
}

// The rollback copy stays in the state after the write, so a second call writes it again until
// DiscardSavedMbr drops it.
void RestoreSavedMbr(LoaderMachine& machine, SavedMbrState& state) {
    if (state.rollback.empty()) return;
    std::shared_ptr<Fdisk::SimpleDisk> disk = GetBootBiosDisk(machine);
    Common::Error error = disk->Write(0, state.rollback.data(), 1);
    if (error.Code() != 0) RaiseMbrWrite(WZT_SITE(5), error);
    // As after every sector 0 write: the flush's answer changes nothing.
    Common::DropError(disk->Io(Fdisk::kIoFlush, 0, nullptr, 0));
}

// Makes the switch final: a RestoreSavedMbr after this does nothing.
void DiscardSavedMbr(SavedMbrState& state) { state.rollback.clear(); }

}  // namespace LoaderActivator
