// A loaded dynamic library: symbol look-up, its full path, unloading on
// destruction.
#pragma once

#include <memory>
#include <string>

namespace Common {

class Error;

class SharedLibrary {
public:
    // The symbol's address, null when the library has none of that name.
    virtual void* GetSymbol(const char* name) = 0;
    // The full path under which the system found the library.
    virtual std::u16string GetPath() const = 0;
    virtual ~SharedLibrary();

    // Loads the library (on Windows its own folder is searched for its
    // dependencies).  Throws Common::Error code 1 with the catalog text
    // "Cannot load the dynamic library.", the parameter "token" holding
    // `path`, and the system's error as cause.
    static std::unique_ptr<SharedLibrary> Load(const std::u16string& path);
};

// The load-failure error (code 1, text 400, parameter "token") without its
// cause.
Error MakeLibraryLoadError(uint32_t site1, uint32_t site2, const char16_t* path);

}  // namespace Common
