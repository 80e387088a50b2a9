// The file information a processor hands a file callback: the callback sees
// a directory-entry iterator and, through the same object, the value stored
// with it and the file's path.
#include <gtest/gtest.h>

#include <string>

#include "resizer/file_info.h"

namespace file_info_tests {

class OneFile : public resizer::BackupFileInfo {
public:
    void next() override { not_supported(); }
    file_identifier* identifier() override { return nullptr; }
    const char16_t* name() override { return u"DATA.BIN"; }
    uint64_t size() override { return 70000; }
    uint32_t kind() override { return 0; }
    uint32_t GetCallbackValue() override { return 0x5A; }
    const char16_t* GetPath() override { return u"/SUB/DATA.BIN"; }
};

TEST(BackupFileInfo, CallbackSeesAnIteratorWithValueAndPath) {
    OneFile file;
    i_dir::iterator& entry = file;
    EXPECT_EQ(std::u16string(entry.name()), u"DATA.BIN");
    EXPECT_EQ(entry.size(), 70000u);
    // What the base answers for the rest is "not supported".
    entry.next();
    EXPECT_TRUE(entry.failed());
    resizer::BackupFileInfo& info = file;
    EXPECT_EQ(info.GetCallbackValue(), 0x5Au);
    EXPECT_EQ(std::u16string(info.GetPath()), u"/SUB/DATA.BIN");
}

}  // namespace file_info_tests
