// Implements a computer whose disks, keys and descriptions come from an EmulationSource instead of
// hardware. AddDisk turns a disk number into the source's key, remembers it in keys_, and builds
// an EmulatedDisk that opens its image by that key; sector I/O then goes from volume handler to
// disk to image. The source announces changes through the refresh handler, and RescanDisks asks it
// again about each emulated disk. The computer owns source and handler, so the handler has to be
// unregistered while both exist.
#define WZT_SOURCE_ID 0x00E01151
#include "engine/emulated.h"

#include "fdisk/build_computer.h"

#include <cstring>
#include <new>

#include "engine/change_notice.h"
#include "engine/engine_error.h"

namespace Engine {
namespace {

// The source calls this object when its disks change. The computer is told before the general
// notice goes out, so whoever reacts to the notice finds the computer already informed. The
// computer is not owned; it owns this handler.
class RefreshHandlerImpl : public RefreshHandler {
public:
    explicit RefreshHandlerImpl(EmulatedComputer* computer) : computer_(computer) {}
    void Refresh() override {
        computer_->NoteDisksChanged();
        NoteEngineChange();
    }

private:
    EmulatedComputer* computer_;
};

// Reads a fixed-size field that may lack a terminator: a 32-byte name without a zero byte yields
// all 32 characters, a shorter one ends at its first zero.
std::string FixedText(const char* text, size_t size) {
    size_t length = 0;
    while (length < size && text[length]) ++length;
    return std::string(text, length);
}

}  // namespace

// ---- disks -------------------------------------------------------------

EmulatedDisk::EmulatedDisk(EmulatedComputer* computer, uint32_t number) : PlainDisk(computer), diskNumber_(number) {
    // The key must be in the computer's map before construction. Each early return below leaves
    // opened_ false and missing_ true, which is how AddDisk learns of the failure.
    key_ = computer->KeyOf(number);
    EmulationSource* source = computer->GetSource();
    if (key_ == kNoKey || !source) return;
    EmulatedDiskDescription description{};
    Common::Error error = source->DescribeByKey(key_, description);
    if (!error.IsEmpty()) {
        Common::DropError(error);  // the disk stays unopened; the caller reports it
        return;
    }
    image_ = source->OpenDisk(key_);
    if (!image_) return;
    lastSector_ = image_->GetLastSector();
    geometry_ = image_->GetGeometry();
    Common::DropError(SetSectorSize(image_->GetSectorSize()));  // a bad size keeps 512
    SetBiosByte(uint8_t(description.biosWord & 0xFF));
    SetBusInfo(description.busType, description.busA, description.busB, description.busC);
    SetModel(description.model, strnlen(description.model, sizeof description.model));
    name_ = FixedText(description.name, sizeof description.name);
    listed = true;
    missing_ = false;
    // Set last, once image, geometry and bus data are in place, so Opened() never reports a
    // half-filled disk.
    opened_ = true;
}

EmulatedDisk::~EmulatedDisk() {
    // The trees go while this disk can still read: the walk that frees them
    // may read tables that were never read.
    FreeAllTables();
}

Common::Error EmulatedDisk::ConvertToDynamic(const uint8_t (&groupId)[16], uint32_t value) {
    return Fdisk::BuildComputer(*this, groupId, value);
}

// A read or write without a buffer is refused first, even on an unopened disk. The probe succeeds
// only when there is an image and never reaches it.
Common::Error EmulatedDisk::OpInt(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    if ((operation == Fdisk::kIoRead || operation == Fdisk::kIoWrite) && !buffer)
        return EngineError(WZT_SITE(1), kErrEmulatedNoBuffer);
    if (!image_) return EngineError(WZT_SITE(2), kErrEmulatedNotOpen);
    if (operation == kIoProbe) return Common::Error();
    return image_->Io(operation, sector, buffer, count);
}

// ---- volume handlers ---------------------------------------------------

Computer* EmulatedVolHandler::GetComputer() const { return computer_; }

// Sectors count from the start of the volume, so the base is added: sector 10 with a base sector
// of 2048 becomes disk sector 2058. With no device set, before VolCreate or after VolDelete, the
// base class answers.
Common::Error EmulatedVolHandler::OpInt(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    if (!device_) return VolHandler::OpInt(operation, sector, buffer, count);
    return device_->OpInt(operation, sector + GetBaseSector(), buffer, count);
}

// Bit 0 of freeLetters stands for C, so E is 1 << 2 = 4. The test before the XOR matters: on a
// letter already taken, the XOR alone would mark it free again. Values outside C to Z, including 0
// for no letter, are ignored.
void EmulatedVolHandler::TakeLetter(char letter) {
    if (!computer_ || letter < 'C' || letter > 'Z') return;
    const uint32_t bit = 1u << (letter - 'C');
    if (computer_->freeLetters & bit) computer_->freeLetters ^= bit;
}

Common::Error EmulatedVolHandler::VolCreate(Disk* device, uint64_t firstSector, uint64_t sectorCount, char letter) {
    TakeLetter(letter);
    device_ = device;
    return VolHandler::VolCreate(device, firstSector, sectorCount, letter);
}

Common::Error EmulatedVolHandler::VolDelete() {
    device_ = nullptr;
    return Common::Error();
}

// The letter exists only in the model, so no restart is ever requested. The previous letter's bit
// is left as it is.
Common::Error EmulatedVolHandler::VolSetLetter(uint8_t letter, bool& restartNeeded) {
    restartNeeded = false;
    TakeLetter(char(letter));
    return Common::Error();
}

// ---- computers ---------------------------------------------------------

EmulatedComputer::EmulatedComputer(std::unique_ptr<EmulationSource> source)
    : source_(std::move(source)), refreshHandler_(new RefreshHandlerImpl(this)) {}

EmulatedComputer::~EmulatedComputer() {
    // The disks read through the source: they go before it.
    disks.DeleteAll();
    refreshHandler_.reset();
    source_.reset();
}

void EmulatedComputer::Close() {
    // The source got a plain pointer to a handler this computer owns, so it is withdrawn here
    // while the handler still exists.
    if (source_) source_->UnregisterRefreshHandler(refreshHandler_.get());
    PlainComputer::Close();
}

uint64_t EmulatedComputer::KeyOf(uint32_t number) const {
    auto it = keys_.find(number);
    return it == keys_.end() ? kNoKey : it->second;
}

Common::Error EmulatedComputer::StartPlatform(uint32_t) {
    // Only stage 0 is raised to 3; a stage already set is kept.
    if (startupStage == 0) startupStage = 3;
    currentView = 7;
    clientWord = 1;
    return Common::Error();
}

Common::Error EmulatedComputer::SbGetDiskCnt(uint32_t& count) {
    count = 0;
    if (!source_) return EngineError(WZT_SITE(3), kErrEmulatedCount);
    count = source_->DiskCount();
    return Common::Error();
}

Common::Error EmulatedComputer::SbOpenDisk(uint32_t number, Disk*& disk) { return AddDisk(number, disk); }

Common::Error EmulatedComputer::SbGetFreeLetters(uint32_t& mask) {
    mask = freeLetters;
    return Common::Error();
}

// A number is described by the source only the first time; later calls reuse the recorded key. On
// failure `out` stays null.
Common::Error EmulatedComputer::AddDisk(uint32_t number, Disk*& out) {
    out = nullptr;
    if (keys_.find(number) == keys_.end()) {
        EmulatedDiskDescription description{};
        Common::Error error = source_ ? source_->DescribeByNumber(number, description)
                                      : EngineError(WZT_SITE(4), kErrEmulatedCount);
        if (!error.IsEmpty())
            return Fdisk::WithCause(EngineError(WZT_SITE(5), kErrEmulatedParameters), error);
        // Recorded before the disk is built, because the EmulatedDisk constructor finds its key
        // through KeyOf.
        keys_[number] = description.key;
    }
    auto* disk = new (std::nothrow) EmulatedDisk(this, number);
    if (!disk) return EngineError(WZT_SITE(6), kErrEmulatedMemory);
    if (!disk->Opened()) {
        delete disk;
        return EngineError(WZT_SITE(7), kErrEmulatedConstruction);
    }
    out = disk;
    return Common::Error();
}

// Emulated disks are renumbered from 1 in list order and other disks are skipped without using up
// a number: with a foreign disk second of three, the emulated ones become 1 and 2.
bool EmulatedComputer::RescanDisks(uint32_t flags) {
    uint32_t position = 1;
    for (Disk* d = disks.First(); d; d = DiskList::Next(d)) {
        auto* disk = dynamic_cast<EmulatedDisk*>(d);
        if (!disk) continue;
        const uint32_t number = position++;
        disk->SetDiskNumber(number);
        EmulatedDiskDescription description{};
        const uint64_t key = KeyOf(number);
        Common::Error error = source_ ? source_->DescribeByKey(key, description)
                                      : EngineError(WZT_SITE(8), kErrEmulatedCount);
        if (!error.IsEmpty()) {
            Common::DropError(error);  // the source no longer has the disk
            // Marked before CommonDiskRescan runs, so IsRemoved already answers true there.
            // Erasing the key makes a later AddDisk of this number ask the source again.
            disk->SetMissing();
            keys_.erase(number);
        }
    }
    return CommonDiskRescan(flags);
}

EmulatedComputer* CreateEmulatedComputer(std::unique_ptr<EmulationSource> source, uint32_t flags) {
    auto* computer = new (std::nothrow) EmulatedComputer(std::move(source));
    if (!computer) return nullptr;
    // Registered before Init, so a change reported during the first scan is not lost. A null
    // source is accepted; disk counting then fails with kErrEmulatedCount.
    if (computer->GetSource()) computer->GetSource()->RegisterRefreshHandler(computer->GetRefreshHandler());
    computer->Init(flags);
    return computer;
}

bool IsEmulatedComputer(const Computer* computer) { return dynamic_cast<const EmulatedComputer*>(computer) != nullptr; }

// Gives null for a null computer or one that is not emulated. The source stays owned by the
// computer.
EmulationSource* GetEmulatedComputerSource(Computer* computer) {
    auto* emulated = dynamic_cast<EmulatedComputer*>(computer);
    return emulated ? emulated->GetSource() : nullptr;
}

}  // namespace Engine
