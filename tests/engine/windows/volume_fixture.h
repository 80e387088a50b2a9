// The raw-disk library stand-in as the volume tests use it: settings written
// to its registry key, the library started and ended around each test, its
// volumes opened directly, and its call log read as the oracle of calls.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/windows/frzcore_api.h"
#include "engine/windows/win_vol_handler.h"

namespace VolumeTesting {

std::wstring InFolder(const wchar_t* name);
std::vector<uint8_t> ReadFileBytes(const std::wstring& path);
// `count` 512-byte sectors of an image file from `first`; empty when short.
std::vector<uint8_t> ReadImageSectors(const std::wstring& image, uint64_t first, uint64_t count);

// One drive: its image and the dword values of its settings key.
struct DriveSetting {
    std::wstring image;
    std::map<std::wstring, DWORD> values;
};

struct LibrarySetting {
    std::vector<DriveSetting> drives;
    std::map<std::wstring, DWORD> values;
    std::map<std::wstring, std::wstring> texts;
};

// A volume of expected.txt (sfdisk -J): drive, first sector, sector count.
struct ExpectedVolume {
    uint32_t drive;
    uint64_t first;
    uint64_t count;
};
std::vector<ExpectedVolume> ExpectedVolumes();
// The partition GUIDs of expected.txt by first sector, as hex text.
std::map<uint64_t, std::string> ExpectedGuids();

std::string Hex(const std::vector<uint8_t>& bytes);
// A handle as the stand-in's log writes it ("0x1A4").
std::string HandleText(uint64_t handle);

class VolumeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the settings and starts the library.
    void Start(const LibrarySetting& setting);
    // The default machine: a work copy of mbr.img and gpt.img as drives 1, 2
    // (`values` for the GPT drive).
    LibrarySetting DefaultSetting(std::map<std::wstring, DWORD> values = {});
    void StartDefault(std::map<std::wstring, DWORD> values = {});
    // Opens library volume `number` as a handler (reserved volumes: null).
    Engine::WinVolHandler* Open(uint32_t number);
    // The volume number whose extent starts at `first` on `drive`; 0 if none.
    uint32_t VolumeAt(uint32_t drive, uint64_t first);

    std::vector<std::string> Log() const;
    size_t CountCalls(const std::string& function) const;
    size_t CountLines(const std::string& prefix) const;

    std::wstring mbrImage_;
    size_t logStart_ = 0;
    bool started_ = false;
    std::vector<Engine::VolHandler*> handlers_;
};

// The causes of an error, outermost first.
std::vector<uint32_t> CodeChain(const Common::Error& error);

}  // namespace VolumeTesting
