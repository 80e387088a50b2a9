// The engine's callbacks into its client: the I/O-error question asked for
// an unreadable or unwritable sector.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

namespace Engine {

// Progress of a bulk lock: (holder id or 0, done, total, running flag).
using ProgressCallback = void (*)(uint32_t objectId, uint32_t done, uint32_t total, uint32_t running);
// A volume lock was refused: (holder id, volume flags, open files, error)
// -> 1 fail, 3 stop asking for this volume, 4 count as locked, 5 retry,
// 6 dismount and retry.  The default answers 1.
using MessageCallback = int (*)(uint32_t objectId, uint32_t flags, const std::vector<std::u16string>& openFiles,
                                const Common::Error& error);
// A device lock was refused: (disk number, owner text, flags) -> 1 fail,
// 2 accept, 3 accept and stop asking, other: retry.  The default answers 1.
using QueryCallback = int (*)(uint32_t diskNumber, const std::u16string& text, uint32_t flags);
// The text a device lock carries (who holds it).
using LookupCallback = std::u16string (*)();

void SetProgressCallback(ProgressCallback callback);
ProgressCallback GetProgressCallback();
void SetMessageCallback(MessageCallback callback);
MessageCallback GetMessageCallback();
void SetQueryCallback(QueryCallback callback);
QueryCallback GetQueryCallback();
void SetLookupCallback(LookupCallback callback);
LookupCallback GetLookupCallback();
void ReportProgress(uint32_t objectId, uint32_t done, uint32_t total, uint32_t running);
// The client is told when a snapshot of a holder's volume is about to be
// made (on) and when it has been made or is gone (off): (holder id, or 0
// for several volumes, on).  The default does nothing.
using NotifyCallback = void (*)(uint32_t objectId, bool on);
void SetNotifyCallback(NotifyCallback callback);
void ReportNotify(uint32_t objectId, bool on);
// Every callback back to its default.
void ResetCallbacks();

}  // namespace Engine
