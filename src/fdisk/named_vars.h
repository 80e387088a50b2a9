// Named variables: bags of named, typed values carried by engine objects
// and operations.  The type of a value is fixed by what was stored and is
// tested exactly on every typed read; there are no conversions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "fdisk/fdisk_error.h"

namespace Fdisk {
namespace NamedVars {

// Raise helpers (each raise place keeps its own site words).
[[noreturn]] void ThrowReadOnly(uint32_t site1);
[[noreturn]] void ThrowTypeCast();
[[noreturn]] void ThrowAbsent();
[[noreturn]] void ThrowRequiredAbsent();
Common::Error ReadOnlyError(uint32_t site1);

class VarBase {
public:
    explicit VarBase(std::string name) : name(std::move(name)), access(0) {}
    VarBase(std::string name, uint32_t access) : name(std::move(name)), access(access) {}
    VarBase(const VarBase&) = default;
    virtual ~VarBase() = default;
    virtual std::unique_ptr<VarBase> Clone() const = 0;
    virtual const std::type_info& Type() const = 0;
    virtual const void* ValueRef() const = 0;

    std::string name;
    uint32_t access;  // 1: read-only
};

}  // namespace NamedVars
}  // namespace Fdisk

// The value object of one variable.
template <class T>
class FdiskNamedVarsVarT : public Fdisk::NamedVars::VarBase {
public:
    FdiskNamedVarsVarT(std::string name, T value) : VarBase(std::move(name)), value_(std::move(value)) {}
    FdiskNamedVarsVarT(std::string name, uint32_t access, T value)
        : VarBase(std::move(name), access), value_(std::move(value)) {}
    FdiskNamedVarsVarT(const FdiskNamedVarsVarT&) = default;
    std::unique_ptr<Fdisk::NamedVars::VarBase> Clone() const override {
        return std::unique_ptr<Fdisk::NamedVars::VarBase>(new FdiskNamedVarsVarT<T>(*this));
    }
    const std::type_info& Type() const override { return typeid(T); }
    const void* ValueRef() const override { return &value_; }

private:
    T value_;
};

namespace Fdisk {
namespace NamedVars {

template <class T>
class VarT : public FdiskNamedVarsVarT<T> {
public:
    using FdiskNamedVarsVarT<T>::FdiskNamedVarsVarT;
    ~VarT() override = default;
};

// Handle of one variable; copying clones the value object.
class Var {
public:
    Var() : value_(new FdiskNamedVarsVarT<int>(std::string(), 0)) {}
    Var(std::string name, std::u16string value)
        : value_(new FdiskNamedVarsVarT<std::u16string>(std::move(name), std::move(value))) {}
    Var(std::string name, unsigned long value)
        : value_(new FdiskNamedVarsVarT<unsigned long>(std::move(name), value)) {}
    Var(std::string name, std::vector<char> value)
        : value_(new FdiskNamedVarsVarT<std::vector<char>>(std::move(name), std::move(value))) {}
    Var(std::string name, int64_t value)
        : value_(new FdiskNamedVarsVarT<int64_t>(std::move(name), value)) {}
    Var(const Var& other) : value_(other.value_->Clone()) {}
    virtual ~Var() = default;

    Var& operator=(const Var& other) {
        if (this != &other) Assign(*other.value_, 0x8D8028A9);
        return *this;
    }
    Var& operator=(const VarBase& value) {
        Assign(value, 0x8D8028BB);
        return *this;
    }

    template <class T>
    T Get() const {
        if (value_->Type() != typeid(T)) ThrowTypeCast();
        return *static_cast<const T*>(value_->ValueRef());
    }
    std::u16string GetWString() const { return Get<std::u16string>(); }
    std::vector<char> GetVectorChar() const { return Get<std::vector<char>>(); }
    // The signed 64-bit number a quad-word value holds.
    int64_t GetInt64() const { return Get<int64_t>(); }

    template <class T>
    void Set(T value) {
        if (value_->access == 1) ThrowReadOnly(0x8D802899);
        value_.reset(new FdiskNamedVarsVarT<T>(value_->name, std::move(value)));
    }

    // Replaces the value object by a clone of `value`; a read-only variable
    // raises 0x100801 and keeps its value.
    void Assign(const VarBase& value) { Assign(value, 0x8D8028C4); }

    const VarBase& Value() const { return *value_; }
    const std::string& Name() const { return value_->name; }
    uint32_t Access() const { return value_->access; }

private:
    void Assign(const VarBase& value, uint32_t site1) {
        if (value_->access == 1) ThrowReadOnly(site1);
        value_ = value.Clone();
    }

    std::unique_ptr<VarBase> value_;
};

// A constant key: the variable's name and the access a new variable gets.
struct VarKey {
    std::string name;
    uint32_t access = 0;
    VarKey(const char* n) : name(n) {}
    VarKey(std::string n, uint32_t a) : name(std::move(n)), access(a) {}
    operator const std::string&() const { return name; }
};

template <class Map = std::map<std::string, Var>>
class VarContainer {
public:
    VarContainer() = default;
    VarContainer(const VarContainer&) = default;
    VarContainer& operator=(const VarContainer&) = default;
    virtual ~VarContainer() = default;

    bool Contains(const std::string& name) const { return vars_.find(name) != vars_.end(); }

    template <class T>
    T Get(const std::string& name) const {
        auto it = vars_.find(name);
        if (it == vars_.end()) ThrowAbsent();
        return it->second.template Get<T>();
    }

    template <class T>
    Common::Error Set(const VarKey& key, T value) {
        return SetImpl(key.name, key.access, std::move(value), 0x8D802989);
    }
    template <class T>
    Common::Error Set(const std::string& name, T value) {
        return SetImpl(name, 0, std::move(value), 0x8D802977);
    }
    template <class T>
    Common::Error Set(const char* name, T value) {
        return SetImpl(std::string(name), 0, std::move(value), 0x8D802977);
    }

    // Stores a value where the write cannot be refused but by a read-only
    // variable of the same name: that refusal is raised.
    template <class T>
    void Put(const VarKey& key, T value) {
        Common::Error e = Set(key, std::move(value));
        if (!e.IsEmpty()) throw NamedVars::Error(e);
    }

    template <class T>
    T GetOr(const std::string& name, T fallback) const {
        return Contains(name) ? Get<T>(name) : fallback;
    }
    template <class T>
    T GetRequired(const std::string& name) const {
        if (!Contains(name)) ThrowRequiredAbsent();
        return Get<T>(name);
    }

    // Direct access to a variable (tests and the few readers of access words).
    Var* Find(const std::string& name) {
        auto it = vars_.find(name);
        return it == vars_.end() ? nullptr : &it->second;
    }
    void Insert(const std::string& name, const VarBase& value) { vars_[name] = value; }
    bool Erase(const std::string& name) { return vars_.erase(name) != 0; }
    const Map& Items() const { return vars_; }
    size_t Size() const { return vars_.size(); }

private:
    template <class T>
    Common::Error SetImpl(const std::string& name, uint32_t access, T value, uint32_t site1) {
        auto it = vars_.find(name);
        if (it != vars_.end()) {
            if (it->second.Access() == 1) return ReadOnlyError(site1);
            it->second.template Set<T>(std::move(value));
            return Common::Error();
        }
        FdiskNamedVarsVarT<T> temporary(name, access, std::move(value));
        vars_[name] = temporary;
        return Common::Error();
    }

    Map vars_;
};

}  // namespace NamedVars

using VarContainer = NamedVars::VarContainer<>;

// The fetch with default, as a free operation.
template <class T>
T GetVarOr(const VarContainer& bag, const std::string& name, T fallback) {
    return bag.GetOr<T>(name, std::move(fallback));
}

}  // namespace Fdisk
