/*
 * Puts the saved boot code back on the machine's boot disk and reports the outcome as a
 * Common::Error value. Deactivate drives the sequence: open the loader directory, find the saved
 * MBR file, read it whole into memory, then hand the bytes to RestoreMbrCode. That last step is
 * reached only after a complete read, so a failed lookup or read ends the work before it.
 */
#include "loader/loader_deactivation.h"

#include <new>

#include "common/log_text.h"
#include "config/archive/file_streams.h"
#include "loader/file_errors.h"
#include "loader/loader_location.h"
#include "loader/mbr_restore.h"

#define WZT_SOURCE_ID 0x00B13102

namespace LoaderActivator {

namespace {

constexpr uint32_t kDeactivationLogCode = 0x5F;
// A saved MBR is one sector; nothing larger is read into memory.
constexpr uint32_t kSavedMbrLimit = 64 * 1024;

void LogDeactivation(const char* text) { Common::LogTextA(Common::kLogDebug, kDeactivationLogCode, 0, text); }

}  // namespace

Common::Error ReadWholeFile(i_dir& dir, i_dir::iterator* entry, std::vector<uint8_t>& out, uint32_t max_size) {
    out.clear();
    if (!entry) return dir.take_error();
    std::unique_ptr<i_file> file(dir.open_file(entry, false));
    if (!file) return dir.take_error();
    const uint64_t size = entry->size();
    if (size > max_size) return LinuxEx::FileError(WZT_SITE(1), Common::kErrorCorrupted);
    out.resize(size_t(size));
    // The cast cannot lose bits, because size is at most the 32-bit max_size. The result is
    // dropped because the file object's own failure state, checked next, decides the outcome.
    if (size != 0) (void)cfg::read_exact(*file, out.data(), uint32_t(size));
    if (file->failed()) {
        out.clear();
        return file->take_error();
    }
    return Common::Error();
}

Common::Error ReadLoaderFileByName(i_dir& dir, const char16_t* name, std::vector<uint8_t>& out, uint32_t max_size) {
    std::unique_ptr<i_dir::iterator> entry(dir.iterate_name(name));
    return ReadWholeFile(dir, entry.get(), out, max_size);
}

LoaderDeactivater::~LoaderDeactivater() = default;

std::unique_ptr<LoaderDir> LoaderDeactivaterViaMachine::OpenLoaderDirectory() {
    return std::unique_ptr<LoaderDir>(CreateLoaderDir(machine_));
}

// An error thrown while the disk is being found or written is turned into a return value, so both
// ways of failing look the same to Deactivate.
Common::Error LoaderDeactivaterViaMachine::RestoreMbrCode(const std::vector<uint8_t>& saved) {
    try {
        std::shared_ptr<Fdisk::SimpleDisk> disk = GetBootBiosDisk(machine_);
        return WriteMbrCode(*disk, saved);
    } catch (const Common::Error& error) {
        return error;
    }
}

Common::Error Deactivate(LoaderDeactivater& deactivater) {
    LogDeactivation("LoaderActivator::Deactivate begin");
    Common::Error result;
    try {
        std::unique_ptr<LoaderDir> dir = deactivater.OpenLoaderDirectory();
        if (!dir) {
            LogDeactivation("Corvane loader is not activated");
            result = LinuxEx::FileError(WZT_SITE(2), Common::kErrorNotFound);
        } else {
            std::unique_ptr<i_dir::iterator> saved_entry(dir->FindSavedMbrFile());
            std::vector<uint8_t> saved;
            Common::Error error = ReadWholeFile(*dir, saved_entry.get(), saved, kSavedMbrLimit);
            // Throwing a returned error sends it to the handler below, so returned and thrown
            // errors are logged and stored in result by the same code.
            if (error.Code() != 0) throw error;
            error = deactivater.RestoreMbrCode(saved);
            if (error.Code() != 0) throw error;
        }
    } catch (const Common::Error& error) {
        Common::LogError(Common::kLogDebug, error);
        result = error;
    } catch (const std::bad_alloc&) {
        result = LinuxEx::FileError(WZT_SITE(3), Common::kErrorNoMemory);
        Common::LogError(Common::kLogDebug, result);
    }
    LogDeactivation(result.Code() == 0 ? "LoaderActivator::Deactivate end success" : "LoaderActivator::Deactivate end with error");
    return result;
}

Common::Error DeactivateLoaderOnMachine(LoaderMachine& machine) {
    LoaderDeactivaterViaMachine deactivater(machine);
    return Deactivate(deactivater);
}

}  // namespace LoaderActivator
