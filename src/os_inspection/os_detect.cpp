// Operating system detection.
#include "os_inspection/os_detect.h"

#include <list>
#include <new>
#include <vector>

#include "file/file_object.h"
#include "os_inspection/boot_device.h"
#include "os_inspection/boot_probes.h"
#include "os_inspection/bootini.h"
#include "os_inspection/byte_search.h"
#include "os_inspection/folder_files.h"
#include "os_inspection/names.h"
#include "os_inspection/os_kinds.h"
#include "os_inspection/pe_version.h"
#include "os_inspection/text_lines.h"
#include "os_inspection/trace.h"
#include "os_inspection/vista_boot_store.h"

namespace qzv {
namespace {

// Builds the complete list of installed systems while the iterator is constructed, so walking it
// later reads no disk. Each disk with 512-byte sectors is searched through its boot record, if it
// has a BIOS number, and then partition by partition, where the class of the boot sector picks the
// detector. The detectors for boot.ini and the boot manager's store share one scan of boot
// entries, which can lead back to the older loaders. Every finding goes through AddOs, which drops
// incomplete and repeated ones.
vista_boot_parser_factory g_vistaFactory = nullptr;

constexpr uint64_t kPlainDosLoaderLimit = 100000;   // a smaller io.sys is MS-DOS alone
constexpr uint32_t kLoaderPointerOffset = 426;       // a sector number some MBR loaders keep
constexpr uint32_t kSectorBytes = 512;

class os_info_impl : public os_info {
public:
    os_info_impl() = default;
    // A copy never shares the source's partition objects.
    os_info_impl(const os_info_impl& other)
        : name_(other.name_), systemRoot_(other.systemRoot_), kind_(other.kind_) {
        if (other.boot_) boot_ = std::shared_ptr<partition_info>(other.boot_->Clone());
        if (other.system_) system_ = std::shared_ptr<partition_info>(other.system_->Clone());
    }
    // Copy assignment is deleted because the implicit one would copy the two shared pointers, and
    // both objects would then refer to the same partitions.
    os_info_impl& operator=(const os_info_impl&) = delete;

    const std::u16string& GetName() const override { return name_; }
    const std::shared_ptr<partition_info>& GetBootPartition() const override { return boot_; }
    const std::shared_ptr<partition_info>& GetSystemPartition() const override { return system_; }
    const std::u16string& GetSystemRoot() const override { return systemRoot_; }
    const int& GetKind() const override { return kind_; }

    std::u16string name_;
    // Both partitions start out null and are set as a detector finds them; in an entry of the
    // iterator's list neither is null, because AddOs refuses it otherwise.
    std::shared_ptr<partition_info> boot_;
    std::shared_ptr<partition_info> system_;
    std::u16string systemRoot_;
    int kind_ = kOsUndetermined;
};

std::shared_ptr<partition_info> Shared(const partition_info& partition) {
    return std::shared_ptr<partition_info>(partition.Clone());
}

class os_iterator_impl : public os_iterator {
public:
    explicit os_iterator_impl(const computer_info& computer) : computer_(computer.Clone()) {
        trace_scope scope("Operating systems detect %s", describe_computer(computer).c_str());
        std::unique_ptr<disk_iterator> disks = computer.CreateDiskIterator();
        for (; disks && disks->IsValid(); disks->Next()) {
            std::unique_ptr<disk_info> disk = disks->Get();
            if (!disk) continue;
            // Every offset here counts 512-byte sectors: other disks are left
            // out (the refusal is logged once per disk).
            if (!check_sector_size(*disk).IsEmpty()) continue;
            // The boot record goes first, so a system found through it precedes those found in the
            // disk's partitions. Disks with BIOS number 0 skip this step but still have their
            // partitions examined.
            if (disk->GetBiosNumber() != 0) DetectMbr(*disk);
            DetectPartitions(*disk);
        }
        // Has to follow the detection: begin() of a still empty list equals end(), and a position
        // taken then would stay at the end however many entries were added.
        current_ = list_.begin();
    }

    const os_info& GetCurrent() const override { return *current_; }
    bool IsValid() const override { return current_ != list_.end(); }
    void Next() override {
        if (current_ != list_.end()) ++current_;
    }

private:
    bool AddOs(const os_info_impl& entry);
    void DetectMbr(const disk_info& disk);
    void DetectPartitions(const disk_info& disk);
    void DetectPartition(const disk_info& disk, const partition_info& partition);
    void DetectWin9x(const partition_info& partition);
    void DetectNtldr(const disk_info& disk, const partition_info& partition, rio_dir& root);
    void DetectBootmgr(const disk_info& disk, const partition_info& partition, rio_dir& root);
    void DetectByPartitionType(const partition_info& partition);
    void ScanBootConfiguration(const disk_info& disk, const partition_info& bootPartition, nt_boot_parser& parser,
                               rio_dir& root);

    std::unique_ptr<computer_info> computer_;
    std::list<os_info_impl> list_;
    std::list<os_info_impl>::const_iterator current_;
    boot_device_resolver resolver_;
};

// Rejects an entry lacking either partition, which lets the loop dereference the partitions of
// listed entries without a check. An entry counts as repeated only when kind, name, both
// partitions and folder all match, so the same folder under two menu names passes twice. Repeats
// can arise because several boot entries may lead to the same detector on the same partition.
bool os_iterator_impl::AddOs(const os_info_impl& entry) {
    if (!entry.boot_ || !entry.system_) return false;
    for (const os_info_impl& listed : list_) {
        if (listed.kind_ == entry.kind_ && equal_narrow_nocase(listed.name_, entry.name_) &&
            same_partition(*listed.boot_, *entry.boot_) && same_partition(*listed.system_, *entry.system_) &&
            equal_narrow_nocase(listed.systemRoot_, entry.systemRoot_))
            return false;
    }
    list_.push_back(entry);
    qzv_trace_printf("New OS added - %s", narrow(entry.name_).c_str());
    return true;
}

// Works in two passes: first the boot code decides which Linux loader kind is present, then the
// partitions are searched for the installation it belongs to. Without a kind from the first pass
// nothing is added.
void os_iterator_impl::DetectMbr(const disk_info& disk) {
    trace_scope scope("Detect MBR %s", describe_disk(disk).c_str());
    int kind = kOsUndetermined;
    std::vector<uint8_t> sector(disk.GetSectorSize());
    if (sector.size() < kSectorBytes || !disk.Io(kRead, 0, sector.data(), 1).IsEmpty()) {
        qzv_trace_printf("MBR read error!");
        return;
    }
    const Common::Layout::ByteView mbr(sector.data(), kSectorBytes);
    if (sector[510] != 0x55 || sector[511] != 0xAA) return;
    // Bytes 74 to 445: 74 + 372 = 446, where the partition table begins, so table contents cannot
    // match.
    const auto grubArea = mbr.Slice(74, 372);
    if (bytes_contain(mbr, "LILO", 446) || (grubArea && bytes_contain(*grubArea, "GRUB ", 372))) {
        kind = kOsLinuxMbr;
    } else {
        // Without a known signature, the sector number kept in the boot record is followed to the
        // partition containing it. The number counts from the start of the disk and is made
        // relative for the partition's Io: with a partition starting at 2048, target 2053 becomes
        // 5. A target equal to a partition's start ends the search with nothing chosen.
        uint32_t target = mbr.Le32At(kLoaderPointerOffset).value_or(0);
        std::unique_ptr<partition_info> chosen;
        std::unique_ptr<partition_iterator> it = disk.CreatePartitionIterator();
        for (; it && it->IsValid(); it->Next()) {
            std::unique_ptr<partition_info> partition = it->Get();
            if (!partition) continue;
            const uint64_t start = partition->GetStart();
            if (start == target) break;
            if (start <= UINT32_MAX && start < target && start + partition->GetSize() > target) {
                target = uint32_t(target - start);
                chosen = std::move(partition);
                break;
            }
        }
        if (chosen) {
            std::vector<uint8_t> loader(sector.size());
            if (!chosen->Io(kRead, target, loader.data(), 1).IsEmpty()) {
                qzv_trace_printf("Sector %lu read error on %s!", static_cast<unsigned long>(target),
                                 describe_partition(*chosen).c_str());
                return;
            }
            // Where to look depends on the file system, and both texts matter for the decision:
            // the error message must be present and the other one absent. Without a usable window
            // the kind stays undetermined.
            const boot_code_window where = boot_code_window_of(chosen->GetFileSystemKind());
            const auto window = Common::Layout::ByteView(loader.data(), kSectorBytes).Slice(where.first, where.length);
            if (window && !bytes_contain(*window, "LODEKIT SYS", where.length) &&
                bytes_contain(*window, "Non-system disk, press any key...", where.length))
                kind = kOsAspLinuxMbr;
        }
    }
    if (kind == kOsUndetermined) return;
    std::unique_ptr<partition_iterator> it = disk.CreatePartitionIterator();
    for (; it && it->IsValid(); it->Next()) {
        std::unique_ptr<partition_info> partition = it->Get();
        if (!partition) continue;
        // An ext2 or ext3 partition counts as the installation when /etc/issue can be opened. The
        // first such partition serves as both boot and system partition and ends the search, so
        // one disk yields at most one entry here.
        const int fileSystem = partition->GetFileSystemKind();
        if (fileSystem != kFsExt2 && fileSystem != kFsExt3) continue;
        std::unique_ptr<rio_dir> root = partition->GetRootDirectory();
        if (!root) continue;
        std::unique_ptr<i_dir> etc(root->open_dir(u"etc"));
        if (!etc) continue;
        std::unique_ptr<i_file> issue(etc->open_file(u"issue", true));
        if (!issue) continue;
        os_info_impl entry;
        entry.kind_ = kind;
        entry.name_ = os_kind_display_name(kind);
        entry.boot_ = Shared(*partition);
        entry.system_ = Shared(*partition);
        AddOs(entry);
        return;
    }
}

void os_iterator_impl::DetectPartitions(const disk_info& disk) {
    trace_scope scope("Detect partitions %s", describe_disk(disk).c_str());
    std::unique_ptr<partition_iterator> it = disk.CreatePartitionIterator();
    for (; it && it->IsValid(); it->Next()) {
        std::unique_ptr<partition_info> partition = it->Get();
        if (partition) DetectPartition(disk, *partition);
    }
}

void os_iterator_impl::DetectPartition(const disk_info& disk, const partition_info& partition) {
    trace_scope scope("Detect partition %s", describe_partition(partition).c_str());
    const int code = classify_partition_loader(partition);
    switch (code) {
        case kLoaderDos: DetectWin9x(partition); break;
        case kLoaderNtldr:
        case kLoaderBootmgr: {
            std::unique_ptr<rio_dir> root = partition.GetRootDirectory();
            if (!root) {
                qzv_trace_printf("Root folder not mounted!");
                break;
            }
            if (code == kLoaderNtldr) DetectNtldr(disk, partition, *root);
            else DetectBootmgr(disk, partition, *root);
            break;
        }
        case kLoaderOtherFs: DetectByPartitionType(partition); break;
        default: qzv_trace_printf("Other OS loader detected"); break;
    }
}

void os_iterator_impl::DetectWin9x(const partition_info& partition) {
    trace_scope scope("DetectWin9x");
    std::unique_ptr<rio_dir> root = partition.GetRootDirectory();
    if (!root) {
        qzv_trace_printf("Root folder not mounted!");
        return;
    }
    std::u16string loader;
    uint64_t loaderSize = 0;
    // The first of the two names with a non-zero size wins, so winboot.sys hides io.sys. The name
    // is kept because the kind is later determined from it.
    for (const char16_t* name : {u"winboot.sys", u"io.sys"}) {
        loaderSize = file_size_in_folder(*root, name);
        if (loaderSize != 0) {
            loader = name;
            break;
        }
    }
    if (loader.empty()) {
        qzv_trace_printf("io.sys is absent or empty");
        return;
    }
    qzv_trace_printf("io.sys size is %llu", static_cast<unsigned long long>(loaderSize));
    if (loaderSize < kPlainDosLoaderLimit) return;
    std::u16string configuration;
    for (const char16_t* name : {u"winboot.ini", u"msdos.w40", u"msdos.sys"}) {
        if (file_size_in_folder(*root, name) != 0) {
            configuration = name;
            break;
        }
    }
    if (configuration.empty()) {
        qzv_trace_printf("msdos.sys is absent");
        return;
    }
    const std::string windir = read_ini_value(*root, configuration, "Paths", "WinDir");
    if (windir.empty()) {
        qzv_trace_printf("windir is absent");
        return;
    }
    qzv_trace_printf("windir is %s", windir.c_str());
    os_info_impl entry;
    // The kind has to be known before the drive letter is looked up, because it selects the
    // lettering: Windows 95 (5) uses view 2, Windows 98 (9) uses view 3.
    entry.kind_ = win9x_kind_from_loader(*root, loader);
    entry.name_ = os_kind_display_name(entry.kind_);
    entry.boot_ = Shared(partition);
    // The folder must be a drive path: its letter names the system
    // partition and the rest is the folder.
    char letter = 0;
    if (!parse_drive_path(widen(windir), letter)) {
        qzv_trace_printf("System partition not defined");
        return;
    }
    // The partition of the loader and that of the Windows folder may differ: with
    // WinDir=D:\WINDOWS the letter D is looked up in the view of that Windows kind, and substr(3)
    // leaves WINDOWS as the folder.
    std::unique_ptr<partition_info> system =
        computer_->FindPartitionByDriveLetter(letter, os_kind_letter_view(entry.kind_));
    if (!system) {
        qzv_trace_printf("System partition not defined");
        return;
    }
    entry.system_ = Shared(*system);
    entry.systemRoot_ = widen(windir.substr(3));
    AddOs(entry);
}

void os_iterator_impl::DetectNtldr(const disk_info& disk, const partition_info& partition, rio_dir& root) {
    if (file_size_in_folder(root, u"ntldr") == 0) {
        qzv_trace_printf("ntldr is absent or empty");
        return;
    }
    std::string text;
    // The text serves as a presence check and for the trace; the parser below is given the folder,
    // not this text.
    if (!read_whole_file(root, u"boot.ini", text)) {
        qzv_trace_printf("boot.ini is absent or empty");
        return;
    }
    {
        trace_scope content("boot.ini file content");
        text_line line;
        for (size_t position = 0; read_line(text, position, line); position = line.next)
            qzv_trace_printf("%s", text.substr(line.start, line.contentEnd - line.start).c_str());
    }
    std::unique_ptr<nt_boot_parser> parser = create_bootini_parser(&root);
    if (parser) ScanBootConfiguration(disk, partition, *parser, root);
}

void os_iterator_impl::DetectBootmgr(const disk_info& disk, const partition_info& partition, rio_dir& root) {
    std::unique_ptr<i_file> bootmgr(root.open_file(u"bootmgr", true));
    if (!bootmgr) {
        // An error left by the failed open must not linger on the folder object, which DetectNtldr
        // uses next.
        root.clear_error();
        qzv_trace_printf("Bootmgr is absent. Try to detect ntldr");
        DetectNtldr(disk, partition, root);
        return;
    }
    bootmgr.reset();
    std::unique_ptr<nt_boot_parser> parser;
    if (g_vistaFactory) {
        parser = g_vistaFactory(&root, true);
    } else {
        // The store's own parser; the running system's store stands in for a
        // held file only when it names this partition.
        const boot_store_partition place{disk.GetSignature(), partition.GetStart(), uint32_t(partition.GetNumber(2))};
        parser = create_vista_boot_parser(&root, true, &place);
    }
    if (parser) ScanBootConfiguration(disk, partition, *parser, root);
}

// Turns each boot entry into a finding or a further detection. A failed check skips only that
// entry, so one broken line does not hide the systems after it. The boot partition of a finding is
// the one holding the configuration; the system partition is resolved per entry.
void os_iterator_impl::ScanBootConfiguration(const disk_info& disk, const partition_info& bootPartition,
                                             nt_boot_parser& parser, rio_dir& root) {
    std::unique_ptr<nt_boot_iterator> it = parser.CreateIterator();
    const int convention = parser.GetNumberingConvention();
    if (!it) return;
    for (; it->IsValid(); it->Next()) {
        std::unique_ptr<nt_boot_entry> entry = it->GetEntry();
        if (!entry) continue;
        if (entry->IsLegacyLoaderEntry()) {
            DetectNtldr(disk, bootPartition, root);
        } else if (entry->IsNtLoaderEntry()) {
            os_info_impl found;
            found.name_ = entry->GetDescription();
            found.boot_ = Shared(bootPartition);
            // Record has to precede Resolve, which is given no entry and works from what was
            // recorded.
            resolver_.Record(*entry, convention, kOsDevice);
            std::unique_ptr<partition_info> system = resolver_.Resolve(disk);
            if (!system) {
                qzv_trace_printf("System partition not defined!");
                continue;
            }
            found.systemRoot_ = entry->GetSystemRoot();
            if (found.systemRoot_.empty()) continue;
            std::unique_ptr<rio_dir> systemRoot = system->GetRootDirectory();
            if (!systemRoot) {
                qzv_trace_printf("System root folder not mounted!");
                continue;
            }
            file_version version;
            // The version comes from the kernel in the resolved folder, so a menu entry whose
            // installation has gone is left out. Version 5.1 gives kOsNtXp; 7.0 has no kind and
            // the entry is dropped.
            if (!read_kernel_version(*systemRoot, found.systemRoot_, version)) continue;
            found.kind_ = os_kind_from_windows_version(version.major, version.minor);
            if (found.kind_ == kOsUndetermined) continue;
            found.system_ = Shared(*system);
            // Marked only after every check has passed, so a rejected entry takes nothing.
            resolver_.MarkTaken(*system, found.systemRoot_);
            AddOs(found);
        } else if (entry->IsDosPathEntry()) {
            // These entries carry a drive letter whose meaning depends on the numbering: views 6
            // and 7 are the ones os_kind_letter_view gives for NT 3 and NT 4. Under another
            // convention no view is chosen and the entry is skipped.
            int view;
            if (convention == kNumberingNt3) view = 6;
            else if (convention == kNumberingNt4) view = 7;
            else continue;
            // A path such as c:\bootsect.dos gives the letter C and, from position 3, the name
            // bootsect.dos; the length check keeps substr(3) within the string.
            const std::u16string file = entry->GetBootSectorFile();
            if (file.size() < 3) continue;
            char letter = char(file[0]);
            if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
            std::unique_ptr<partition_info> holder = computer_->FindPartitionByDriveLetter(letter, view);
            if (!holder) continue;
            std::unique_ptr<rio_dir> holderRoot = holder->GetRootDirectory();
            if (!holderRoot) continue;
            std::string bytes;
            if (!read_whole_file(*holderRoot, file.substr(3), bytes)) continue;
            // The file must hold whole sectors: 512 or 1024 bytes pass, 700 do not. Zero needs its
            // own test, since 0 % 512 is 0 and the view below takes 512 bytes.
            if (bytes.empty() || bytes.size() % kSectorBytes != 0) continue;
            const int code = classify_boot_sector(holder->GetFileSystemKind(),
                                                  Common::Layout::ByteView(bytes.data(), kSectorBytes));
            if (code == kLoaderDos) DetectWin9x(bootPartition);
        }
    }
}

// Goes by the type byte alone, without opening the partition, so the entry has no system folder
// and one partition fills both roles. Types outside the switch add nothing.
void os_iterator_impl::DetectByPartitionType(const partition_info& partition) {
    int kind;
    switch (partition.GetType()) {
        case 0x63: kind = kOsScoUnix; break;
        case 0x82: kind = kOsSolaris; break;
        case 0x83: kind = kOsLinux; break;
        case 0xEB: kind = kOsBeos; break;
        case 0xA5: kind = kOsBsd; break;
        case 0x4D: case 0x4E: case 0x4F: kind = kOsQnx; break;
        case 0xAB: kind = kOsMacos; break;
        default: return;
    }
    os_info_impl entry;
    entry.kind_ = kind;
    entry.name_ = os_kind_display_name(kind);
    entry.boot_ = Shared(partition);
    entry.system_ = Shared(partition);
    AddOs(entry);
}

}  // namespace

std::unique_ptr<os_iterator> create_os_iterator(const computer_info& computer) {
    return std::unique_ptr<os_iterator>(new (std::nothrow) os_iterator_impl(computer));
}

// Detection runs in the iterator's constructor, so a factory set here affects only iterators made
// afterwards; those already made keep their results.
void set_vista_boot_parser_factory(vista_boot_parser_factory factory) { g_vistaFactory = factory; }

}  // namespace qzv
