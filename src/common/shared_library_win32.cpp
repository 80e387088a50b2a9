/*
 * Loads a Windows library and wraps its module handle in an object that looks up symbols and frees
 * the module on destruction. Load records the path the system reports, or throws with the system
 * error attached as cause.
 */
#include "common/shared_library.h"

#include <windows.h>

#include "common/error.h"

#define WZT_SOURCE_ID 0x00C01112

namespace Common {

namespace {

class SharedLibraryWin : public SharedLibrary {
public:
    SharedLibraryWin(HMODULE module, std::u16string path) : module_(module), path_(std::move(path)) {}
    ~SharedLibraryWin() override { FreeLibrary(module_); }

    void* GetSymbol(const char* name) override {
        return reinterpret_cast<void*>(GetProcAddress(module_, name));
    }
    std::u16string GetPath() const override { return path_; }

private:
    HMODULE module_;
    std::u16string path_;
};

}  // namespace

std::unique_ptr<SharedLibrary> SharedLibrary::Load(const std::u16string& path) {
    HMODULE module = LoadLibraryExW(reinterpret_cast<const wchar_t*>(path.c_str()), nullptr,
                                    LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        // Read at once, since building the error may make calls that replace the thread's last
        // error.
        const DWORD err = GetLastError();
        Error e = MakeLibraryLoadError(WZT_SITE(1), path.c_str());
        e.AddWin32Cause(int32_t(err));
        throw e;
    }
    wchar_t name[261];
    // The spare 261st element leaves room for the terminator at index 260. If the call fails, n is
    // 0 and the stored path is empty.
    DWORD n = GetModuleFileNameW(module, name, 260);
    if (n > 260) n = 260;
    name[n] = L'\0';
    // Until the object exists nothing owns the module, so a failed allocation must free it here.
    try {
        return std::unique_ptr<SharedLibrary>(
            new SharedLibraryWin(module, std::u16string(reinterpret_cast<const char16_t*>(name), n)));
    } catch (...) {
        FreeLibrary(module);
        throw;
    }
}

}  // namespace Common
