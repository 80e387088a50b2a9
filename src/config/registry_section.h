// Registry settings sections: named keys under HKEY_LOCAL_MACHINE (scope 0)
// or HKEY_CURRENT_USER (scope 1) read and written as small stores of text
// and number settings.  Every access runs as the process's own account: a
// thread that impersonates a client has the impersonation suspended for the
// access and resumed afterwards.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace Utils {

class RegistrySection {
public:
    virtual ~RegistrySection() = default;
    virtual bool HasValue(const std::u16string& name) = 0;
    virtual std::u16string GetString(const std::u16string& name) = 0;
    virtual uint32_t GetDword(const std::u16string& name) = 0;
    virtual bool SetString(const std::u16string& name, const std::u16string& text) = 0;
    virtual bool SetDword(const std::u16string& name, uint32_t number) = 0;
    // Raises Common::Error code 1 when the key cannot be created.
    virtual std::shared_ptr<RegistrySection> CreateSection(const std::u16string& name) = 0;
    // Raises Common::Error code 2 when the key tree cannot be deleted.
    virtual void DeleteSection(const std::u16string& name) = 0;
    virtual std::list<std::u16string> GetValueNames() = 0;
};

enum SectionScope : uint32_t { kLocalMachineScope = 0, kCurrentUserScope = 1 };

// The section at `path`, created when missing (code 1 when it cannot be).
std::shared_ptr<RegistrySection> OpenRegistrySection(const std::u16string& path, uint32_t scope);
// The branding string "registry_storage_key"; raises 0x7F0001 without it.
std::u16string GetStorageKeyPath();
// The storage section (scope 0); its path is read once per process.
std::shared_ptr<RegistrySection> GetStorageSection();

}  // namespace Utils

namespace RegistrySection {

// The text value `name` of the storage section into `out`; false, with
// `out` untouched, when the section has no such value.
bool QueryDefaultInstance(const std::u16string& name, std::u16string& out);

}  // namespace RegistrySection
