// The resource-open hook: how the libraries below src/config (the message
// catalog loader first) open a resource of the program by name without
// knowing where resources live.  src/config installs its opener at start-up
// (InstallResourceOpener); tests may point the hook elsewhere.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace Common {

// An open resource that reads exactly the number of bytes asked for.
class ResourceReader {
public:
    virtual ~ResourceReader() = default;
    // False on a short read or a failure; last_error() then tells which (a
    // short read records 0x40002 "End of file has been encountered.").
    virtual bool read(void* buffer, uint32_t length) = 0;
    virtual const Error& last_error() const = 0;
    // The size of the whole resource; UINT64_MAX when it cannot be told.
    virtual uint64_t size() = 0;
};

// Opens the resource `name`; null when there is none.  The caller owns the
// reader.
using ResourceOpenHook = ResourceReader* (*)(const char* name);

// Null until an opener is installed; OpenResource then finds nothing.
extern ResourceOpenHook g_ResourceOpenHook;

// The resource `name` through the installed hook; null when no hook is
// installed or the resource does not exist.
inline ResourceReader* OpenResource(const char* name) {
    return g_ResourceOpenHook ? g_ResourceOpenHook(name) : nullptr;
}

}  // namespace Common
