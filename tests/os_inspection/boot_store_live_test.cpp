// The running system's boot store under Wine: HKEY_LOCAL_MACHINE\BCD00000000
// read through the registry when the partition's own "Boot\BCD" is held
// open by someone else, and only for the partition its boot manager starts
// from.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file/nt_dir.h"
#include "file/win32_dir.h"
#include "os_inspection/vista_boot_store.h"
#include "windows/layer.h"

using namespace qzv;

namespace {

const wchar_t kStore[] = L"BCD00000000";
// Ends in a backslash so that an element's number can be appended directly.
const wchar_t kManager[] = L"BCD00000000\\Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}\\Elements\\";
const wchar_t kSeven[] = L"BCD00000000\\Objects\\{11111111-1111-1111-1111-111111111111}\\Elements\\";

bool StoreExists() {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStore, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// RegCreateKeyExW makes the missing keys along the path too, so the first call also creates the
// store's own key. The size is in bytes, and for text it includes the terminating null.
void SetElement(const std::wstring& element, DWORD type, const void* data, DWORD size) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, element.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, L"Element", 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
}

// Builds the 88-byte record: kind at byte 16, start in bytes at 32, disk signature at 56, numbers
// low byte first. A start of 0x100000 sets byte 34 to 0x10 and leaves the other seven at zero.
std::vector<uint8_t> DeviceRecord(uint32_t signature, uint64_t start_bytes) {
    std::vector<uint8_t> record(88, 0);
    record[16] = kDeviceByStart;
    for (int i = 0; i < 8; ++i) record[32 + i] = uint8_t(start_bytes >> (8 * i));
    for (int i = 0; i < 4; ++i) record[56 + i] = uint8_t(signature >> (8 * i));
    return record;
}

class LiveStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Windows::StartLayer();
        install_nt_root_dir_factory();
    }
    // A partition root with "bootmgr" and "Boot\BCD" in the temporary folder.
    std::u16string MakeRoot() {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        const std::wstring root = std::wstring(temp) + L"wzt-live-store";
        CreateDirectoryW(root.c_str(), nullptr);
        CreateDirectoryW((root + L"\\Boot").c_str(), nullptr);
        // The factory refuses an empty bootmgr, so the files get eight bytes; in Boot\BCD these
        // are no hive, which the last checks of the held-hive test rely on.
        for (const wchar_t* name : {L"\\bootmgr", L"\\Boot\\BCD"}) {
            HANDLE file = CreateFileW((root + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            DWORD done = 0;
            WriteFile(file, "stand-in", 8, &done, nullptr);
            CloseHandle(file);
        }
        return std::u16string(root.begin(), root.end());
    }
    // The folder object ends with this call, while the parser returned goes on being used.
    std::unique_ptr<nt_boot_parser> Parser(const std::u16string& root, bool read_only,
                                           const boot_store_partition* partition) {
        std::unique_ptr<i_dir> folder(current_dir()->open_dir(root.c_str()));
        return create_vista_boot_parser(folder.get(), read_only, partition);
    }
};

// Has to run before the test below, which creates the store's key and leaves it there. Opening for
// writing must not create the key either, hence the second check of StoreExists.
TEST_F(LiveStore, NoneWhereTheSystemHasNoneAndNoneIsCreated) {
    ASSERT_FALSE(StoreExists());
    EXPECT_FALSE(open_live_boot_store(false));
    EXPECT_FALSE(open_live_boot_store(true));
    EXPECT_FALSE(StoreExists());
}

TEST_F(LiveStore, HeldHiveFallsBackOnlyForItsOwnPartition) {
    const uint64_t timeout = 30;
    SetElement(std::wstring(kManager) + L"25000004", REG_BINARY, &timeout, 8);
    const std::wstring seven = L"{11111111-1111-1111-1111-111111111111}";
    // 38 characters and the null, two bytes each: 78 bytes.
    SetElement(std::wstring(kManager) + L"23000003", REG_SZ, seven.c_str(), DWORD((seven.size() + 1) * 2));
    const std::vector<uint8_t> device = DeviceRecord(0x12345678, 0x100000);
    // The boot manager's own device decides which partition the live store belongs to. 0x100000
    // bytes are 2048 sectors of 512, the start given in the partition called own.
    SetElement(std::wstring(kManager) + L"11000001", REG_BINARY, device.data(), DWORD(device.size()));
    const wchar_t description[] = L"Windows 7";
    SetElement(std::wstring(kSeven) + L"12000004", REG_SZ, description, sizeof description);

    const std::u16string root = MakeRoot();
    const std::wstring hive(root.begin(), root.end());
    // As the running system does: the hive open, shared with nobody.
    HANDLE held = CreateFileW((hive + L"\\Boot\\BCD").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    const boot_store_partition own{0x12345678, 2048, 0};
    auto parser = Parser(root, false, &own);
    ASSERT_TRUE(parser);
    EXPECT_TRUE(dynamic_cast<vista_bmgr_parser_win32*>(parser.get()));
    auto standard = parser->GetDefaultEntry();
    ASSERT_TRUE(standard);
    EXPECT_EQ(standard->GetDescription(), u"Windows 7");
    EXPECT_TRUE(parser->SetTimeout(7));
    uint64_t stored = 0;
    DWORD size = sizeof stored;
    // Read past the parser, straight from the registry, to show that SetTimeout changed the live
    // store.
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, (std::wstring(kManager) + L"25000004").c_str(), L"Element",
                           RRF_RT_REG_BINARY, nullptr, &stored, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(stored, 7u);

    // The same disk with another start: the held hive gives no parser, in either mode. A null
    // partition cannot be compared and is refused as well.
    const boot_store_partition other{0x12345678, 4096, 0};
    EXPECT_FALSE(Parser(root, false, &other));
    EXPECT_FALSE(Parser(root, true, &other));
    EXPECT_FALSE(Parser(root, false, nullptr));

    // With the handle gone the file itself opens, so the partition no longer matters and even
    // other gets a parser.
    CloseHandle(held);
    // Not held: the file's own store (here no hive, so a parser without one).
    auto own_file = Parser(root, false, &other);
    ASSERT_TRUE(own_file);
    EXPECT_TRUE(dynamic_cast<vista_bmgr_parser_raw*>(own_file.get()));
    EXPECT_FALSE(own_file->CreateIterator());
}

}  // namespace
