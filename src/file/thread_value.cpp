/*
 * Keeps one value per thread in a thread-local slot, with a default shared by all threads. set()
 * and clear() touch only the calling thread's slot, and get() falls back to the default when that
 * slot is null. Without a slot, storing fails and reading gives the default.
 */
#include "file/thread_value.h"

#include "common/thread.h"

ThreadValue::ThreadValue() : slot_(Common::TlsSlotAlloc(nullptr)) {}

ThreadValue::~ThreadValue() {
    if (slot_ != Common::kTlsOutOfIndexes) Common::TlsSlotFree(slot_);
}

bool ThreadValue::has_slot() const { return slot_ != Common::kTlsOutOfIndexes; }

uintptr_t ThreadValue::get() const {
    if (slot_ == Common::kTlsOutOfIndexes) return default_;
    uintptr_t stored = reinterpret_cast<uintptr_t>(Common::TlsSlotGet(slot_));
    // set(0) stores all one bits, which turn back into 0 here.
    return stored != 0 ? ~stored : default_;
}

bool ThreadValue::set(uintptr_t value) {
    if (slot_ == Common::kTlsOutOfIndexes) return false;
    return Common::TlsSlotSet(slot_, reinterpret_cast<void*>(~value));
}

bool ThreadValue::clear() {
    if (slot_ == Common::kTlsOutOfIndexes) return false;
    return Common::TlsSlotSet(slot_, nullptr);
}

// Made on first use; the slots are given back at process exit.
ThreadValue& owner_window_value() {
    static ThreadValue value;
    return value;
}

ThreadValue& network_token_value() {
    static ThreadValue value;
    return value;
}

ThreadValue& logon_callback_value() {
    static ThreadValue value;
    return value;
}
