// The error a native batch logs when its state script could not be read
// back: message 1105 with the script error and the engine error behind it.
#pragma once

#include "common/error.h"

namespace Operations {

// Code 0xA0001 with the formatted text; the engine error, when there is
// one, is attached as the cause.
Common::Error ScriptFailureError(int scriptError, const Common::Error& engineError);

}  // namespace Operations
