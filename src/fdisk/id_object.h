// The two bases of engine objects: a process-wide numeric id and a bag of
// named variables.
#pragma once

#include <cstdint>

#include "fdisk/named_vars.h"

namespace Fdisk {

class IdObject {
public:
    // Adds 1 to the process-wide counter and returns it: the first id is 1.
    static uint32_t NextId();

    IdObject() : id_(NextId()) {}
    explicit IdObject(uint32_t id) : id_(id) {}
    IdObject(const IdObject&) = default;
    IdObject& operator=(const IdObject&) = default;
    virtual ~IdObject() = default;
    uint32_t GetId() const { return id_; }

protected:
    void SetId(uint32_t id) { id_ = id; }

private:
    uint32_t id_;
};

class PropertyObject {
public:
    PropertyObject() = default;
    PropertyObject(const PropertyObject&) = default;
    PropertyObject& operator=(const PropertyObject&) = default;
    virtual ~PropertyObject() = default;
    VarContainer& GetProperties() { return properties_; }
    const VarContainer& GetProperties() const { return properties_; }

private:
    VarContainer properties_;
};

}  // namespace Fdisk
