// The commit with the boot-record restore as its watcher: the only way in
// which clients commit the pending commands.
#pragma once

#include "common/error.h"

namespace DaApi {

// Commits the pending commands; the error word tells how the replay went,
// the result is a failure of the boot fix-up (which ends the commit).
Common::Error run_da_api_boot_restore();

}  // namespace DaApi
