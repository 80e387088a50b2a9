// The engine's registry model over the live registry.
//
// A key holds no open handle: every operation opens what it needs through a
// RegistryLocation and closes it again (only a value iterator keeps one).
// Without a view the 64-bit build sees the registry as the 32-bit program
// does.  Differences from the offline hive: REG_EXPAND_SZ is expanded on
// request, REG_DWORD data of another size reads as 0, texts are written
// without a terminating NUL, CreateKey always gives a key object and
// DeleteKey removes the whole tree.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <memory>
#include <string>

#include "windows/registry_location.h"
#include "config/registry/engine_reg_key.h"

namespace Fdisk {

// Removes `path` below `root` with all its sub-keys in the registry view
// `view`; a Win32 error code.  Replaceable (the cleanup tool installs the
// form that takes ownership of keys whose removal is refused).
using RegistryTreeDeleter = LONG (*)(HKEY root, const wchar_t* path, REGSAM view);
RegistryTreeDeleter SetRegistryTreeDeleter(RegistryTreeDeleter deleter);
// Removes the tree with the deleter installed.
LONG DeleteRegistryTreeInView(HKEY root, const wchar_t* path, REGSAM view);

class WinRegKey : public RegKey {
public:
    // `path` is appended to the parent's path and a "\" when a parent is
    // given; a writable key is created when missing.  `opened` tells whether
    // the key opened (or was created).
    WinRegKey(HKEY root, const std::wstring* path, WinRegKey* parent, bool read_only, bool* opened = nullptr);

    std::u16string GetName() override;
    std::unique_ptr<ValueIterator> GetValues() override;
    std::unique_ptr<KeyIterator> GetKeys() override;
    std::unique_ptr<RegValue> GetValue(const std::u16string& name) override;
    std::unique_ptr<RegValue> FindValue(const std::u16string& name) override;
    void DeleteValue(const std::u16string& name) override;
    std::unique_ptr<RegKey> CreateKey(const std::u16string& name, uint32_t unused) override;
    std::unique_ptr<RegKey> OpenKey(const std::u16string& name) override;
    void DeleteKey(const std::u16string& name) override;
    void ForceDeleteKey(const std::u16string& name, uint32_t view) override;

    HKEY Root() const { return root_; }
    const std::wstring& Path() const { return path_; }
    const Common::RegistryLocation& Place() const { return *place_; }

private:
    std::wstring SubPath(const std::u16string& name) const;

    std::unique_ptr<Common::RegistryLocation> place_;
    WinRegKey* parent_;
    HKEY root_;
    std::wstring path_;
    bool read_only_;
};

// A key below `root` (HKEY_LOCAL_MACHINE for the engine); always a key
// object, whether or not the registry key exists.
std::unique_ptr<RegKey> OpenRegKey(HKEY root, const std::u16string& path, bool read_only);

}  // namespace Fdisk

#endif  // _WIN32
