// The loader activator: installs the boot-time loader.  The caller hands
// every input over through the setters, then calls Proceed once: inside the
// engine's deferred-commit mode it chooses the target and container, saves
// the MBR, appends to the ramdisk, writes the loader area, points sector 0
// at the loader boot sector and renames the container.  Rollback undoes a
// finished activation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "file/file_object.h"
#include "loader/activation_context.h"
#include "loader/loader_store_writer.h"

namespace LoaderActivator {

class Activator {
public:
    virtual ~Activator();
    virtual void SetLoaderName(const std::string& name) = 0;
    virtual void SetLoaderImageFile(std::shared_ptr<si_file> file) = 0;
    virtual void SetLoaderImage(std::shared_ptr<i_dir> dir, const std::u16string& name, uint32_t flags) = 0;
    virtual void SetKernelFile(std::shared_ptr<si_file> file, const std::string& parameters) = 0;
    virtual void SetKernel(std::shared_ptr<i_dir> dir, const std::u16string& name, const std::string& parameters,
                           uint32_t flags) = 0;
    virtual void SetRamdiskFile(std::shared_ptr<si_file> file) = 0;
    virtual void SetRamdisk(std::shared_ptr<i_dir> dir, const std::u16string& name, uint32_t flags) = 0;
    virtual void SetTargetDirectory(std::shared_ptr<rio_dir> dir) = 0;
    virtual void SetContainerName(const std::u16string& name) = 0;
    virtual void SetTargetContainer(std::shared_ptr<rio_dir> dir, std::shared_ptr<rio_file> file) = 0;
    virtual void SetMbrOutputFile(o_file* file) = 0;
    virtual void AddLoaderFile(std::shared_ptr<i_dir> dir, const std::u16string& name, const std::string& target,
                               const std::string& parameters, uint32_t flags) = 0;
    virtual void AddLoaderFileObject(std::shared_ptr<si_file> file, const std::string& target,
                                     const std::string& parameters) = 0;
    virtual void AddBootFile(std::shared_ptr<i_dir> dir, const std::u16string& name, const std::string& target,
                             uint32_t flags) = 0;
    virtual void AddBootFileObject(std::shared_ptr<si_file> file, const std::string& target) = 0;
    virtual void AddDisplayLine(const std::string& text) = 0;
    virtual void SetSystemBootActive() = 0;
    virtual void SetSystemBootPartition(const SystemBootPartition& partition) = 0;
    virtual void AddRamdiskFile(std::shared_ptr<i_dir> dir, const std::u16string& name,
                                const std::u16string& ramdisk_path) = 0;
    virtual void AddRamdiskFileObject(std::shared_ptr<si_file> file, const std::u16string& ramdisk_path) = 0;
    virtual void SetConfigurationFile(std::shared_ptr<si_file> file) = 0;
    virtual void SetConfiguration(std::shared_ptr<i_dir> dir, const std::u16string& name) = 0;
    virtual void SetConfigurationText(const std::string& text) = 0;
    // The empty error on success; every failure is logged and returned.
    virtual Common::Error Proceed(ActivationMachine& machine, uint32_t flags) = 0;
    virtual Common::Error Rollback(ActivationMachine& machine) = 0;
    virtual std::unique_ptr<FileIterator> GetStoredFiles() = 0;
};

// A new activator whose loader image is "lodekit.sys" of the program's own
// folder; throws "Exe dir not defined" (0x5F000A) without that folder.
std::shared_ptr<Activator> CreateActivator(std::shared_ptr<i_dir> program_dir);

// Stores an empty "kvt.dat" (the backup product's marker).
void AddKvtMarker(Activator& activator);

}  // namespace LoaderActivator
