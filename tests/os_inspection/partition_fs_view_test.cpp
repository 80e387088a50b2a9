// The operating system's own view of a volume: which names are tried in
// which mode.  Natively the platform has no view, so a recording opener
// stands in; under Wine the running system's directory of the volume's
// Win32 name is opened for real.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/vol_handler.h"
#include "file/file_object.h"
#include "os_inspection/partition_fs.h"
#include "os_inspection/partition_fs_view.h"

#ifndef _WIN32
#include "file/posix_dir.h"
#endif

namespace {

using namespace qzv;

// A volume handler with the names the raw-disk library would report.
class NamedVolume : public Engine::VolHandler {
public:
    NamedVolume(std::u16string win32, std::u16string device) : win32_(std::move(win32)), device_(std::move(device)) {}
    Common::Error GetDeviceName(std::u16string& name) override {
        name = device_;
        return Common::Error();
    }
    Common::Error VolGetPath(const char16_t*& path) override {
        path = win32_.empty() ? nullptr : win32_.c_str();
        return Common::Error();
    }

private:
    std::u16string win32_, device_;
};

TEST(SystemVolumeView, NamesOfTheVolume) {
    NamedVolume named(u"C:\\", u"\\Device\\HarddiskVolume3");
    EXPECT_EQ(get_volume_win32_name(named), u"C:\\");
    EXPECT_EQ(get_volume_globalroot_path(named), u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3");
    NamedVolume none(u"", u"");
    EXPECT_EQ(get_volume_win32_name(none), u"");
    EXPECT_EQ(get_volume_globalroot_path(none), u"");
}

#ifdef _WIN32

// The running system's directory of C:, in the modes that may use it.
TEST(SystemVolumeView, ModesZeroAndTwoServeTheSystemsDirectoryNeverOne) {
    NamedVolume named(u"C:\\", u"");
    for (uint8_t mode : {kFsModeSystemView, kFsModeSystemViewOrDevice}) {
        std::unique_ptr<rio_dir> dir(open_system_volume_view(named, mode));
        ASSERT_TRUE(dir) << int(mode);
        std::unique_ptr<i_file> probe(dir->open_file(u"windows\\system32\\kernel32.dll", true));
        EXPECT_TRUE(probe) << int(mode);
    }
    EXPECT_EQ(open_system_volume_view(named, kFsModeDriversOnly), nullptr);
    // Without a Win32 name only mode 2 goes through the device name.
    NamedVolume unnamed(u"", u"\\Device\\HarddiskVolume1");
    EXPECT_EQ(open_system_volume_view(unnamed, kFsModeSystemView), nullptr);
    EXPECT_EQ(open_system_volume_view(unnamed, kFsModeDriversOnly), nullptr);
    std::unique_ptr<rio_dir> device(open_system_volume_view(unnamed, kFsModeSystemViewOrDevice));
    if (device) EXPECT_EQ(std::u16string(device->path_text()).rfind(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1", 0), 0u);
}

#else

std::vector<std::u16string>& Opened() {
    static std::vector<std::u16string> opened;
    return opened;
}

// A directory whose volume query answers (the system's view) or, with
// `refuse`, is refused as unsupported (not a view of the volume).
class LabelledDir : public posix_dir {
public:
    using posix_dir::posix_dir;
    void volume_label(char16_t* buffer, uint32_t size) override {
        if (buffer && size > 1) {
            buffer[0] = u'V';
            buffer[1] = 0;
        }
    }
};
bool g_refuse = false;
rio_dir* RecordingOpener(const std::u16string& path) {
    Opened().push_back(path);
    if (g_refuse) return new posix_dir("/");
    return new LabelledDir("/");
}

struct ViewCase {
    const char16_t* win32;
    const char16_t* device;
    uint8_t mode;
    bool refuse;
    const char16_t* opened;   // null: nothing opened
    bool view;
};

TEST(SystemVolumeView, ModesZeroAndTwoServeTheSystemsDirectoryNeverOne) {
    const ViewCase cases[] = {
        {u"C:\\", u"\\Device\\V1", kFsModeSystemView, false, u"C:\\", true},
        {u"C:\\", u"\\Device\\V1", kFsModeSystemViewOrDevice, false, u"C:\\", true},
        {u"C:\\", u"\\Device\\V1", kFsModeDriversOnly, false, nullptr, false},
        {u"", u"\\Device\\V1", kFsModeSystemView, false, nullptr, false},
        {u"", u"\\Device\\V1", kFsModeSystemViewOrDevice, false, u"\\\\?\\GLOBALROOT\\Device\\V1", true},
        {u"", u"", kFsModeSystemViewOrDevice, false, nullptr, false},
        {u"C:\\", u"", kFsModeSystemView, true, u"C:\\", false},
    };
    const system_dir_opener previous = set_system_dir_opener(&RecordingOpener);
    for (const ViewCase& c : cases) {
        Opened().clear();
        g_refuse = c.refuse;
        NamedVolume volume(c.win32, c.device);
        std::unique_ptr<rio_dir> dir(open_system_volume_view(volume, c.mode));
        EXPECT_EQ(dir != nullptr, c.view) << int(c.mode);
        if (c.opened) {
            ASSERT_EQ(Opened().size(), 1u) << int(c.mode);
            EXPECT_EQ(Opened()[0], c.opened);
        } else {
            EXPECT_TRUE(Opened().empty()) << int(c.mode);
        }
    }
    set_system_dir_opener(previous);
}

#endif

}  // namespace
