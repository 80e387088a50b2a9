// Registry keys and values inside an open hive file.
//
// A `file_reg` names one key node of one hive; it reads the cells it needs
// again on every call, so any number of key objects may name the same node
// and all see each change at once.  Changes to cells already in the file are
// written through; new cells come from the hive's allocator and reach the
// file when the hive is committed (or when its last holder goes).
//
// Operations answer false, 0, empty or an empty text; the one exception is
// an insertion into an "li" list or an "ri" sub-list that meets a node it
// cannot read: it raises Common::Error 0xBE004E.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/registry/hive_file.h"

namespace Common {

class rio_reg;

class ri_reg {
public:
    virtual std::shared_ptr<rio_reg> open_key(const std::u16string& path) = 0;
    // `size` holds the capacity of `buffer` on entry and the data size on
    // return; a capacity below the size answers false with size and type set.
    virtual bool query_value(const std::u16string& name, void* buffer, uint32_t& size,
                             uint32_t& type) = 0;
    virtual bool read_value(const std::u16string& name, void* buffer, uint32_t& size) = 0;
    virtual std::u16string read_string(const std::u16string& name,
                                       const std::u16string& fallback) = 0;
    virtual uint32_t read_dword(const std::u16string& name, uint32_t fallback) = 0;
    virtual std::u16string key_name() = 0;
    virtual uint32_t subkey_count() = 0;
    virtual std::u16string subkey_name(uint32_t index) = 0;
    virtual uint32_t value_count() = 0;
    virtual std::u16string value_name(uint32_t index) = 0;
    virtual ~ri_reg() = default;
};

class ro_reg {
public:
    virtual std::shared_ptr<ro_reg> create_key(const std::u16string& path) = 0;
    virtual bool delete_key(const std::u16string& name) = 0;
    virtual bool write_value(const std::u16string& name, const void* data, uint32_t size,
                             uint32_t type) = 0;
    virtual bool write_binary(const std::u16string& name, const void* data, uint32_t size) = 0;
    virtual bool write_string(const std::u16string& name, const std::u16string& text,
                              bool expand) = 0;
    virtual bool write_dword(const std::u16string& name, uint32_t number) = 0;
    virtual bool delete_value(const std::u16string& name) = 0;
    virtual ~ro_reg() = default;
};

class rio_reg : public ri_reg, public ro_reg {
public:
    virtual std::shared_ptr<rio_reg> open_or_create_key(const std::u16string& path) = 0;
};

// Registry value types the hive code itself writes or interprets.
enum : uint32_t {
    kRegSz = 1,
    kRegExpandSz = 2,
    kRegBinary = 3,
    kRegDword = 4,
    kRegMultiSz = 7,
    kRegQword = 11,
};

class file_reg : public rio_reg {
public:
    file_reg(std::shared_ptr<hive_provider> provider, uint64_t node)
        : provider_(std::move(provider)), node_(node) {}
    file_reg(const file_reg&) = default;

    std::shared_ptr<rio_reg> open_key(const std::u16string& path) override;
    bool query_value(const std::u16string& name, void* buffer, uint32_t& size,
                     uint32_t& type) override;
    bool read_value(const std::u16string& name, void* buffer, uint32_t& size) override;
    std::u16string read_string(const std::u16string& name, const std::u16string& fallback) override;
    uint32_t read_dword(const std::u16string& name, uint32_t fallback) override;
    std::u16string key_name() override;
    uint32_t subkey_count() override;
    std::u16string subkey_name(uint32_t index) override;
    uint32_t value_count() override;
    std::u16string value_name(uint32_t index) override;

    std::shared_ptr<ro_reg> create_key(const std::u16string& path) override;
    bool delete_key(const std::u16string& name) override;
    bool write_value(const std::u16string& name, const void* data, uint32_t size,
                     uint32_t type) override;
    bool write_binary(const std::u16string& name, const void* data, uint32_t size) override;
    bool write_string(const std::u16string& name, const std::u16string& text, bool expand) override;
    bool write_dword(const std::u16string& name, uint32_t number) override;
    bool delete_value(const std::u16string& name) override;

    std::shared_ptr<rio_reg> open_or_create_key(const std::u16string& path) override;

    // The position of the value in the key's value list; all ones when the
    // key has no such value, 0 when the key's node cannot be read.
    uint64_t value_index(const std::u16string& name);
    // The data of the value at `index`, with 4 zero bytes behind it; null
    // when there is no such value or its data cannot be read.
    std::unique_ptr<std::vector<uint8_t>> value_data(uint32_t index, uint32_t& size,
                                                      uint32_t& type);
    // The sub-key at `index` as a key object over the node found there
    // (never created); null when there is none.
    std::shared_ptr<file_reg> subkey_at(uint32_t index);

    uint64_t node() const { return node_; }
    const std::shared_ptr<hive_provider>& provider() const { return provider_; }

private:
    std::shared_ptr<file_reg> walk(const std::u16string& path, bool create);

    std::shared_ptr<hive_provider> provider_;
    uint64_t node_;
};

// The root key of the hive file `name` in `directory`; empty on failure with
// the reason in `error`.
std::shared_ptr<rio_reg> open_hive_root(i_dir* directory, const std::u16string& name,
                                        bool read_only, Error& error);

}  // namespace Common
