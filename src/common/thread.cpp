/*
 * Holds the out-of-line virtual destructor that both platforms' thread classes share.
 */
#include "common/thread.h"

namespace Common {

ThreadAccessor::~ThreadAccessor() = default;

}  // namespace Common
