/*
 * Prepares the raw-disk library for each volume test and reads back what it did. Start rewrites
 * the library's registry key before sbInitLibEx, since the library takes its drives from there;
 * Open then goes from a volume number to a library handle to a handler. logStart_ marks where the
 * log ended before the part of interest, and the log readers see only what follows it. handlers_
 * and started_ tell TearDown what is left to release and end, so a test that does this itself must
 * clear both.
 */
#include "volume_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/engine_state.h"
#include "engine/windows/disk_w.h"
#include "engine/windows/volume_attach.h"
#include "support/catalog_fixture.h"
#include "support/file_bytes.h"

namespace VolumeTesting {
namespace {

const wchar_t kSettingsKey[] = L"Software\\WztStandins\\frzcore";

std::wstring Folder() {
    const char* folder = std::getenv("WZT_VOLUMES");
    std::string narrow = folder ? folder : "C:\\volumes";
    return std::wstring(narrow.begin(), narrow.end());
}

// Keeps only the low byte of each character, so paths must be plain ASCII.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

void SetDword(HKEY key, const std::wstring& name, DWORD value) {
    RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

void SetText(HKEY key, const std::wstring& name, const std::wstring& value) {
    // The size counts the closing zero: "D" is stored as 4 bytes.
    RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   DWORD((value.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

std::wstring InFolder(const wchar_t* name) { return Folder() + L"\\" + name; }

std::vector<uint8_t> ReadFileBytes(const std::wstring& path) { return Testing::ReadFileBytes(Narrow(path)); }

std::vector<uint8_t> ReadImageSectors(const std::wstring& image, uint64_t first, uint64_t count) {
    std::ifstream in(Narrow(image), std::ios::binary);
    std::vector<uint8_t> bytes(size_t(count * 512));
    in.seekg(std::streamoff(first * 512));
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    // A seek or read that fails, or an image that was not opened, also ends here with too few
    // bytes.
    if (size_t(in.gcount()) != bytes.size()) return {};
    return bytes;
}

std::vector<ExpectedVolume> ExpectedVolumes() {
    std::vector<ExpectedVolume> volumes;
    std::ifstream in(Narrow(InFolder(L"expected.txt")));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind;
        ExpectedVolume v{};
        // A line of another kind, or with a number missing, is skipped.
        if (words >> kind && kind == "volume" && words >> v.drive >> v.first >> v.count) volumes.push_back(v);
    }
    return volumes;
}

std::map<uint64_t, std::string> ExpectedGuids() {
    std::map<uint64_t, std::string> guids;
    std::ifstream in(Narrow(InFolder(L"expected.txt")));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind, hex;
        uint32_t drive = 0;
        uint64_t first = 0;
        // The drive is read only to reach the next words; a later line with the same first sector
        // replaces the earlier one.
        if (words >> kind && kind == "guid" && words >> drive >> first >> hex) guids[first] = hex;
    }
    return guids;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        // High half first: 0x6B gives "6b".
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::string HandleText(uint64_t handle) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(handle));
    return text;
}

std::vector<uint32_t> CodeChain(const Common::Error& error) {
    std::vector<uint32_t> chain;
    // Stops at the first empty error, so success gives an empty chain.
    for (Common::Error e = error; !e.IsEmpty(); e = e.GetCause()) chain.push_back(e.GetCode());
    return chain;
}

void VolumeTest::SetUp() {
    Testing::EnsureProductCatalog();
    Engine::ResetEngineState();
    Engine::SetAutopartMode(false);
    logStart_ = ReadFileBytes(InFolder(L"frzcore.log")).size();
}

void VolumeTest::TearDown() {
    // Handlers go while the library that issued their handles still runs.
    for (Engine::VolHandler* h : handlers_) h->Release();
    handlers_.clear();
    if (started_) sbDoneLib();
    started_ = false;
    Engine::SetAutopartMode(false);
    Engine::ResetEngineState();
}

void VolumeTest::Start(const LibrarySetting& setting) {
    // Removes the subkeys too, or a drive of an earlier, longer setting would still be served. The
    // result is ignored because the key may not exist yet.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSettingsKey);
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    SetText(key, L"Log", InFolder(L"frzcore.log"));
    for (const auto& v : setting.values) SetDword(key, v.first, v.second);
    for (const auto& t : setting.texts) SetText(key, t.first, t.second);
    for (size_t i = 0; i < setting.drives.size(); ++i) {
        HKEY drive;
        // Subkeys count from 0 but the library's drives from 1: "Drives\0" is drive 1.
        const std::wstring name = L"Drives\\" + std::to_wstring(i);
        ASSERT_EQ(RegCreateKeyExW(key, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &drive, nullptr),
                  ERROR_SUCCESS);
        SetText(drive, L"Image", setting.drives[i].image);
        for (const auto& v : setting.drives[i].values) SetDword(drive, v.first, v.second);
        RegCloseKey(drive);
    }
    RegCloseKey(key);
    Frz::InitRecord init{};
    init.size = sizeof init;
    init.flags = 0x90;
    Frz::LibraryInfo info{};
    info.size = sizeof info;
    ASSERT_EQ(sbInitLibEx(&init, &info), 0u);
    // Reached only when every step above succeeded, so TearDown never ends a library that did not
    // start.
    started_ = true;
}

LibrarySetting VolumeTest::DefaultSetting(std::map<std::wstring, DWORD> values) {
    mbrImage_ = InFolder(L"work.img");
    // FALSE lets the copy replace the previous one, so each test starts from the bytes of mbr.img
    // and its writes stay out of that file.
    EXPECT_TRUE(CopyFileW(InFolder(L"mbr.img").c_str(), mbrImage_.c_str(), FALSE));
    LibrarySetting setting;
    setting.drives.push_back(DriveSetting{mbrImage_, {}});
    setting.drives.push_back(DriveSetting{InFolder(L"gpt.img"), values});
    return setting;
}

void VolumeTest::StartDefault(std::map<std::wstring, DWORD> values) { Start(DefaultSetting(std::move(values))); }

Engine::WinVolHandler* VolumeTest::Open(uint32_t number) {
    Frz::Handle handle = 0;
    if (sbOpenVolume(number, &handle) != 0) return nullptr;
    Engine::VolHandler* handler = nullptr;
    if (!Engine::OpenVolHandler(handle, number, handler) || !handler) return nullptr;
    // Recorded before the cast, so the handler is released even if the cast gives null.
    handlers_.push_back(handler);
    return dynamic_cast<Engine::WinVolHandler*>(handler);
}

uint32_t VolumeTest::VolumeAt(uint32_t drive, uint64_t first) {
    uint32_t count = 0;
    if (sbGetVolumes(&count) != 0) return 0;
    // Volume numbers start at 1, which leaves 0 free to mean none.
    for (uint32_t n = 1; n <= count; ++n) {
        Frz::Handle handle = 0;
        if (sbOpenVolume(n, &handle) != 0) continue;
        Frz::VolumeInfo info{};
        info.size = sizeof info;
        Frz::Extent extent{};
        info.extents = &extent;
        info.extentBytes = sizeof extent;
        const bool found = sbGetVolumeInfo(handle, &info) == 0 && extent.drive == drive && extent.firstSector == first;
        // Closed on a match and on a miss alike. These calls are logged too, so a test that counts
        // calls moves logStart_ after its lookups.
        sbClose(handle);
        if (found) return n;
    }
    return 0;
}

std::vector<std::string> VolumeTest::Log() const {
    const std::vector<uint8_t> bytes = ReadFileBytes(InFolder(L"frzcore.log"));
    // If the log is now shorter than the mark, say 200 bytes against 500, the result is empty
    // instead of a range that starts past the end.
    std::string text(bytes.begin() + std::min(bytes.size(), logStart_), bytes.end());
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The bracket ends the name: without it "sbGetVolume" would count both sbGetVolumes and
// sbGetVolumeInfo.
size_t VolumeTest::CountCalls(const std::string& function) const { return CountLines(function + "("); }

size_t VolumeTest::CountLines(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& line : Log())
        if (line.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

}  // namespace VolumeTesting
