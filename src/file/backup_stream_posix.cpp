#include "file/backup_stream.h"

// Off Windows no system call precedes a transfer error.
uint32_t current_system_error() { return 0; }
