// The engine's registry model: a key, a value and iterators over a key's
// values and sub-keys.  Values travel as named variables whose name is the
// registry value kind:
//
//   "SZ"  REG_SZ         text             "DW"  REG_DWORD   unsigned 32-bit
//   "ESZ" REG_EXPAND_SZ  text             "QW"  REG_QWORD   signed 64-bit
//   "MSZ" REG_MULTI_SZ   text, as stored  "BNR" any other   the raw bytes
//
// One implementation works on the live registry, another on an offline hive
// file; code written against this interface works on both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fdisk/named_vars.h"

namespace Fdisk {

class RegValue;

class RegKey {
public:
    class Iterator {
    public:
        virtual ~Iterator() = default;
        virtual void Prev() = 0;
        virtual void Next() = 0;
        virtual bool IsValid() = 0;
    };
    class ValueIterator : public Iterator {
    public:
        std::unique_ptr<RegValue> Current() { return GetValue(); }
        virtual std::unique_ptr<RegValue> GetValue() = 0;
    };
    class KeyIterator : public Iterator {
    public:
        std::unique_ptr<RegKey> Current() { return GetKey(); }
        virtual std::unique_ptr<RegKey> GetKey() = 0;
    };

    virtual ~RegKey() = default;
    virtual std::u16string GetName() = 0;
    virtual std::unique_ptr<ValueIterator> GetValues() = 0;
    virtual std::unique_ptr<KeyIterator> GetKeys() = 0;
    // A value object for the name; the value need not exist.
    virtual std::unique_ptr<RegValue> GetValue(const std::u16string& name) = 0;
    virtual std::unique_ptr<RegValue> FindValue(const std::u16string& name) = 0;
    virtual void DeleteValue(const std::u16string& name) = 0;
    // Opens the sub-key (a name or a path with "\"), creating missing levels.
    virtual std::unique_ptr<RegKey> CreateKey(const std::u16string& name, uint32_t unused) = 0;
    virtual std::unique_ptr<RegKey> OpenKey(const std::u16string& name) = 0;
    virtual void DeleteKey(const std::u16string& name) = 0;
    // Removes the sub-key with its whole tree; `view` is a registry view's
    // access bits (or 0).
    virtual void ForceDeleteKey(const std::u16string& name, uint32_t view) = 0;
};

class RegValue {
public:
    virtual ~RegValue() = default;
    virtual NamedVars::Var Get(bool expand) = 0;
    virtual bool Set(const NamedVars::Var& value) = 0;
    virtual std::u16string GetName() = 0;
};

// Registry value types and kind texts.
enum RegType : uint32_t {
    kRegNone = 0,
    kRegSz = 1,
    kRegExpandSz = 2,
    kRegBinary = 3,
    kRegDword = 4,
    kRegMultiSz = 7,
    kRegQword = 11,
};

}  // namespace Fdisk
