/*
 * Describes the running Windows system as a small XML document in memory, whose root node carries
 * the system partition's id, the Windows folder and the system type. The facts come from the
 * machine object passed in, each step relying on the one before. When a step fails the caller gets
 * null, not a partly filled file.
 */
#include "loader/live_os_file.h"

#include "common/log_text.h"
#include "config/xml/xml_document.h"
#include "config/xml/xml_node.h"

namespace LoaderActivator {

namespace {

constexpr uint32_t kLiveFileLogCode = 0x5F;

void LogLiveFile(const char* text) { Common::LogTextA(Common::kLogDebug, kLiveFileLogCode, 0, text); }

std::unique_ptr<Common::MemoryFile> Describe(LiveOsMachine& machine) {
    if (!machine.HasLocalComputer()) {
        LogLiveFile("No local computer");
        return nullptr;
    }
    std::u16string path;
    std::unique_ptr<i_dir> folder;
    if (machine.GetWindowsFolder(path)) {
        folder.reset(machine.OpenFolder(path));
    } else {
        LogLiveFile("System root not found");
    }
    // A failed folder lookup leaves the pointer null and ends here too, so that case logs two
    // messages.
    if (!folder || folder->failed()) {
        LogLiveFile("System root dir is bad");
        return nullptr;
    }
    std::optional<std::u16string> partition = machine.PartitionTextId(*folder);
    if (!partition) {
        LogLiveFile("System partition not found");
        return nullptr;
    }
    // A missing id and an empty one are logged apart but both give null, so the partition
    // attribute is never written empty.
    if (partition->empty()) {
        LogLiveFile("System partition strid is empty");
        return nullptr;
    }
    xml_document document;
    auto* root = new xml_node("live_os");
    document.set_root(root);
    root->set_attribute("partition", *partition);
    root->set_attribute("system_root", path);
    root->set_attribute("live_os_type", "windows");
    std::unique_ptr<Common::MemoryFile> file(Common::MemoryFile::Create());
    if (!file) return nullptr;
    // Not indented, with a byte-order mark and the XML declaration.
    document.save(*file, xml_document::kByteOrderMark);
    if (file->failed()) return nullptr;
    // Saving moved the position to the end of the data; the caller is to read from the first byte.
    file->rewind();
    return file;
}

}  // namespace

LiveOsMachine::~LiveOsMachine() = default;

std::unique_ptr<Common::MemoryFile> GetLiveOsFile(LiveOsMachine& machine) {
    LogLiveFile("LoaderActivator::GetLiveOsFile begin");
    std::unique_ptr<Common::MemoryFile> file = Describe(machine);
    LogLiveFile("LoaderActivator::GetLiveOsFile end");
    return file;
}

}  // namespace LoaderActivator
