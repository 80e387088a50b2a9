// COM for the calling thread, and the targets of the shortcut files of one
// folder.
#pragma once

#include <list>
#include <string>
#include <utility>

namespace Tool {

// Initialises COM for the thread; uninitialises it on exit only when this
// scope initialised it.  Raises Common::Error when COM cannot be initialised.
class ComScope {
public:
    ComScope();
    ~ComScope();
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    bool uninitialize_ = false;
};

// (shortcut file name, target path)
using ShortcutList = std::list<std::pair<std::wstring, std::wstring>>;

// Appends every "*.lnk" of `folder` whose target can be read; false when
// the link object cannot be made or the folder holds no shortcut file.
bool ScanShortcuts(const std::wstring& folder, ShortcutList& list);

}  // namespace Tool
