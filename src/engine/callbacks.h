// The engine's callbacks into its client, one process-wide slot each:
// the device-lock question (query), the I/O-error question (confirm), the
// lock-owner text (lookup), the volume-lock question (message), progress,
// the change hook (change_notice.h) and notifications.  Each slot has a
// getter and a setter, so that a client can save the slots, install its
// own and put them back; the Report* invokers supply the default answer of
// an empty slot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace Engine {

// confirm: (disk number, operation, absolute sector, owner id, error) ->
// 1 fail, 5 retry, 3 skip this and every later bad sector, other: skip.
using IoErrorCallback = int (*)(uint32_t diskNumber, uint32_t operation, uint64_t sector, uint32_t ownerId,
                                const Common::Error& error);

// The getter answers the default (which answers 1) while the slot is empty.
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
// A notification about an engine object: (holder id, or 0 for several,
// event).  The snapshot volumes send 1 before a snapshot of the holder's
// volume is made and 0 once it is made or gone.
using NotifyCallback = void (*)(uint32_t objectId, uint8_t event);
enum NotifyEvent : uint8_t {
    kNotifySnapshotDone = 0,
    kNotifySnapshotStarting = 1,
};

void SetProgressCallback(ProgressCallback callback);
ProgressCallback GetProgressCallback();
void SetMessageCallback(MessageCallback callback);
MessageCallback GetMessageCallback();
void SetQueryCallback(QueryCallback callback);
QueryCallback GetQueryCallback();
void SetLookupCallback(LookupCallback callback);
LookupCallback GetLookupCallback();
void SetNotifyCallback(NotifyCallback callback);
NotifyCallback GetNotifyCallback();

// The invokers: the slot's answer, or the default of an empty slot.
int ReportQuery(uint32_t diskNumber, const std::u16string& text, uint32_t flags);       // default 1
int ReportConfirm(uint32_t diskNumber, uint32_t operation, uint64_t sector, uint32_t ownerId,
                  const Common::Error& error);                                          // default 1
std::u16string ReportLookup();                                                          // default empty
int ReportMessage(uint32_t objectId, uint32_t flags, const std::vector<std::u16string>& openFiles,
                  const Common::Error& error);                                          // default 1
void ReportProgress(uint32_t objectId, uint32_t done, uint32_t total, uint32_t running);  // default nothing
int ReportChange();                                                                     // default 0
void ReportNotify(uint32_t objectId, uint8_t event);                                    // default nothing

// Every slot saved and put back as one (the command interface's save and
// restore around operations that install their own).
struct CallbackSlots {
    IoErrorCallback confirm;
    ProgressCallback progress;
    MessageCallback message;
    QueryCallback query;
    LookupCallback lookup;
    NotifyCallback notify;
    int (*change)();
};
CallbackSlots SaveCallbacks();
void RestoreCallbacks(const CallbackSlots& slots);

// Every callback back to its default.
void ResetCallbacks();

}  // namespace Engine
