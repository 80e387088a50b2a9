// The configuration layer's registry keys over the live registry.  Every
// operation opens what it needs through a RegistryLocation and reports
// through a Common::Error; a key holds no open handle (only a value
// iterator keeps one).
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <memory>
#include <string>

#include "windows/registry_location.h"
#include "config/registry/reg_key.h"

namespace Common {

class WinRegKey : public RegKey {
public:
    WinRegKey(HKEY root, const std::wstring* path, WinRegKey* parent, bool read_only, bool* opened = nullptr);

    Error GetName(std::u16string& name) override;
    std::unique_ptr<ValueIterator> GetValues() override;
    std::unique_ptr<KeyIterator> GetKeys() override;
    Error GetValue(const std::u16string& name, std::unique_ptr<RegValue>& value) override;
    Error FindValue(const std::u16string& name, std::unique_ptr<RegValue>& value) override;
    Error DeleteValue(const std::u16string& name) override;
    Error CreateKey(const std::u16string& name, std::unique_ptr<RegKey>& key, uint32_t reserved) override;
    Error OpenKey(const std::u16string& name, std::unique_ptr<RegKey>& key) override;
    Error DeleteKey(const std::u16string& name) override;
    Error ForceDeleteKey(const std::u16string& name, uint32_t view) override;

    HKEY Root() const { return root_; }
    const std::wstring& Path() const { return path_; }
    const RegistryLocation& Place() const { return *place_; }

private:
    std::wstring SubPath(const std::u16string& name) const;

    std::unique_ptr<RegistryLocation> place_;
    WinRegKey* parent_;
    HKEY root_;
    std::wstring path_;
    bool read_only_;
};

// A key below `root` (`path` may be null: the root itself); always succeeds.
Error OpenRegKey(std::unique_ptr<RegKey>& key, HKEY root, const std::u16string* path, bool read_only);

}  // namespace Common

#endif  // _WIN32
