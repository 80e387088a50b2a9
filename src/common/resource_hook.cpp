/*
 * Holds the opener pointer behind OpenResource; its constant initialisation cannot overwrite an
 * opener installed during dynamic start-up.
 */
#include "common/resource_hook.h"

namespace Common {

ResourceOpenHook g_ResourceOpenHook = nullptr;

}  // namespace Common
