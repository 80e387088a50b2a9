// The error code a piece of test code raises: 0 when it raises nothing.
#pragma once

#include <cstdint>
#include <functional>

#include "common/error.h"

namespace Testing {

inline uint32_t CodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Common::Error& e) {
        return e.GetCode();
    }
    return 0;
}

}  // namespace Testing
