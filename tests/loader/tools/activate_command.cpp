// The tool's "activate" command: the loader activation over disk images.
//   activate IMG[,IMG2...] LOADER_IMAGE [options]
//     --kernel FILE [--kernel-params TEXT]   --ramdisk FILE
//     --run NAME=FILE   --file NAME=FILE     --ramdisk-file PATH=FILE
//     --display TEXT    --config FILE        --flags N   --name FINAL
//     --kvt             --sysboot-active     --folder NAME (loader folder)
//     --mbr-output FILE (the activation sector goes there, not to the disk)
//     --rollback (undoes the activation afterwards: "rollback 0x...")
//   Test switches: --pending (the engine holds operations), --bad-alloc
//     (the engine runs out of memory), --fail-mbr-write (sector 0 of the
//     first disk cannot be written), --unmovable (a stand-in for the snapshot
//     library that makes plain files), --snapshot (unmovable files through
//     the stand-in snapshot library on the mounted volume), --snapshot-delete-fails,
//     --fail-write-at N (the Nth sector write to the first disk fails, all
//     others go through), --live-os ROOT (the running Windows is in ROOT on
//     the partition "disk1-part1").
// Prints "stored DIR NAME" per produced file and "batch N" (the deferred-
// commit level afterwards), or "error 0x..." and exits 1.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "common/convert.h"
#include "config/archive/memory_file.h"
#include "fdisk/simple_disk.h"
#include "image_activation_machine.h"
#include "file/posix_dir.h"
#include "loader/activator.h"
#include "support/file_bytes.h"

namespace {

// Runs one loader activation over disk images and prints the outcome as plain lines that a test
// can compare. The options are read twice: the first pass picks the switches that shape the disks
// and the machine, the second fills the activator, which is created in between from the loader
// image's folder. Failures are injected by wrapping the first disk or by replacing parts of the
// machine, so the activator itself runs unchanged. Proceed comes before the stored files are
// listed, and Rollback comes last, on the same activator and machine, because it undoes that run.
// Host files are read whole into memory files, and a path that cannot be opened gives null.
std::shared_ptr<si_file> HostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    const std::vector<char> bytes = Testing::ReadRest<std::vector<char>>(in);
    std::shared_ptr<Common::MemoryFile> file(Common::MemoryFile::Create());
    uint32_t done = 0;
    if (!bytes.empty()) file->write(bytes.data(), uint32_t(bytes.size()), &done);
    file->seek_begin(0);
    return file;
}

// Sector 0 refuses writes: the switch to the loader fails.
class RefusingMbrDisk : public Fdisk::SimpleDisk {
public:
    explicit RefusingMbrDisk(std::shared_ptr<Fdisk::SimpleDisk> base) : base_(std::move(base)) {}
    uint32_t GetSectorSize() const override { return base_->GetSectorSize(); }
    uint64_t GetLastSector() const override { return base_->GetLastSector(); }
    Fdisk::ChsAddress GetGeometry() const override { return base_->GetGeometry(); }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        // The test looks at the first sector of the request: a longer write that starts at 0 is
        // refused whole, one that starts at 1 goes through. Reads of sector 0 still work.
        if (operation == Fdisk::kIoWrite && sector == 0) return Common::Error(1, 0x00B1F001, 0x40009);
        return base_->Io(operation, sector, buffer, count);
    }

private:
    std::shared_ptr<Fdisk::SimpleDisk> base_;
};

// The Nth write to the disk fails; the others go through.
class NthWriteFailingDisk : public Fdisk::SimpleDisk {
public:
    // `failing` counts from 1, as the counter is raised before it is compared.
    NthWriteFailingDisk(std::shared_ptr<Fdisk::SimpleDisk> base, uint32_t failing)
        : base_(std::move(base)), failing_(failing) {}
    uint32_t GetSectorSize() const override { return base_->GetSectorSize(); }
    uint64_t GetLastSector() const override { return base_->GetLastSector(); }
    Fdisk::ChsAddress GetGeometry() const override { return base_->GetGeometry(); }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        // The order of the two tests matters: reads stop at the first one and do not raise the
        // counter. With failing_ = 3, writes 1 and 2 reach the base disk, the third returns the
        // error and the fourth goes through. A call counts once, however many sectors it carries.
        if (operation == Fdisk::kIoWrite && ++writes_ == failing_) return Common::Error(2, 0x00B1F001, 0x40009);
        return base_->Io(operation, sector, buffer, count);
    }
    uint32_t Writes() const { return writes_; }

private:
    std::shared_ptr<Fdisk::SimpleDisk> base_;
    uint32_t failing_;
    uint32_t writes_ = 0;
};

// The running Windows as the live-OS description sees it.
class FixedLiveOs : public LoaderActivator::LiveOsMachine {
public:
    explicit FixedLiveOs(std::u16string root) : root_(std::move(root)) {}
    bool HasLocalComputer() override { return true; }
    bool GetWindowsFolder(std::u16string& path) override {
        path = root_;
        return true;
    }
    // The requested path is ignored; the host's root folder stands in for whichever folder is
    // asked for.
    i_dir* OpenFolder(const std::u16string&) override { return new posix_dir("/"); }
    std::optional<std::u16string> PartitionTextId(i_dir&) override { return std::u16string(u"disk1-part1"); }

private:
    std::u16string root_;
};

// Creates and deletes ordinary files through the folder it is given; nothing here pins their
// sectors.
class PlainUnmovableFiles : public LoaderActivator::UnmovableFiles {
public:
    Common::Error Create(rio_dir& dir, const std::u16string& name, std::shared_ptr<rio_file>& file) override {
        file.reset(dir.create_file(name.c_str(), false, nullptr));
        // A null file is the sign of failure; the reason is then fetched from the folder, which
        // also clears it there.
        return file ? Common::Error() : dir.take_error();
    }
    Common::Error Delete(rio_dir& dir, const std::u16string& name) override {
        dir.delete_file(name.c_str());
        return dir.take_error();
    }
};

class OutOfMemoryMachine : public LoaderTest::ImageActivationMachine {
public:
    using ImageActivationMachine::ImageActivationMachine;
    // Throws from inside the engine's own call, so the exception has to travel out through Proceed
    // and shows how the engine unwinds its batch level.
    bool HasPendingOperations() override { throw std::bad_alloc(); }
};

// Cuts at the first '=', so "A=b=c" gives "A" and "b=c". Without a '=' the whole item is the name
// and the second part is empty; the npos check is needed because npos + 1 wraps to 0 and would
// return the whole item again.
std::pair<std::string, std::string> Split(const std::string& item) {
    const size_t at = item.find('=');
    return {item.substr(0, at), at == std::string::npos ? std::string() : item.substr(at + 1)};
}

}  // namespace

// argv starts after the command's name: the image list, the loader image, then the options from
// index 2. Returns 2 for too few arguments, 1 for a failure and 0 for success.
int ActivateCommand(int argc, char** argv, uint32_t sector_size) {
    if (argc < 2) return 2;
    std::vector<std::shared_ptr<Fdisk::SimpleDisk>> disks;
    std::string images = argv[0];
    bool fail_mbr_write = false, bad_alloc = false, pending = false, unmovable = false, snapshot = false,
         snapshot_delete_fails = false;
    uint32_t fail_write_at = 0;
    std::unique_ptr<FixedLiveOs> live_os;
    // These switches are needed before the disks are opened and the machine is built; other
    // options are left to the second pass.
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--live-os" && i + 1 < argc) live_os = std::make_unique<FixedLiveOs>(Common::WideFromNarrow(argv[i + 1]));
        // Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0. A value of 0 leaves
        // the disk unwrapped.
        if (option == "--fail-write-at" && i + 1 < argc) fail_write_at = uint32_t(std::strtoul(argv[i + 1], nullptr, 0));
        fail_mbr_write |= option == "--fail-mbr-write";
        bad_alloc |= option == "--bad-alloc";
        pending |= option == "--pending";
        unmovable |= option == "--unmovable";
        snapshot |= option == "--snapshot";
        snapshot_delete_fails |= option == "--snapshot-delete-fails";
    }
    // The bound is inclusive, so the list yields at least one item. For "a.img,b.img" (11
    // characters) the items start at 0 and 6, and the next start, 12, ends the loop.
    for (size_t start = 0; start <= images.size();) {
        size_t end = images.find(',', start);
        if (end == std::string::npos) end = images.size();
        auto disk = std::make_shared<Fdisk::ImageDisk>();
        Common::Error error = disk->Open(images.substr(start, end - start), false, sector_size);
        if (error.Code() != 0) {
            std::printf("error 0x%X\n", error.Code());
            return 1;
        }
        // An empty list marks the first disk, the only one that is wrapped. If both failure
        // switches are given, this one wins and no write counter is made.
        if (fail_mbr_write && disks.empty()) {
            disks.push_back(std::make_shared<RefusingMbrDisk>(disk));
        } else if (fail_write_at && disks.empty()) {
            disks.push_back(std::make_shared<NthWriteFailingDisk>(disk, fail_write_at));
        } else {
            disks.push_back(disk);
        }
        start = end + 1;
    }
    std::unique_ptr<LoaderTest::ImageActivationMachine> machine(
        bad_alloc ? new OutOfMemoryMachine(disks) : new LoaderTest::ImageActivationMachine(disks));
    machine->pending_ = pending;
    PlainUnmovableFiles plain;
    // The machine gets plain pointers to objects owned by this function, here and for live_os_
    // below, which is null without --live-os.
    if (unmovable) machine->unmovable_ = &plain;
    machine->snapshot_on_volume_ = snapshot;
    machine->live_os_ = live_os.get();
    machine->fail_snapshot_delete_ = snapshot_delete_fails;

    // The loader image's folder stands for the program's folder, whose
    // "lodekit.sys" is the default image; the given file replaces it.
    std::string image = argv[1];
    // "dir/lodekit.sys" gives the folder "dir"; a bare file name gives the current folder.
    const size_t slash = image.rfind('/');
    auto program_dir = std::make_shared<posix_dir>(slash == std::string::npos ? "." : image.substr(0, slash));
    std::shared_ptr<LoaderActivator::Activator> activator;
    // Creation reports failure by throwing a Common::Error, while Proceed and Rollback below
    // return theirs.
    try {
        activator = LoaderActivator::CreateActivator(program_dir);
    } catch (const Common::Error& error) {
        std::printf("error 0x%X\n", error.Code());
        return 1;
    }
    activator->SetLoaderImageFile(HostFile(image));
    uint32_t flags = 0;
    bool rollback = false;
    std::string kernel, kernel_params, mbr_output;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        // An option that needs a value but stands last matches no branch and is skipped, as is an
        // unknown one.
        const bool has_value = i + 1 < argc;
        if (option == "--kernel" && has_value) {
            kernel = argv[++i];
        } else if (option == "--kernel-params" && has_value) {
            kernel_params = argv[++i];
        } else if (option == "--ramdisk" && has_value) {
            activator->SetRamdiskFile(HostFile(argv[++i]));
        } else if (option == "--run" && has_value) {
            auto [name, path] = Split(argv[++i]);
            activator->AddLoaderFileObject(HostFile(path), name, std::string());
        } else if (option == "--file" && has_value) {
            auto [name, path] = Split(argv[++i]);
            activator->AddBootFileObject(HostFile(path), name);
        } else if (option == "--ramdisk-file" && has_value) {
            auto [path, file] = Split(argv[++i]);
            activator->AddRamdiskFileObject(HostFile(file), Common::WideFromNarrow(path.c_str()));
        } else if (option == "--display" && has_value) {
            activator->AddDisplayLine(argv[++i]);
        } else if (option == "--config" && has_value) {
            activator->SetConfigurationFile(HostFile(argv[++i]));
        } else if (option == "--flags" && has_value) {
            flags = uint32_t(std::strtoul(argv[++i], nullptr, 0));
        } else if (option == "--name" && has_value) {
            activator->SetContainerName(Common::WideFromNarrow(argv[++i]));
        } else if (option == "--folder" && has_value) {
            activator->SetLoaderName(argv[++i]);
        } else if (option == "--kvt") {
            LoaderActivator::AddKvtMarker(*activator);
        } else if (option == "--sysboot-active") {
            activator->SetSystemBootActive();
        } else if (option == "--mbr-output" && has_value) {
            mbr_output = argv[++i];
        } else if (option == "--rollback") {
            rollback = true;
        } else if ((option == "--fail-write-at" || option == "--live-os") && has_value) {
            // The first pass has used the value; it is stepped over here so that it is not read as
            // an option itself.
            ++i;
        }
    }
    // Set after the loop so that --kernel and --kernel-params may come in either order. Parameters
    // without a kernel are dropped.
    if (!kernel.empty()) activator->SetKernelFile(HostFile(kernel), kernel_params);
    std::shared_ptr<Common::MemoryFile> sector_out(Common::MemoryFile::Create());
    // Passed only on request, since its presence is what diverts the sector from the disk. The
    // activator gets a bare pointer, so sector_out has to live until Proceed is done.
    if (!mbr_output.empty()) activator->SetMbrOutputFile(sector_out.get());
    Common::Error error;
    try {
        error = activator->Proceed(*machine, flags);
    } catch (const std::bad_alloc&) {
        // The batch level is printed on this path and the error path too, so a test can see
        // whether a failed run left commits deferred.
        std::printf("bad_alloc batch %d\n", machine->batch_level_);
        return 1;
    }
    if (error.Code() != 0) {
        std::printf("error 0x%X\nbatch %d\n", error.Code(), machine->batch_level_);
        return 1;
    }
    for (auto it = activator->GetStoredFiles(); !it->AtEnd(); it->Next()) {
        auto dir = it->GetDirectory();
        // Without a folder the path is printed as an empty string.
        const char16_t* path = dir ? dir->path_text() : nullptr;
        std::printf("stored %s %s\n", path ? Common::NarrowFromWide(path).c_str() : "",
                    Common::NarrowFromWide(it->GetName().c_str()).c_str());
    }
    std::printf("batch %d\n", machine->batch_level_);
    // The cast succeeds only with --fail-write-at. An N beyond the last write makes nothing fail
    // and yields the total, which tells a test how many failure points there are. Writes of a
    // later rollback are not in it.
    if (auto* counting = dynamic_cast<NthWriteFailingDisk*>(disks.front().get()))
        std::printf("writes %u\n", counting->Writes());
    if (!mbr_output.empty()) {
        std::FILE* out = std::fopen(mbr_output.c_str(), "wb");
        const size_t size = size_t(sector_out->size());
        // An empty sector file skips fwrite. The result of fclose counts as well, because buffered
        // bytes may reach the file only then.
        if (!out || (size && std::fwrite(sector_out->data(), 1, size, out) != size) || std::fclose(out) != 0) return 1;
    }
    if (rollback) {
        // Runs after the output file is written, so that file keeps the activation sector. The
        // code is printed even when it is 0.
        Common::Error undone = activator->Rollback(*machine);
        std::printf("rollback 0x%X\n", undone.Code());
        if (undone.Code() != 0) return 1;
    }
    return 0;
}
