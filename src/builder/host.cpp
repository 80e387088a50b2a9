/*
 * Supplies the default behaviour of a host and keeps the pointer that decides which host the
 * builder uses.
 */
#include "builder/host.h"

#include "common/shared_library.h"
#include "config/archive/branding.h"
#include "config/resource_stream.h"
#include "file/file_object.h"

namespace Builder {

namespace {
// Not owned: whoever sets a host has to keep it alive until SetHost is called again.
Host* g_host = nullptr;
}  // namespace

Host::~Host() = default;

std::unique_ptr<Common::SharedLibrary> Host::LoadLibrary(const std::u16string& path) {
    return Common::SharedLibrary::Load(path);
}

i_dir* Host::OpenTemporaryDirectory() {
    i_dir* current = CurrentDirectory();
    // Without a current directory there is nothing to ask, and the result is null.
    return current ? current->open_special_dir(149) : nullptr;
}

const char16_t* Host::BrandingString(const char* name) { return resource_string(name); }

i_file* Host::OpenArchiveMember(const std::u16string& name) { return OpenArchiveResource(name); }

Host& CurrentHost() { return g_host ? *g_host : PlatformHost(); }

void SetHost(Host* host) { g_host = host; }

}  // namespace Builder
