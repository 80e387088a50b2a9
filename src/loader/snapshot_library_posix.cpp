#include "loader/snapshot_library.h"

namespace LoaderActivator {

// No snapshot library exists outside Windows: callers bring their own.
SnapshotLibrary* SystemSnapshotLibrary() { return nullptr; }

}  // namespace LoaderActivator
