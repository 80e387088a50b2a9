/*
 * Decides whether an installation is the one now running and only then opens a live registry hive
 * for it. The opener gets the running Windows folder, has it compared with the folder built from
 * the partition's drive letter and the installation's root, and goes on only if they match. Both
 * outside calls go through one process-wide seam, whose two members fall back to the platform
 * separately, so a test can replace just one. Whoever installs a seam has to put back the one that
 * was returned.
 */
#include "os_inspection/live_hives.h"

#include "os_inspection/names.h"
#include "os_inspection/trace.h"

namespace qzv {

namespace {

live_registry_seam g_seam;   // empty members: the platform's

// With `leading` set, "\WINDOWS\" becomes "WINDOWS"; without it, only the end is cut. Text made up
// of backslashes alone comes out empty.
std::u16string TrimBackslashes(const std::u16string& text, bool leading) {
    size_t begin = 0;
    size_t end = text.size();
    if (leading)
        while (begin < end && text[begin] == u'\\') ++begin;
    while (end > begin && text[end - 1] == u'\\') --end;
    return text.substr(begin, end - begin);
}

}  // namespace

live_registry_seam set_live_registry_seam(live_registry_seam seam) {
    const live_registry_seam previous = g_seam;
    g_seam = seam;
    return previous;
}

bool is_running_installation(const computer_info& computer, const partition_info& system_partition,
                             const std::u16string& system_root, const std::u16string& running_windows_folder) {
    if (!computer.IsLocal()) return false;
    const std::u16string running = TrimBackslashes(running_windows_folder, false);
    // No folder means no Windows is running, so no installation can match.
    if (running.empty()) return false;
    // The letter is upper-cased by hand, which keeps the locale out of it; a byte outside A to Z
    // means the partition has no letter and cannot hold the running folder.
    char letter = system_partition.GetCurrentDriveLetter();
    if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') return false;
    // The root loses its leading backslashes so that it joins as a relative path.
    const std::u16string folder = TrimBackslashes(join_path(make_drive_root(letter), TrimBackslashes(system_root, true),
                                                            u"", u'\\'),
                                                  false);
    return equal_nocase(folder, running);
}

std::u16string running_windows_folder() {
    return g_seam.windowsFolder ? g_seam.windowsFolder() : platform_windows_folder();
}

std::unique_ptr<Fdisk::RegKey> open_running_installation_hive(const computer_info& computer,
                                                              const partition_info& system_partition,
                                                              const std::u16string& system_root,
                                                              const std::u16string& name) {
    const std::u16string running = running_windows_folder();
    if (!is_running_installation(computer, system_partition, system_root, running)) {
        qzv_trace_printf("Registry %s of the running system skipped: the installation is not the running one",
                         narrow(name).c_str());
        return nullptr;
    }
    return g_seam.open ? g_seam.open(name) : open_platform_live_hive(name);
}

}  // namespace qzv
