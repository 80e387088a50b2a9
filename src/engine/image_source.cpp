// Serves disk image files as emulated disks through a chain of layers: a traced device passes each
// transfer to the image's error mapper, which sits on the image file. Keys are permanent and name
// an image, while numbers count the images not withdrawn and shift when one goes. Withdrawn images
// stay in the list, which keeps keys unique and the layers under open devices alive. Devices share
// the source's trace and its lock, so the source must outlive them.
#define WZT_SOURCE_ID 0x00E01152
#include "engine/image_source.h"

#include <algorithm>
#include <cstring>

#include "engine/engine_error.h"

namespace Engine {

// The mapper points at the file member, so an image lives on the heap, where growth of the list
// cannot move it. Declared last, the mapper is destroyed before the file it uses.
struct ImageEmulationSource::Image {
    uint64_t key = 0;
    bool withdrawn = false;
    std::string path;
    Fdisk::ImageDisk file;
    std::unique_ptr<Fdisk::ErrorSimulation::SimpleDiskErrorMapper> mapper;
};

namespace {

// The device handed to the computer: the error mapper of the image with
// every transfer traced.
class TracedDisk : public Fdisk::SimpleDisk {
public:
    // Takes no ownership: all three pointers belong to the source.
    TracedDisk(Fdisk::SimpleDisk* inner, uint32_t key, std::vector<TraceRecord>* trace, std::mutex* lock)
        : inner_(inner), key_(key), trace_(trace), lock_(lock) {}
    uint32_t GetSectorSize() const override { return inner_->GetSectorSize(); }
    uint64_t GetLastSector() const override { return inner_->GetLastSector(); }
    Fdisk::ChsAddress GetGeometry() const override { return inner_->GetGeometry(); }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        Common::Error error = inner_->Io(operation, sector, buffer, count);
        // Locked after the transfer, so slow transfers don't block each other; records therefore
        // appear in order of completion, failed ones included.
        std::lock_guard<std::mutex> hold(*lock_);
        trace_->push_back(TraceRecord{key_, operation, sector, count, !error.IsEmpty()});
        return error;
    }

private:
    Fdisk::SimpleDisk* inner_;
    uint32_t key_;
    std::vector<TraceRecord>* trace_;
    std::mutex* lock_;
};

}  // namespace

ImageEmulationSource::ImageEmulationSource() = default;
// Defined here because destroying the list needs the complete Image type, which the header just
// declares.
ImageEmulationSource::~ImageEmulationSource() = default;

Common::Error ImageEmulationSource::AddImage(const std::string& path, bool readOnly, uint32_t sectorSize) {
    auto image = std::make_unique<Image>();
    Common::Error error = image->file.Open(path, readOnly, sectorSize);
    // A failed open leaves the list unchanged and uses up no key.
    if (!error.IsEmpty()) return error;
    const uint64_t sectors = image->file.GetLastSector() + 1;
    image->file.SetGeometry(Fdisk::DefaultGeometry(sectors));
    // The image is not in the list yet, so the first gets key 1; withdrawn images still count, so
    // no key is used twice.
    image->key = images_.size() + 1;
    image->path = path;
    image->mapper.reset(new Fdisk::ErrorSimulation::SimpleDiskErrorMapper(&image->file));
    images_.push_back(std::move(image));
    return Common::Error();
}

ImageEmulationSource::Image* ImageEmulationSource::Find(uint64_t key) {
    for (auto& image : images_)
        if (image->key == key && !image->withdrawn) return image.get();
    return nullptr;
}

// Numbers start at 1, so 0 finds nothing. With keys 1, 2 and 3 and key 2 withdrawn, number 2 gives
// key 3.
ImageEmulationSource::Image* ImageEmulationSource::Described(uint32_t number) {
    uint32_t n = 0;
    for (auto& image : images_) {
        if (image->withdrawn) continue;
        if (++n == number) return image.get();
    }
    return nullptr;
}

std::vector<TraceRecord> ImageEmulationSource::Trace() const {
    std::lock_guard<std::mutex> hold(traceLock_);
    return trace_;
}

void ImageEmulationSource::ClearTrace() {
    std::lock_guard<std::mutex> hold(traceLock_);
    trace_.clear();
}

// Sets the mark without telling the handlers; SignalChange() does that separately.
void ImageEmulationSource::Withdraw(uint64_t key) {
    for (auto& image : images_)
        if (image->key == key) image->withdrawn = true;
}

void ImageEmulationSource::FailIo(uint64_t key, uint32_t operation, uint64_t first, uint64_t count) {
    Fdisk::ErrorSimulation::ErrorEntry entry;
    entry.operation = operation;
    entry.first = first;
    entry.count = count;
    FailIo(key, operation, first, count, Fdisk::ErrorSimulation::MakeAbortedDescription(entry));
}

void ImageEmulationSource::FailIo(uint64_t key, uint32_t operation, uint64_t first, uint64_t count,
                                  std::shared_ptr<Fdisk::ErrorSimulation::ErrorDescription> description) {
    // Unlike Find(), this reaches withdrawn images too, so transfers of devices still open can be
    // made to fail. An unknown key changes nothing.
    for (auto& image : images_)
        if (image->key == key) image->mapper->AddRegion(operation, first, count, description);
}

void ImageEmulationSource::SignalChange() {
    // Runs on the caller's thread, and a handler must not register or unregister during its
    // refresh, as that would change the list being walked.
    for (RefreshHandler* handler : handlers_) handler->Refresh();
}

uint32_t ImageEmulationSource::DiskCount() {
    uint32_t n = 0;
    for (auto& image : images_)
        if (!image->withdrawn) ++n;
    return n;
}

std::shared_ptr<Fdisk::SimpleDisk> ImageEmulationSource::OpenDisk(uint64_t key) {
    Image* image = Find(key);
    if (!image) return nullptr;
    // Each call makes a new device over the same mapper, so regions added later also affect
    // devices already open.
    return std::make_shared<TracedDisk>(image->mapper.get(), uint32_t(key), &trace_, &traceLock_);
}

static void Describe(const std::string& path, uint64_t key, EmulatedDiskDescription& out) {
    // The zeroed block also ends both strings, as each copy leaves the last byte untouched and
    // cuts longer text.
    std::memset(&out, 0, sizeof out);
    out.key = key;
    // Takes what follows the last slash of either kind: "dir/a.img" gives "a.img", and a path
    // without one is used whole.
    const std::string name = path.substr(path.find_last_of("/\\") == std::string::npos ? 0 : path.find_last_of("/\\") + 1);
    std::strncpy(out.name, name.c_str(), sizeof out.name - 1);
    // Follows the key, not the current number: key 3 stays 0x82 after key 2 is withdrawn.
    out.biosWord = uint32_t(0x80 + key - 1);
    out.busType = 3;
    out.busC = uint32_t(key);
    std::strncpy(out.model, "Image disk", sizeof out.model - 1);
}

Common::Error ImageEmulationSource::DescribeByNumber(uint32_t number, EmulatedDiskDescription& out) {
    Image* image = Described(number);
    // On failure `out` is left as it was.
    if (!image) return EngineError(WZT_SITE(1), kErrEmulatedParameters);
    Describe(image->path, image->key, out);
    return Common::Error();
}

Common::Error ImageEmulationSource::DescribeByKey(uint64_t key, EmulatedDiskDescription& out) {
    Image* image = Find(key);
    if (!image) return EngineError(WZT_SITE(2), kErrEmulatedParameters);
    Describe(image->path, image->key, out);
    return Common::Error();
}

// The handler is not owned and must unregister before it is destroyed; registered twice, it is
// refreshed twice.
void ImageEmulationSource::RegisterRefreshHandler(RefreshHandler* handler) { handlers_.push_back(handler); }

void ImageEmulationSource::UnregisterRefreshHandler(RefreshHandler* handler) {
    // Removes every registration of the handler at once; an unknown one has no effect.
    handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), handler), handlers_.end());
}

}  // namespace Engine
