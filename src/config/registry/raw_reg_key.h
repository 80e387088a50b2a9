// The engine's registry model over an offline hive file.
//
// Differences from the live registry: "ESZ" values are never expanded; a
// REG_DWORD value of another size is read from its first 4 bytes and a
// REG_QWORD value from its first 8; "SZ" and "ESZ" texts are stored with one
// terminating NUL; a variable with the empty name is answered true without
// writing; `DeleteKey` removes only a sub-key without sub-keys.
#pragma once

#include <memory>
#include <string>

#include "config/registry/engine_reg_key.h"
#include "config/registry/hive_key.h"

class i_dir;

class RawRegKey : public Fdisk::RegKey {
public:
    // The root key of the hive `name` in `directory`; none when it does not open.
    static std::unique_ptr<Fdisk::RegKey> Open(i_dir* directory, const std::u16string& name,
                                               bool read_only);

    RawRegKey(i_dir* directory, const std::u16string& name, bool read_only);
    explicit RawRegKey(std::shared_ptr<Common::file_reg> key) : key_(std::move(key)) {}

    std::u16string GetName() override;
    std::unique_ptr<ValueIterator> GetValues() override;
    std::unique_ptr<KeyIterator> GetKeys() override;
    std::unique_ptr<Fdisk::RegValue> GetValue(const std::u16string& name) override;
    std::unique_ptr<Fdisk::RegValue> FindValue(const std::u16string& name) override;
    void DeleteValue(const std::u16string& name) override;
    std::unique_ptr<Fdisk::RegKey> CreateKey(const std::u16string& name, uint32_t unused) override;
    std::unique_ptr<Fdisk::RegKey> OpenKey(const std::u16string& name) override;
    void DeleteKey(const std::u16string& name) override;
    void ForceDeleteKey(const std::u16string& name, uint32_t view) override;

    const std::shared_ptr<Common::file_reg>& hive_key() const { return key_; }

    // Writes the changes made through `key` (any key of the hive) to the
    // hive file and answers the first error since the opening; a key that is
    // not one of a hive file (the live registry) has nothing to write.  The
    // hive's own destructor only commits what is left and logs a failure.
    static Common::Error Commit(Fdisk::RegKey& key);

    // Deeper trees than this are not walked by ForceDeleteKey (a damaged
    // hive may list a key below itself).
    static constexpr int kMaxDeleteDepth = 512;

    class ValueIterator;
    class KeyIterator;

private:
    void ForceDelete(const std::u16string& name, uint32_t view, int depth);

    std::shared_ptr<Common::file_reg> key_;
};

class RawRegValue : public Fdisk::RegValue {
public:
    RawRegValue(std::shared_ptr<Common::file_reg> key, std::u16string name, uint32_t index = ~0u)
        : key_(std::move(key)), name_(std::move(name)), index_(index) {}

    Fdisk::NamedVars::Var Get(bool expand) override;
    bool Set(const Fdisk::NamedVars::Var& value) override;
    std::u16string GetName() override { return name_; }

private:
    std::shared_ptr<Common::file_reg> key_;
    std::u16string name_;
    uint32_t index_;
};

class RawRegKey::ValueIterator : public Fdisk::RegKey::ValueIterator {
public:
    explicit ValueIterator(std::shared_ptr<Common::file_reg> key) : key_(std::move(key)) {}
    void Prev() override { --index_; }
    void Next() override { ++index_; }
    bool IsValid() override;
    std::unique_ptr<Fdisk::RegValue> GetValue() override;

private:
    std::shared_ptr<Common::file_reg> key_;
    uint32_t index_ = 0;
    uint32_t count_ = ~0u;
};

class RawRegKey::KeyIterator : public Fdisk::RegKey::KeyIterator {
public:
    explicit KeyIterator(std::shared_ptr<Common::file_reg> key) : key_(std::move(key)) {}
    void Prev() override { --index_; }
    void Next() override { ++index_; }
    bool IsValid() override;
    std::unique_ptr<Fdisk::RegKey> GetKey() override;

private:
    std::shared_ptr<Common::file_reg> key_;
    uint32_t index_ = 0;
    uint32_t count_ = ~0u;
};
