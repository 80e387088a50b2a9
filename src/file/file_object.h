// The abstract files of the file and directory library.
//
// Every object has one last error.  Files keep a pending error: once a
// failure is recorded, every later operation returns at once with its
// neutral result until the caller takes the error.
#pragma once

#include <cstdint>

#include "common/error.h"

class file_object {
public:
    virtual ~file_object() = default;
    // Tagged optional requests; the default answers "not supported".
    virtual void control(void* request);

    bool ok() const { return last_error_.Code() == 0; }
    bool failed() const { return !ok(); }
    Common::Error take_error() {
        Common::Error e = last_error_;
        last_error_ = Common::Error();
        return e;
    }
    const Common::Error& last_error() const { return last_error_; }

protected:
    void set_error(const Common::Error& error) { last_error_ = error; }
    // Records 0x4000E "The operation is not supported." unless an error is
    // already pending.
    void not_supported();

private:
    Common::Error last_error_;
};

class i_file : public virtual file_object {
public:
    // Reads up to `length` bytes; fewer means the end was reached.  An error
    // is recorded only when the read itself fails.
    virtual void read(void* buffer, uint32_t length, uint32_t* done) = 0;
};
