/*
 * Gives the subscriber's destructor, which the last release() runs, one home.
 */
#include "file/change_watcher.h"

change_subscriber::~change_subscriber() = default;
