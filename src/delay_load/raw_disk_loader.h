// Explicit loading of the raw-disk library.
//
// The disk engine runs only while the maker's raw-disk library is loaded:
// LoadSnapshotLibrary binds all of its delay imports at once, so that a
// missing library or function shows before the engine starts, and
// UnloadSnapshotLibrary lets it go again.  The loader can also copy the
// library's files from the resource archive into a temporary folder and load
// that copy.  While a loader object exists its delay-load hooks run in front
// of the controller's (delay_load/delay_load_controller.h) and pass on to them.
#pragma once

#ifdef _WIN32

#include "windows/delay_import/delay_hooks.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Windows {

// Load flags.
enum : uint32_t {
    kLoadCopyOnFailure = 1,   // a failed load is retried from a temporary copy
    kLoadCopyFirst = 2,       // copy first and load only the copy; no retry
    kLoadFromTempFolder = 4,  // the temporary folder becomes the current directory before the retry
};

// Thrown by the loader's hooks when no earlier hook is there to answer;
// caught only by DelayLoadedLibrary::LoadImports.
struct delay_load_failed {};

// One delay-imported library with the companion files that travel with it.
// Every operation answers a Windows-style code, 0 for success.
class DelayLoadedLibrary {
public:
    // The first name is the import name; its spelling is taken from the
    // program's delay-import descriptors when one matches without regard to
    // case, since the helper looks libraries up by their exact spelling.
    explicit DelayLoadedLibrary(std::vector<std::u16string> names);
    ~DelayLoadedLibrary();
    DelayLoadedLibrary(const DelayLoadedLibrary&) = delete;
    DelayLoadedLibrary& operator=(const DelayLoadedLibrary&) = delete;

    DWORD Load(uint32_t flags);
    DWORD LoadImports();
    DWORD Unload();
    DWORD CopyToTemp();
    DWORD UnloadAndClean();

    const std::vector<std::u16string>& Names() const { return names_; }

private:
    std::vector<std::u16string> names_;
};

// 0 when the library is loaded, otherwise a Windows error code or the
// helper's result.  A call while a loader object exists returns 0 at once.
DWORD LoadSnapshotLibrary(uint32_t flags);
// 0, or the error of unloading and cleaning up; 0 when nothing is loaded.
DWORD UnloadSnapshotLibrary();

// The loader's hooks.
FARPROC WINAPI LoaderNotifyHook(unsigned code, PDelayLoadInfo info);
FARPROC WINAPI LoaderFailureHook(unsigned code, PDelayLoadInfo info);

// The temporary folder of the copies ("" until one is needed; ends with '\').
const std::u16string& LoaderTempFolder();
// Makes the temporary folder: the temporary path, "dl", the tick count in
// upper-case hexadecimal and '\'.  0 or the failure's code.
DWORD CreateLoaderTempFolder();
// The current loader object, null when none.
DelayLoadedLibrary* CurrentSnapshotLibrary();

}  // namespace Windows

#endif  // _WIN32
