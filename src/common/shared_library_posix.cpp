// dlopen(3) under Common::SharedLibrary for native builds.
#include "common/shared_library.h"

#include <dlfcn.h>
#include <link.h>

#include "common/error.h"
#include "common/text.h"

#define WZT_SOURCE_ID 0x00C01113

namespace Common {

namespace {

class SharedLibraryPosix : public SharedLibrary {
public:
    SharedLibraryPosix(void* handle, std::u16string path) : handle_(handle), path_(std::move(path)) {}
    ~SharedLibraryPosix() override { dlclose(handle_); }

    void* GetSymbol(const char* name) override { return dlsym(handle_, name); }
    std::u16string GetPath() const override { return path_; }

private:
    void* handle_;
    std::u16string path_;
};

}  // namespace

std::unique_ptr<SharedLibrary> SharedLibrary::Load(const std::u16string& path) {
    // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL
    // keeps the library's symbols from resolving references in libraries loaded later.
    void* handle = dlopen(Utf16ToUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        Error e = MakeLibraryLoadError(WZT_SITE(1), path.c_str());
        // dlopen gives no error number; the message is the cause.
        const char* why = dlerror();
        // The message can be null, so a fixed text stands by for the cause.
        e.AddCause(Error(WZT_SITE(2), kErrorSystem, why ? why : "dlopen failed"));
        throw e;
    }
    // The loader's own name for the library replaces the requested path when it is available and
    // not empty; otherwise GetPath returns what the caller passed in.
    std::u16string full = path;
    struct link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name)
        full = Utf8ToUtf16(map->l_name);
    return std::unique_ptr<SharedLibrary>(new SharedLibraryPosix(handle, std::move(full)));
}

}  // namespace Common
