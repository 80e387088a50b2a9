// Per-thread values with a process-wide default.
//
// Each object owns one thread-local slot.  A thread that stored nothing
// reads the default; a stored value is kept as its bitwise complement so
// that storing 0 is told apart from storing nothing.
#pragma once

#include <cstdint>

class ThreadValue {
public:
    ThreadValue();
    ~ThreadValue();
    ThreadValue(const ThreadValue&) = delete;
    ThreadValue& operator=(const ThreadValue&) = delete;

    // The calling thread's value, else the default.
    uintptr_t get() const;
    // Stores `value` for the calling thread only.
    bool set(uintptr_t value);
    // Forgets the calling thread's value: it reads the default again.
    bool clear();

    uintptr_t default_value() const { return default_; }
    void set_default(uintptr_t value) { default_ = value; }

    bool has_slot() const;

private:
    uintptr_t default_ = 0;
    uint32_t slot_;
};

// The library's three per-thread values.  Nothing in the program stores
// them, so all three read as 0.
// The owner window of network connections and shell calls.
ThreadValue& owner_window_value();
// The token under which calls on network paths run (0: none).
ThreadValue& network_token_value();
// The network logon callback of the shell directory.
ThreadValue& logon_callback_value();
