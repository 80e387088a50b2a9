// Process-wide objects built before the entry function, in this order; each
// is destroyed at process exit in reverse order.
#include <windows.h>
#include <stdlib.h>

#include "common/error.h"
#include "common/message_catalog.h"
#include "tool/wow64.h"

namespace {

void IgnoreInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) {}

// A runtime routine given an invalid argument returns its error value
// instead of ending the process.
struct InvalidParameterGuard {
    _invalid_parameter_handler installed = nullptr;
    InvalidParameterGuard() {
        if (_get_invalid_parameter_handler() == nullptr) {
            _set_invalid_parameter_handler(IgnoreInvalidParameter);
            installed = IgnoreInvalidParameter;
        }
    }
    ~InvalidParameterGuard() {
        if (installed && _get_invalid_parameter_handler() == installed)
            _set_invalid_parameter_handler(nullptr);
    }
};

InvalidParameterGuard g_InvalidParameterGuard;

const Common::Error g_EmptyError;

// Ends the process at once when the catalog cannot be read.
Common::MessageCatalog g_MessageCatalog{Common::MessageCatalog::LoadAtStartup{}};

struct Wow64ViewInit {
    Wow64ViewInit() { Tool::InitWow64View(); }
} g_Wow64ViewInit;

}  // namespace
