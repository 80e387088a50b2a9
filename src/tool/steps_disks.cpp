// Steps 1 and 2: the boot-time recovery launcher and the hidden backup
// partition, the only steps that reach the disk engine.
#include "tool/steps_disks.h"

#include <windows.h>

#include <memory>

#include "da_api/da_api.h"
#include "da_api/operation/da_boot_restore.h"
#include "delay_load/raw_disk_loader.h"
#include "file/file_object.h"
#include "loader/btwk_manager.h"
#include "operations/place_browser.h"
#include "processor/log.h"
#include "tool/console.h"
#include "tool/steps.h"
#include "winsys/registry_helpers.h"

namespace Tool {

namespace {

// The engine's open flags of the deletion: the local computer's disks,
// volumes locked through the library.
constexpr uint32_t kDiskStepOpenFlags = 0x881;

// Codes of the command interface this step issues.
constexpr int32_t kCommandDeletePartition = 16;
constexpr int32_t kCommandLockVolume = 164;
constexpr int32_t kCommandRecording = 190;
constexpr int32_t kQueryErrorWord = 163;

// The end of a directory listing, which an iterator records after its last
// entry.
constexpr uint32_t kEndOfEntries = 0x40002;

// A damaged volume may list without end: no FAT root holds more entries.
constexpr int kMaxRootEntries = 65536;

const char16_t kSkippedNoKvt[] = u"Skipped. (KVT was not created on this machine)";
const char16_t kSkippedData[] = u"Skipped. (KVT contains data)";
const char16_t kFailed[] = u"Failed.";
const char16_t kSuccess[] = u"Success.";

const wchar_t* const kShellExtensionKeys[] = {
    L"CLSID\\{7FD02A56-EC7F-40A5-B5EC-EBF05C35EFDD}\\DefaultIcon",
    L"CLSID\\{7FD02A56-EC7F-40A5-B5EC-EBF05C35EFDD}\\InprocServer32",
    L"CLSID\\{7FD02A56-EC7F-40A5-B5EC-EBF05C35EFDD}\\ShellFolder",
    L"CLSID\\{7FD02A56-EC7F-40A5-B5EC-EBF05C35EFDD}",
};
const wchar_t kShellNamespaceKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MyComputer\\NameSpace\\"
    L"{7FD02A56-EC7F-40A5-B5EC-EBF05C35EFDD}";

}  // namespace

// ---- guards -----------------------------------------------------------------------

EngineScope::EngineScope() : loaded_(Windows::LoadSnapshotLibrary(0) == 0) {
    if (!loaded_) return;
    DaApi::DaApiRegisterResizers();
    DaApi::DaApiInit(kDiskStepOpenFlags, 0);
}

EngineScope::~EngineScope() {
    if (!loaded_) return;
    DaApi::DaApiClose();
    const DWORD unloaded = Windows::UnloadSnapshotLibrary();
    (void)unloaded;   // nothing is left to do about a library that stays
}

ResultLine::~ResultLine() {
    if (text_) wout << std::u16string(text_) << endl;
}

// ---- the hidden partition's root ----------------------------------------------------

bool IsKvtOwnEntry(const char16_t* name) {
    if (!name) return false;
    const std::u16string entry(name);
    return entry == u"7E2F0537_E793_4461_B7B6_73A47574E9C1" || entry == u".meta";
}

bool IsKvtEmpty(i_dir* root, ResultLine& line) {
    line.Set(kFailed);
    if (!root) return false;
    std::unique_ptr<i_dir> self(root->open_self());
    if (!self || self->failed()) return false;
    std::unique_ptr<i_dir::iterator> entries(self->iterate_all());
    // A listing that cannot be made or that breaks off is no proof of an
    // empty root: the partition may hold data, so nothing is deleted.
    if (!entries) return false;
    int seen = 0;
    for (; entries->ok(); entries->next()) {
        if (++seen > kMaxRootEntries) return false;
        const char16_t* name = entries->name();
        if (!name) continue;
        if (!IsKvtOwnEntry(name)) {
            line.Set(kSkippedData);
            return false;
        }
    }
    if (entries->last_error().Code() != kEndOfEntries) return false;
    line.Set(nullptr);
    return true;
}

// ---- step 1 -------------------------------------------------------------------------

void DeactivateBtwkStep() {
    std::shared_ptr<BtwkManagement::BtwkManager> manager = BtwkManagement::CreateBtwkManager();
    if (!manager) return;
    wout << L"Deactivating Corvane Bootwick...";
    wout.Flush();
    const Common::Error error = manager->Deactivate();
    if (!error.IsEmpty())
        wout << L"Skipped. (BTWK was not created on this machine)" << endl;
    else
        wout << L"Success." << endl;
}

// ---- step 2 -------------------------------------------------------------------------

void RemoveKvtShellExtension() {
    ForBothViews([](uint32_t view) {
        for (const wchar_t* key : kShellExtensionKeys)
            DeleteRegistryKeyInView(HKEY_CLASSES_ROOT, key, view);
        DeleteRegistryKeyInView(HKEY_LOCAL_MACHINE, kShellNamespaceKey, view);
    });
}

bool RemoveKvtStep(const CleanupContext& context) {
    if (!context.removeHiddenPartition) return false;
    try {
        wout << L"Disabling KVT Shell Extension...";
        wout.Flush();
        RemoveKvtShellExtension();
        wout << L"Ok" << endl;

        EngineScope engine;
        if (!engine.Loaded()) return false;
        wout << "KVT deletion...";
        wout.Flush();
        ResultLine line(kSkippedNoKvt);
        Processor::AutoRef<DaProcessor::BackupPlace> place = DaProcessor::FindKvtPlace(0);
        if (!place.Get()) return false;
        if (!IsKvtEmpty(place->GetRootDir(), line)) return false;
        // From here an error that ends the step leaves the partition's fate
        // open: the line says so instead of staying without an outcome.
        line.Set(kFailed);

        DaApi::DaApiCommand64(kCommandRecording, 0);
        place->SelectPlacePartition();
        DaApi::DaApiCommand64(kCommandLockVolume, 1);
        DaApi::DaApiCommand64(kCommandDeletePartition, 0);
        DaApi::DaApiCommand64(kCommandRecording, 1);
        // Neither a failed boot fix-up nor a table write that did not land
        // may pass for a deleted partition.
        const Common::Error restored = DaApi::run_da_api_boot_restore();
        if (!restored.IsEmpty()) {
            Processor::Log(1, restored);
            line.Set(kFailed);
            return false;
        }
        if (DaApi::DaApiQuery(kQueryErrorWord) != 0) {
            line.Set(kFailed);
            return false;
        }
        line.Set(kSuccess);
        return true;
    } catch (const Common::Error& error) {
        Processor::Log(1, error);
        return false;
    }
}

}  // namespace Tool
