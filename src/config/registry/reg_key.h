// The configuration layer's registry: an abstract key and value over the live
// registry or the configuration tree.  Every operation reports through a
// Common::Error (empty on success) and gives its result through an
// out-parameter; values travel as RegValueData.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"

namespace Common {

// A typed registry value; the alternative's index is its tag: text, list of
// texts, unsigned 32-bit number, 64-bit number, byte block.
using RegValueData = std::variant<std::u16string, std::vector<std::u16string>, uint32_t, uint64_t,
                                  std::vector<uint8_t>>;

class RegValue {
public:
    virtual ~RegValue() = default;
    virtual Error Get(RegValueData& data, bool expand) = 0;
    virtual Error Set(const RegValueData& data, bool expand) = 0;
    virtual Error GetName(std::u16string& name) = 0;
};

class RegKey {
public:
    class Iterator {
    public:
        virtual ~Iterator() = default;
        virtual void Next() = 0;
        virtual bool IsValid() = 0;
    };
    class ValueIterator : public Iterator {
    public:
        std::unique_ptr<RegValue> Current() { return GetValue(); }
        // None where nothing can be read.
        virtual std::unique_ptr<RegValue> GetValue() = 0;
    };
    class KeyIterator : public Iterator {
    public:
        std::unique_ptr<RegKey> Current() { return GetKey(); }
        virtual std::unique_ptr<RegKey> GetKey() = 0;
    };

    virtual ~RegKey() = default;
    virtual Error GetName(std::u16string& name) = 0;
    // None when the implementation cannot iterate.
    virtual std::unique_ptr<ValueIterator> GetValues() = 0;
    virtual std::unique_ptr<KeyIterator> GetKeys() = 0;
    virtual Error GetValue(const std::u16string& name, std::unique_ptr<RegValue>& value) = 0;
    virtual Error FindValue(const std::u16string& name, std::unique_ptr<RegValue>& value) = 0;
    virtual Error DeleteValue(const std::u16string& name) = 0;
    virtual Error CreateKey(const std::u16string& name, std::unique_ptr<RegKey>& key, uint32_t reserved) = 0;
    virtual Error OpenKey(const std::u16string& name, std::unique_ptr<RegKey>& key) = 0;
    virtual Error DeleteKey(const std::u16string& name) = 0;
    virtual Error ForceDeleteKey(const std::u16string& name, uint32_t view) = 0;

    // ---- utilities over any implementation

    // Joins `names` into one multi-string text: every entry followed by one
    // NUL (no further NUL at the end).  Always succeeds.
    static Error CopyValueNames(const std::list<std::u16string>& names, std::u16string& out);
    // Splits a multi-string text; the first empty entry or the end of the
    // text ends the list.  Always succeeds.
    static Error SplitMultiString(const std::u16string& text, std::list<std::u16string>& out);
    // Opens `path` below `base`, or creates it one component at a time.
    static Error CreateKeyPath(std::unique_ptr<RegKey>& out, RegKey& base, const std::u16string& path);
    // Copies the values of `source` into `destination`, and with `recursive`
    // its sub-keys too.  Nothing is deleted in the destination.
    static Error CopyKeyTree(RegKey& source, RegKey& destination, bool recursive);
};

constexpr uint32_t kErrorRegistryPathInvalid = 0xBE0080;

}  // namespace Common
