// What the command interface and the OS and boot inspection share: the
// interfaces of the computers of the inspection view (their identifiers, the
// computer information, its iterator and the workspace that is the view's
// root), the boot fix-up that the commit's watcher runs, and the release of
// the file systems that inspection keeps open.
//
// The interfaces are declared here, once, so that the command interface can
// hand identifiers and workspaces to the boot fix-up without depending on
// the inspection library; the inspection library (os_inspection/model.h)
// declares the rest of the view and fills the seam with its own objects
// (`qzv::connect_os_inspection`).  Until it does, the default objects keep
// what they are given, the default workspace holds no computer and the
// default fix-up finds no installation to fix.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

class file_object;
class rio_dir;

namespace Engine {
struct VolumeIdentification;
}

namespace qzv {

using Guid16 = std::array<uint8_t, 16>;

class partition_info;
class disk_info;
class disk_iterator;
class volume_location;
class computer_info;

// ---- identifiers of computers and archive points -------------------------------
//
// Identifiers compare by double dispatch: IsEqual asks the other identifier
// to compare itself with this one's concrete kind.  Only the engine kind
// exists; the further overload slots are kept for kinds this system does not
// implement and answer false, so identifiers of different kinds never match.

class da1_computer_identifier;
class da1_pit_identifier;
struct reserved_identifier_kind_a {};
struct reserved_identifier_kind_b {};
struct reserved_identifier_kind_c {};

class computer_identifier {
public:
    virtual ~computer_identifier() = default;
    virtual std::unique_ptr<computer_identifier> Clone() const = 0;
    virtual bool IsEqual(const computer_identifier& other) const = 0;
    virtual bool IsSameAs(const da1_computer_identifier& other) const = 0;
    virtual bool IsSameAs(const reserved_identifier_kind_a&) const = 0;
    virtual bool IsSameAs(const reserved_identifier_kind_b&) const = 0;
};

class computer_identifier_base : public computer_identifier {
public:
    bool IsSameAs(const da1_computer_identifier&) const override { return false; }
    bool IsSameAs(const reserved_identifier_kind_a&) const override { return false; }
    bool IsSameAs(const reserved_identifier_kind_b&) const override { return false; }
};

// Names one archive point of a machine seen through a backup archive.
class pit_identifier {
public:
    virtual ~pit_identifier() = default;
    virtual std::unique_ptr<pit_identifier> Clone() const = 0;
    virtual bool IsEqual(const pit_identifier& other) const = 0;
    virtual bool IsSameAs(const da1_pit_identifier& other) const = 0;
};

class pit_identifier_base : public pit_identifier {
public:
    bool IsSameAs(const da1_pit_identifier&) const override { return false; }
};

// The engine's kinds: the computer id of queries 48, and an archive point as
// (computer id, archive disk number of query 228).
class da1_computer_identifier : public computer_identifier_base {
public:
    explicit da1_computer_identifier(uint64_t id) : id_(id) {}
    uint64_t Id() const { return id_; }
    std::unique_ptr<computer_identifier> Clone() const override;
    bool IsEqual(const computer_identifier& other) const override { return other.IsSameAs(*this); }
    using computer_identifier_base::IsSameAs;
    bool IsSameAs(const da1_computer_identifier& other) const override { return other.id_ == id_; }

private:
    uint64_t id_;
};

class da1_pit_identifier : public pit_identifier_base {
public:
    da1_pit_identifier(uint64_t computerId, uint64_t archiveDisk) : computer_(computerId), archiveDisk_(archiveDisk) {}
    uint64_t ComputerId() const { return computer_; }
    uint64_t ArchiveDisk() const { return archiveDisk_; }
    std::unique_ptr<pit_identifier> Clone() const override;
    bool IsEqual(const pit_identifier& other) const override { return other.IsSameAs(*this); }
    bool IsSameAs(const da1_pit_identifier& other) const override {
        return other.computer_ == computer_ && other.archiveDisk_ == archiveDisk_;
    }

private:
    uint64_t computer_;
    uint64_t archiveDisk_;
};

// ---- computers and the workspace -------------------------------------------------

class computer_info;
class computer_iterator;

class computer_info {
public:
    virtual ~computer_info() = default;
    virtual std::unique_ptr<disk_iterator> CreateDiskIterator() const = 0;
    virtual std::unique_ptr<computer_info> Clone() const = 0;
    virtual bool IsLocal() const = 0;
    virtual bool IsArchive() const = 0;
    virtual bool IsEmulated() const = 0;
    virtual std::unique_ptr<partition_info> FindPartitionOfFile(file_object* file) const = 0;
    virtual std::unique_ptr<partition_info> FindPartitionByDriveLetter(char letter, int view) const = 0;
    virtual std::unique_ptr<partition_info> FindPartitionByGuid(const Guid16& guid) const = 0;
    virtual std::unique_ptr<partition_info> FindPartitionByCurrentDriveLetter(char letter) const = 0;
    virtual std::unique_ptr<disk_info> FindDiskByBiosNumber(uint8_t number, const pit_identifier* pit) const = 0;
    virtual std::unique_ptr<disk_info> FindDiskBySignature(uint32_t signature, const pit_identifier* pit) const = 0;
    virtual Guid16 GetParameterGuid() const = 0;
    virtual std::string GetParameterText() const = 0;
    virtual Common::Error ResolvePath(const std::u16string& path, std::unique_ptr<partition_info>& partition,
                                      std::unique_ptr<disk_info>& disk) const = 0;
    virtual std::unique_ptr<volume_location> GetLocationOfFile(file_object* file) const = 0;
    virtual std::unique_ptr<computer_identifier> GetIdentifier() const = 0;
};

// Positioned on the first computer or already past the end.
class computer_iterator {
public:
    virtual ~computer_iterator() = default;
    virtual bool IsValid() const = 0;
    virtual void Next() = 0;
    virtual std::unique_ptr<computer_info> Get() const = 0;
};

// The root of a view.
class computers_workspace {
public:
    virtual ~computers_workspace() = default;
    virtual std::unique_ptr<computer_info> GetLocalComputer() const = 0;
    virtual std::unique_ptr<computers_workspace> Clone() const = 0;
    virtual std::unique_ptr<computer_iterator> CreateComputerIterator() const = 0;
    virtual bool HasMarks() const = 0;
    virtual void SaveSelection() = 0;
    virtual void RestoreSelection() = 0;
    virtual void StopRecording() = 0;
    virtual void Reserved8(uint32_t, uint32_t) = 0;
    virtual void SetBatchMode(bool enter) = 0;
    virtual bool GetCallerFlag() const = 0;
};

using ComputerIds = std::vector<std::unique_ptr<computer_identifier>>;
using PitIds = std::vector<std::unique_ptr<pit_identifier>>;

// The boot fix-up around a commit.  `Prepare` runs before the pending
// commands are replayed, on the old layout, with the computers before the
// change (A), the archive points (B) and the computers after it (C);
// `Apply` runs on the new layout with C.
class boot_restore {
public:
    virtual ~boot_restore() = default;
    virtual Common::Error Prepare(computers_workspace& workspace, const ComputerIds& before, const PitIds& points,
                                  const ComputerIds& after) = 0;
    virtual Common::Error Apply(computers_workspace& workspace, const ComputerIds& after) = 0;
};

struct InspectionSeam {
    std::unique_ptr<boot_restore> (*createBootRestore)() = nullptr;
    std::unique_ptr<computers_workspace> (*createWorkspace)() = nullptr;
    std::unique_ptr<computer_identifier> (*createComputerIdentifier)(uint32_t low, uint32_t high) = nullptr;
    std::unique_ptr<pit_identifier> (*createPitIdentifier)(uint32_t computerLow, uint32_t computerHigh,
                                                          uint32_t indexLow, uint32_t indexHigh) = nullptr;
    // Empties the mount cache; the first write-back failure of its drivers.
    Common::Error (*releasePartitionFileSystems)() = nullptr;
    // The inspection's mount cache: the root directory (owned by the
    // caller) of the file system on the engine partition with that id, in
    // the inspection's mode (0 the system's view when it has one, 1 only the
    // program's own drivers); null when it cannot be opened.
    rio_dir* (*openPartitionFileSystem)(uint64_t partitionId, uint8_t mode) = nullptr;
    // The location record of a file or folder object: the engine holder it
    // lies on, or its computer and path; an error for an object that cannot
    // say where it lies.
    Common::Error (*identifyFileLocation)(file_object* object, Engine::VolumeIdentification& out) = nullptr;
};

// Null members keep the default behaviour.
void SetInspectionSeam(const InspectionSeam& seam);
void ResetInspectionSeam();
// Sets only the release of cached file systems (the inspection library
// connects itself when it caches its first driver).
void SetPartitionFileSystemRelease(Common::Error (*release)());

std::unique_ptr<boot_restore> create_boot_restore();
std::unique_ptr<computers_workspace> create_computers_workspace();
// By default the engine's kinds (`da1_computer_identifier`,
// `da1_pit_identifier`) of the words joined to 64 bits.
std::unique_ptr<computer_identifier> CreateComputerIdentifier(uint32_t low, uint32_t high);
std::unique_ptr<pit_identifier> CreatePitIdentifier(uint32_t computerLow, uint32_t computerHigh, uint32_t indexLow,
                                                    uint32_t indexHigh);
// No cached file-system driver may outlive the layout it was opened on.
// The first write-back failure of the released drivers: what was written
// through them before may not be on the disks.
Common::Error release_partition_file_systems();
// The command interface's opener of a partition's file system: through the
// inspection's mount cache, in mode 1 when writing is wanted, else 0.
// `connected` tells whether the inspection library provides the cache;
// without it the answer is null.
rio_dir* open_holder_file_system(uint64_t partitionId, bool readWrite, bool& connected);
// Where a file or folder object that a client hands over lies, as the
// inspection reads it.  Without the inspection library every object answers
// as the base file object does: "The operation is not supported."
Common::Error identify_file_location(file_object* object, Engine::VolumeIdentification& out);

}  // namespace qzv
