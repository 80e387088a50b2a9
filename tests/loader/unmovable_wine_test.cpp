// Unmovable files through the delay-loaded snapshot library, served under
// Wine by the library's stand-in (files at the paths given, sectors and
// refusals by its settings).
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "file/win32_dir.h"
#include "file/nt_dir.h"
#include "windows/layer.h"
#include "loader/engine_recovery_host.h"
#include "loader/snapshot_library.h"

namespace {

const wchar_t kSettings[] = L"Software\\WztStandins\\frzcore\\Unmovable";

// ASSERT_EQ needs a function returning void, and on failure it leaves only this helper: the
// calling test goes on.
void SetSetting(const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettings, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

// GetTempPathW ends its result with a backslash, and the returned path ends with one too, so
// callers append file names directly. A folder left by an earlier run is reused, since the result
// of CreateDirectoryW is not checked.
std::u16string TempFolder() {
    wchar_t buffer[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, buffer);
    std::wstring path = std::wstring(buffer) + L"unmovable-test\\";
    CreateDirectoryW(path.c_str(), nullptr);
    // wchar_t is 16 bits wide on Windows, so copying unit by unit keeps the UTF-16 text intact.
    return std::u16string(path.begin(), path.end());
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<char> HostBytes(const std::u16string& path) {
    std::vector<char> bytes;
    // Write sharing matters because the first test reads the file while its unmovable-file object
    // is still alive; without it the open fails if a handle with write access exists.
    HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got) bytes.insert(bytes.end(), chunk, chunk + got);
    CloseHandle(file);
    return bytes;
}

TEST(UnmovableFileUnderWine, StoresReadsMapsAndDeletes) {
    // As at the program's start: the layer and the system's directories.
    Windows::StartLayer();
    install_nt_root_dir_factory();
    SetSetting(L"FirstSector", 5000);
    SetSetting(L"Refuse", 0);
    LoaderActivator::SnapshotLibrary* library = LoaderActivator::SystemSnapshotLibrary();
    ASSERT_NE(library, nullptr);
    const std::u16string folder_path = TempFolder();
    std::unique_ptr<i_dir> opened(current_dir()->open_dir(folder_path.c_str()));
    ASSERT_TRUE(opened);
    i_dir& folder = *opened;
    std::shared_ptr<rio_file> file;
    ASSERT_EQ(LoaderActivator::CreateUnmovableFile(*library, folder, u"btwk.bin", file).Code(), 0u);
    ASSERT_TRUE(file);

    // 1500 bytes are two full 512-byte sectors and 476 bytes of a third, so the sizes checked
    // below are not sector multiples.
    std::vector<char> data(1500);
    // The factor 7 is odd, so the pattern repeats only after 256 bytes and data shifted by less
    // than that would not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
    uint32_t done = 0;
    file->write(data.data(), uint32_t(data.size()), &done);
    ASSERT_TRUE(file->ok());
    EXPECT_EQ(done, data.size());
    EXPECT_EQ(file->size(), data.size());
    file->flush();
    EXPECT_TRUE(file->ok());

    file->seek_begin(1100);
    volume_sector_request request{};
    request.tag = kControlVolumeSector;
    file->control(&request);
    EXPECT_TRUE(file->ok());
    // Position 1100 lies in the file's third sector: 1100 / 512 = 2, added to the FirstSector
    // setting of 5000.
    EXPECT_EQ(request.sector, 5002u);
    EXPECT_EQ(request.found, 1);

    file->seek_begin(0);
    // Larger than the file on purpose: the read must stop at the end and report 1500, and the
    // buffer is cut to that before comparing.
    std::vector<char> back(2000);
    file->read(back.data(), uint32_t(back.size()), &done);
    EXPECT_EQ(done, data.size());
    back.resize(done);
    EXPECT_EQ(back, data);
    EXPECT_EQ(HostBytes(folder_path + u"btwk.bin"), data);

    // A refused write: an NT-status error, pending until taken.
    SetSetting(L"Refuse", 0x4);
    file->write("x", 1, &done);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(file->take_error().Code(), uint32_t(Common::kErrorNtStatus));
    SetSetting(L"Refuse", 0x80);
    EXPECT_EQ(LoaderActivator::DeleteUnmovableFile(*library, folder, u"btwk.bin").Code(), uint32_t(Common::kErrorNtStatus));
    // Refusals end before the file is released, so that the second deletion can succeed.
    SetSetting(L"Refuse", 0);
    file.reset();
    EXPECT_EQ(LoaderActivator::DeleteUnmovableFile(*library, folder, u"btwk.bin").Code(), 0u);
    // Asks the host as well, since a zero code alone would not show that the file is gone.
    EXPECT_EQ(GetFileAttributesW(reinterpret_cast<const wchar_t*>((folder_path + u"btwk.bin").c_str())),
              INVALID_FILE_ATTRIBUTES);
}

// A missing log reads as an empty string, which makes the search for the entry fail.
std::string HostText(const std::u16string& path) {
    std::vector<char> bytes = HostBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// The deactivation on the running Windows: the launcher image, read-only,
// hidden and system as an activation leaves it, is deleted by its full path
// and handed to the library's deletion of unmovable files.
TEST(UnmovableFileUnderWine, TheDeactivationDeletesTheRunningWindowsImage) {
    Windows::StartLayer();
    install_nt_root_dir_factory();
    SetSetting(L"Refuse", 0);
    const std::u16string folder_path = TempFolder();
    const std::u16string log = folder_path + u"frzcore.log";
    // An entry left by an earlier run would satisfy the search at the end.
    DeleteFileW(reinterpret_cast<const wchar_t*>(log.c_str()));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\WztStandins\\frzcore", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // A REG_SZ size is in bytes and includes the terminating null, hence one more unit than the
    // text has.
    RegSetValueExW(key, L"Log", 0, REG_SZ, reinterpret_cast<const BYTE*>(log.c_str()),
                   DWORD((log.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);

    LoaderActivator::SnapshotLibrary* library = LoaderActivator::SystemSnapshotLibrary();
    ASSERT_NE(library, nullptr);
    std::unique_ptr<i_dir> folder(current_dir()->open_dir(folder_path.c_str()));
    ASSERT_TRUE(folder);
    {
        // The inner scope releases the file before its attributes change and the image is deleted.
        std::shared_ptr<rio_file> file;
        ASSERT_EQ(LoaderActivator::CreateUnmovableFile(*library, *folder, u"btwk.bin", file).Code(), 0u);
        uint32_t done = 0;
        file->write("loader", 6, &done);
        ASSERT_TRUE(file->ok());
    }
    const std::u16string image = folder_path + u"btwk.bin";
    const wchar_t* image_name = reinterpret_cast<const wchar_t*>(image.c_str());
    // Windows refuses to delete a read-only file, so a bare DeleteFileW would not be enough here.
    ASSERT_TRUE(SetFileAttributesW(image_name, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));

    LoaderActivator::EngineRecoveryHost host;
    host.DeleteRunningSystemFile(image);
    EXPECT_EQ(GetFileAttributesW(image_name), INVALID_FILE_ATTRIBUTES) << "the image is deleted";
    // Keeps one byte per UTF-16 unit, which is right only for an ASCII path.
    const std::string image_text(image.begin(), image.end());
    // The searched text stops before the result, so any returned status passes; what counts is
    // that the library was asked with the full path.
    EXPECT_NE(HostText(log).find("sbDeleteUnmovableFile(" + image_text + ") = "), std::string::npos) << HostText(log);
}

}  // namespace
