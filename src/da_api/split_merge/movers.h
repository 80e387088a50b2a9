// The movers of a split or merge: each moves one file-system object from
// the source partition to the destination partition, one phase per
// Execute call, and leaves a result code that the mover list turns into its
// status word and the object's entry state.  A source object goes only once
// its copy at the destination is durable; an entry already present at the
// destination is never replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "da_api/split_merge/partition_mounter.h"

namespace parter_operation {

// Attribute bits the movers read, and the word of a file system that keeps
// none.
constexpr uint32_t kAttributeReadOnly = 0x1;
constexpr uint32_t kAttributeReparse = 0x400;
constexpr uint32_t kAttributeCompressed = 0x800;
constexpr uint32_t kAttributeEncrypted = 0x4000;
constexpr uint32_t kNoWord = 0xFFFFFFFF;

// The step interface of anything that can be prepared and moved.
class Mover {
public:
    virtual ~Mover() = default;
    virtual double GetReservePercent() = 0;
    virtual void SetReservePercent(double percent) = 0;
    virtual bool Prepare() = 0;
    virtual bool Execute() = 0;
    virtual uint64_t GetTotal() = 0;
    virtual uint64_t GetDone() = 0;
};

enum MoverResult : int32_t {
    kMoverReady = 0,
    kMoverNew = 1,
    kMoverDataMoved = 2,
    kMoverNeedResize = 3,
    kMoverMoved = 10,
    kMoverNoRoom = 11,
    kMoverNoDestinationEntry = 20,
    kMoverSourceFailed = 22,
    kMoverDestinationFailed = 23,
    kMoverSourceDirFailed = 24,
    kMoverDestinationDirFailed = 25,
    kMoverLinkRefused = 29,
    kMoverReorderFailed = 30,
};

struct MoverMetadata {
    bool copySecurity = false;
    int64_t writeTime = 0;
    int64_t creationTime = 0;
    int64_t accessTime = 0;
    uint32_t attributes = 0xFFFFFFFF;
    uint32_t mode = 0xFFFFFFFF;
    std::vector<uint8_t> security;
};

class MoverObjectBase : public virtual Mover {
public:
    MoverObjectBase(Mounter& source, Mounter& destination, std::u16string sourceDirectory, std::u16string sourceName,
                    std::u16string destinationDirectory, std::u16string destinationName);

    double GetReservePercent() override { return reservePercent_; }
    void SetReservePercent(double percent) override { reservePercent_ = percent; }
    bool Prepare() override;
    bool Execute() override;
    uint64_t GetTotal() override { return 0; }
    uint64_t GetDone() override { return 0; }

    virtual bool BeforeExecute();
    virtual bool AfterExecute();
    // The run stops while this object waits for room: it stays where it
    // was, and nothing it began at the destination is left there.
    virtual void GiveUp() {}
    int32_t GetResult() const { return result_; }
    void SetResult(int32_t code) {
        result_ = code;
        resultSet_ = true;
    }
    void SetCopySecurity(bool copy) { metadata_.copySecurity = copy; }

protected:
    // One unit of the object's own work.
    virtual bool Work() = 0;
    void CaptureMetadata(rio_dir& directory, i_dir::iterator& entry);
    // At creation (encryption, compression, attributes) or at the end
    // (times, attributes, mode, security); false with result 20 when the
    // destination entry is missing.
    bool ApplyMetadata(bool atCreation);
    // The directory strings, separator-terminated.
    std::u16string SourceDir();
    std::u16string DestinationDir();
    // The source directory (else result 24) and the destination directory
    // (else result 25); none on failure.
    std::unique_ptr<rio_dir> OpenSourceFolder();
    std::unique_ptr<rio_dir> OpenDestinationFolder();

    MoverMetadata metadata_;
    double reservePercent_ = 3.0;
    int32_t result_ = kMoverNew;
    bool resultSet_ = false;
    Mounter& source_;
    Mounter& destination_;
    std::u16string sourceDirectory_, sourceName_, destinationDirectory_, destinationName_;
};

class MoverFile : public MoverObjectBase {
public:
    using MoverObjectBase::MoverObjectBase;
    static constexpr uint32_t kChunk = 0x700000;
    static constexpr uint64_t kSourceHeldBack = 0x800000;

    // A step that ends the mover in failure while the source file is still
    // whole removes the mover's own copy at the destination: the file stays
    // on the source only, with no partial namesake beside the moved tree.
    bool Execute() override;
    bool BeforeExecute() override;
    // A copy begun while the source file is still whole goes; a source
    // already cut keeps its head and the copy its tail.
    void GiveUp() override;
    uint64_t GetTotal() override { return fileSize_; }
    uint64_t GetDone() override { return moved_ < fileSize_ ? moved_ : fileSize_; }

protected:
    bool Work() override;

private:
    void RemoveOwnCopy();

    // Both release the source file before they delete it.
    bool NormalMode(rio_dir& sourceDir, std::unique_ptr<rio_file>& source, rio_file& target);
    bool ConsumeSource(rio_dir& sourceDir, std::unique_ptr<rio_file>& source, rio_file& target);
    bool Reorder(rio_file& target);
    // Makes the destination's data and entry durable; false with result 23.
    bool MakeDurable(rio_file& target);
    // A new, empty destination file (the mover's own).
    bool CreateDestination();

    uint64_t moved_ = 0;
    uint64_t fileSize_ = 0;
    bool twoPhase_ = false;
    bool sourceConsumed_ = false;
    uint64_t reorderOffset_ = 0;
    bool createdDestination_ = false;  // the destination file is the mover's own
    bool sourceTouched_ = false;       // the source was cut or deleted
};

class MoverSymbolicLink : public MoverObjectBase {
public:
    using MoverObjectBase::MoverObjectBase;

protected:
    bool Work() override;
};

class MoverHardLink : public MoverObjectBase {
public:
    MoverHardLink(Mounter& source, Mounter& destination, std::u16string sourceDirectory, std::u16string sourceName,
                  std::u16string destinationDirectory, std::u16string destinationName, std::u16string firstLink)
        : MoverObjectBase(source, destination, std::move(sourceDirectory), std::move(sourceName),
                          std::move(destinationDirectory), std::move(destinationName)),
          firstLink_(std::move(firstLink)) {}

protected:
    bool Work() override;

private:
    std::u16string firstLink_;
};

class MoverDirectory : public MoverObjectBase {
public:
    using MoverObjectBase::MoverObjectBase;
    bool BeforeExecute() override;

protected:
    bool Work() override;
};

// None when the source entry does not exist.
std::unique_ptr<MoverObjectBase> MakeMover(Mounter& source, Mounter& destination, const std::u16string& sourceDirectory,
                                           const std::u16string& sourceName,
                                           const std::u16string& destinationDirectory,
                                           const std::u16string& destinationName);
std::unique_ptr<MoverObjectBase> MakeHardLinkMover(Mounter& source, Mounter& destination,
                                                   const std::u16string& sourceDirectory,
                                                   const std::u16string& sourceName,
                                                   const std::u16string& destinationDirectory,
                                                   const std::u16string& destinationName,
                                                   const std::u16string& firstLink);

// Releases the two process-wide move buffers; the next copy makes them again.
void FreeMoveBuffers();

// Whether a listing that stopped ended at its last entry: an iterator
// that stops on anything but the end of its entries (a read error, a
// damaged folder) has not listed the whole folder.  A missing iterator
// lists nothing.
bool ListedToTheEnd(const i_dir::iterator* it);

}  // namespace parter_operation
