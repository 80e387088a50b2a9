// The framework's registry interface: keys that open, create and delete
// subkeys and iterate values and subkeys, and values that read and write
// their data as variants.  The Windows implementation holds paths, never
// handles: every call opens its key for that one operation.
#pragma once

#include <cstdint>

#include "processor/object.h"
#include "processor/string.h"
#include "processor/variant.h"

namespace Processor {

// String kinds of typed values.
enum RegStringKind : uint32_t {
    kRegPlainText = 0,      // REG_SZ
    kRegExpandText = 1,     // REG_EXPAND_SZ
    kRegTextList = 2,       // REG_MULTI_SZ
};

class RegValue : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0x8EE1D210;
    using Bases = InterfaceBases<Interface>;
    virtual void Get(Variant& out, bool expand) = 0;
    virtual bool Set(const Variant& value) = 0;
    virtual String Name() = 0;
};

class TypedRegValue : public RegValue {
public:
    static constexpr uint32_t kInterfaceId = 0x9D4DDA10;
    using Bases = InterfaceBases<RegValue>;
    virtual void GetTyped(Variant& out, uint32_t& kind, bool expand) = 0;
    virtual bool SetTyped(uint32_t kind, const Variant& value) = 0;
};

class Win32RegValue : public TypedRegValue {
public:
    static constexpr uint32_t kInterfaceId = 0x8EE1DE37;
    using Bases = InterfaceBases<TypedRegValue>;
};

class RegKey : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0xB674C210;
    using Bases = InterfaceBases<Interface>;

    class Iterator : public InterfaceIterator {
    public:
        virtual AutoRef<RegValue> CurrentValue() = 0;
    };
    class SubkeyIterator : public InterfaceIterator {
    public:
        virtual AutoRef<RegKey> CurrentKey() = 0;
    };

    // New iterators owned by the caller, on the first item.
    virtual Iterator* Values() = 0;
    virtual SubkeyIterator* Subkeys() = 0;
    virtual String Name() = 0;
    // A value object for the name, whether the value exists or not.
    virtual AutoRef<RegValue> GetValue(const String& name) = 0;
    // The value when it exists, else null.
    virtual AutoRef<RegValue> FindValue(const String& name) = 0;
    virtual void DeleteValue(const String& name) = 0;
    // The subkey, created when missing; null on failure.
    virtual AutoRef<RegKey> CreateKey(const String& path) = 0;
    // The subkey when it exists and opens for reading, else null.
    virtual AutoRef<RegKey> OpenKey(const String& path) = 0;
    // Deletes the subkey with everything below it.
    virtual void DeleteKey(const String& path) = 0;
};

class Win32RegKey : public RegKey {
public:
    static constexpr uint32_t kInterfaceId = 0xB6754E37;
    using Bases = InterfaceBases<RegKey>;
};

// 0 the current user's root, 1 the local machine's, 2 the classes root;
// null for any other number (and where there is no registry).
AutoRef<RegKey> OpenRootRegKey(uint32_t root);

}  // namespace Processor

#ifdef _WIN32
#include <windows.h>

namespace Processor {

// The subkey `path` of a predefined root: opened when `openOnly`, else
// created when missing.
AutoRef<RegKey> OpenRegKey(HKEY root, const String& path, bool openOnly);

}  // namespace Processor
#endif
