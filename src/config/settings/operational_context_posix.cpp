#include "config/settings/operational_context.h"

#include "common/error.h"
#include "common/shared_library.h"

#define WZT_SOURCE_ID 0x4B1E0C03

namespace Core {

namespace {

// Native builds have no operational-context library.
GetOperationalContextFunction NoLibrary() { throw Common::MakeLibraryLoadError(WZT_SITE(1), u"trellan.dll"); }

}  // namespace

OperationalContextLoader DefaultOperationalContextLoader() { return &NoLibrary; }

}  // namespace Core
