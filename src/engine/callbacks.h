// The engine's callbacks into its client: the I/O-error question asked for
// an unreadable or unwritable sector.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace Engine {

// (disk number, operation, absolute sector, owner id, error) -> answer:
// 1 fail, 5 retry, 3 skip this and every later bad sector, other: skip.
using IoErrorCallback = int (*)(uint32_t diskNumber, uint32_t operation, uint64_t sector, uint32_t ownerId,
                                const Common::Error& error);

// The default answers 1: the transfer fails.
IoErrorCallback GetIoErrorCallback();
void SetIoErrorCallback(IoErrorCallback callback);

}  // namespace Engine
