// The system's snapshot library for unmovable files.
#pragma once

#include "loader/unmovable_file.h"

namespace LoaderActivator {

// The maker's library (delay-loaded "frzcore.dll") on Windows; null where
// there is none.
SnapshotLibrary* SystemSnapshotLibrary();

}  // namespace LoaderActivator
