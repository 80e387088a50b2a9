// Where the program's delay-imported libraries are loaded from.
//
// The maker's libraries are delay-imported: the delay-load helper loads one on
// the first call of one of its functions.  The controller hooks into that
// helper.  A library registered under its import name (the exact spelling,
// case counts) with a full path is loaded from that path; a failed load or a
// missing function raises Common::Error 0x140FA1..0x140FA3 from inside the
// call that needed it.
//
// A library registered as confined (the raw-disk library, which runs with the
// administrator's rights) is never looked for by Windows' search order, which
// would also try the program's folder and the current folder: it is loaded
// from its registered path, else from the system folder, else the load fails.
#pragma once

#ifdef _WIN32

#include "windows/delay_import/delay_hooks.h"

#include <map>
#include <string>

namespace Windows {

class DelayLoadController {
public:
    virtual ~DelayLoadController() = default;
    // Registers `name` with the path from the product's settings (the value
    // named like the library under the settings key); true when registered.
    virtual bool RegisterFromSettings(const std::u16string& name) = 0;
    // Records `path` for `name`, replacing an earlier one; `isNew` (optional)
    // says whether the name was unregistered before.
    virtual void Register(const std::u16string& name, const std::u16string& path, bool* isNew) = 0;
    // The registered path; null when the name is not registered.
    virtual const std::u16string* FindPath(const std::u16string& name) const = 0;
    // Unloads every registered library the helper has loaded, in name order.
    virtual void UnloadAll() = 0;
    // As Register, and the library is confined: no search by name.
    virtual void RegisterConfined(const std::u16string& name, const std::u16string& path) = 0;
    virtual bool IsConfined(const std::u16string& name) const = 0;
};

class DelayLoadControllerImpl : public DelayLoadController {
public:
    DelayLoadControllerImpl();
    ~DelayLoadControllerImpl() override;

    bool RegisterFromSettings(const std::u16string& name) override;
    void Register(const std::u16string& name, const std::u16string& path, bool* isNew) override;
    const std::u16string* FindPath(const std::u16string& name) const override;
    void UnloadAll() override;
    void RegisterConfined(const std::u16string& name, const std::u16string& path) override;
    bool IsConfined(const std::u16string& name) const override;

private:
    struct Entry {
        std::u16string path;
        bool confined = false;
    };
    std::map<std::u16string, Entry> libraries_;
};

// The process-wide controller; the first call builds it, which installs both
// hooks, and registers its destruction for process exit.
DelayLoadController& GetDelayLoadController();

// The helper's hooks as the controller answers them.
FARPROC WINAPI DelayLoadNotifyHook(unsigned code, PDelayLoadInfo info);
FARPROC WINAPI DelayLoadFailureHook(unsigned code, PDelayLoadInfo info);

// Registers every name of a comma-separated list, each with ".dll" appended,
// from the settings (start-up registration; results are not looked at).
void RegisterLibrariesFromSettings(const char16_t* list);

// The folder the product installs its raw-disk library into: the brand's
// folder under the common program files, then "FrzCore".  Empty when the
// system does not tell the common program files folder.
std::u16string ProductRawDiskFolder();

// Confines "frzcore.dll" to the product's folder (then the system folder).
void RegisterRawDiskLibrary();

// The library name of a helper record as UTF-16, each byte one unit; empty
// for a null record or name.
std::u16string DelayLoadLibraryName(const DelayLoadInfo* info);

}  // namespace Windows

#endif  // _WIN32
