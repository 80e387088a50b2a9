/*
 * Loads the library on first use from the folder of the running program and looks up the export
 * again on each later call.
 */
#include <windows.h>

#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/shared_library.h"
#include "config/settings/operational_context.h"

#define WZT_SOURCE_ID 0x4B1E0C02

namespace Core {

namespace {

// The program's own folder, with a final backslash.
std::u16string ProgramFolder() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, &path[0], DWORD(path.size()));
    path.resize(length);
    const size_t slash = path.find_last_of(L"\\/");
    // The backslash is kept: in "C:\App\run.exe" the last one is at index 6, so the size becomes 7
    // and "C:\App\" remains.
    path.resize(slash == std::wstring::npos ? 0 : slash + 1);
    return std::u16string(path.begin(), path.end());
}

GetOperationalContextFunction LoadFromProgramFolder() {
    static std::mutex guard;
    static std::unique_ptr<Common::SharedLibrary> library;
    // Held across the check and the load, so concurrent first callers load once. If Load raises,
    // `library` stays null and the next call tries again.
    std::lock_guard<std::mutex> hold(guard);
    if (!library) library = Common::SharedLibrary::Load(ProgramFolder() + u"trellan.dll");   // raises
    void* symbol = library->GetSymbol("GetOperationalContext");
    if (!symbol) throw Common::MakeLibraryLoadError(WZT_SITE(1), u"trellan.dll");
    return reinterpret_cast<GetOperationalContextFunction>(symbol);
}

}  // namespace

OperationalContextLoader DefaultOperationalContextLoader() { return &LoadFromProgramFolder; }

}  // namespace Core
