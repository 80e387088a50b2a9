/*
 * Turns what the command port reports about a partition into short display texts. The describers
 * work on the port's current selection, which is shared state: a non-zero id first selects that
 * object inside a session, while 0 reads whatever is selected already. The name and system-name
 * describers hand over to each other depending on the computer kind, passing 0 because the
 * selection is already made. Type bytes and file-system codes need no selection and are resolved
 * from the type table and the message catalog.
 */
#include "operations/object_describers.h"

#include <cstring>
#include <memory>
#include <optional>

#include "common/message_catalog.h"
#include "engine/partition_types.h"
#include "operations/da_port.h"
#include "operations/place_browser.h"
#include "processor/converter.h"
#include "processor/number_format.h"
#include "processor/variant.h"

namespace DaProcessor {

namespace {

constexpr uint32_t kNumberFormatLocale = 0;
constexpr uint32_t kNumberFormatHex = 1;
constexpr uint64_t kNoPartitionNumber = 0xFFFF;
constexpr uint64_t kComputerKindLinuxView = 3;   // names devices as a Linux system does
constexpr uint64_t kFirstBiosDisk = 0x80;
constexpr int32_t kTypeNameCapacity = 1024;

// Queries of the disk's device identity.
constexpr int32_t kQueryBiosNumber = 63;
constexpr int32_t kQueryBiosVisible = 237;
constexpr int32_t kQuerySystemDeviceName = 257;
constexpr int32_t kQueryBusType = 239;
constexpr int32_t kQueryController = 240;
constexpr int32_t kQueryChannel = 241;
constexpr int32_t kQueryDevice = 242;
constexpr int32_t kQueryLinuxName = 345;
constexpr uint64_t kBusIde = 2;
constexpr uint64_t kBusAtapi = 3;

constexpr uint32_t kUnknownText = 3427;

// Opens a session and selects the object when an id is given.
class OptionalSelection {
public:
    // The session is opened before the select command, and as a member it lasts until the
    // describer's scope ends. An id of 0 opens no session and leaves the current selection alone.
    explicit OptionalSelection(uint64_t objectId) {
        if (objectId == 0) return;
        session_.emplace();
        CurrentDaPort().Command(DaCode::kId, objectId);
    }

private:
    std::optional<DaSession> session_;
};

// The locale number format, made once for the life of the process.
void AppendNumber(Processor::String& text, uint64_t value) {
    // If no format could be created, the digits stay empty and nothing is appended, rather than
    // the call failing.
    static std::unique_ptr<Processor::NumberFormat> format(Processor::NewNumberFormat(kNumberFormatLocale));
    Processor::String digits;
    if (format) format->Format(digits, Processor::Variant(value), 0);
    text.append(digits);
}

// A text answered by address; empty for null.
Processor::String QueryText(DaCommandPort& port, int32_t code) {
    return Processor::String(reinterpret_cast<const char16_t*>(uintptr_t(port.Query(code))));
}

bool IsValidNumber(uint64_t number) { return number != 0 && number != kNoPartitionNumber; }

// Builds a device-style name from the best source there is: the name the system gives, then the
// position on the bus, then a placeholder with a question mark. The partition number follows in
// all three cases, so an unknown disk can still read "sd?3".
void AppendSystemName(Processor::String& text, DaCommandPort& port, uint64_t number) {
    const Processor::String deviceName = QueryText(port, kQuerySystemDeviceName);
    if (!deviceName.IsEmpty()) {
        text.append(deviceName);
    } else if (const uint64_t bus = port.Query(kQueryBusType); bus != kBusIde && bus != kBusAtapi) {
        text.append(u"sd?");
    } else {
        const uint64_t controller = port.Query(kQueryController);
        const uint64_t channel = port.Query(kQueryChannel);
        const uint64_t device = port.Query(kQueryDevice);
        // Four positions have a fixed letter, those on controller 0 with channel and device each 0
        // or 1. Larger values would run past "d" and name a disk wrongly.
        if (controller != 0 || channel > 1 || device > 1) {
            text.append(u"hd?");
        } else {
            text.append(u"hd");
            // Channel 1 and device 0 give 'a' + 2 + 0, which is "hdc"; with partition number 1 the
            // whole name is "hdc1".
            text.append(char16_t(u'a' + 2 * channel + device));
        }
    }
    AppendNumber(text, number);
}

}  // namespace

bool DaDescribeObject(Processor::String& text, uint32_t kind, uint64_t objectId) {
    OptionalSelection selection(objectId);
    DaCommandPort& port = CurrentDaPort();
    const uint64_t number = port.Query(DaCode::kNumber);
    if (kind == kDescribeName) {
        // The two describers call each other, but not endlessly: DaDescribePartition comes back
        // here for the Linux view alone, and then with kDescribeSystemName, which skips this
        // branch.
        if (port.Query(DaCode::kComputerKind) != kComputerKindLinuxView) return DaDescribePartition(text, 0);
        kind = kDescribeSystemName;
    }
    switch (kind) {
    case kDescribeDiskAndNumber:
        // A number of 0 or 0xFFFF is no partition number. The text then stays as it was, and the
        // answer is still true, because false is kept for unknown kinds.
        if (IsValidNumber(number)) {
            text.append(u"d(");
            if (port.Query(kQueryBiosVisible) != 0) {
                // BIOS disk numbers start at 0x80, so 0x81 with partition 2 reads "d(1)p(2)". The
                // subtraction is unsigned and relies on the visibility check above.
                AppendNumber(text, port.Query(kQueryBiosNumber) - kFirstBiosDisk);
            } else {
                text.append(u"?");
            }
            text.append(u")p(");
            AppendNumber(text, number);
            text.append(u")");
        }
        return true;
    case kDescribeSystemName:
        // The Linux name is taken whole, with no number added, and needs no valid partition
        // number. An empty one falls through to the name built from the bus.
        if (port.Query(DaCode::kComputerKind) == kComputerKindLinuxView) {
            const Processor::String linuxName = QueryText(port, kQueryLinuxName);
            if (!linuxName.IsEmpty()) {
                text.append(linuxName);
                return true;
            }
        }
        if (IsValidNumber(number)) AppendSystemName(text, port, number);
        return true;
    default:
        return false;
    }
}

bool DaDescribePartition(Processor::String& text, uint64_t objectId) {
    OptionalSelection selection(objectId);
    DaCommandPort& port = CurrentDaPort();
    if (port.Query(DaCode::kComputerKind) == kComputerKindLinuxView)
        return DaDescribeObject(text, kDescribeSystemName, 0);
    // A letter of 0 means none was found and leads on to the numbered form below, where disk 1 and
    // partition 2 read "1-2".
    if (const char16_t letter = DaDriveLetter(objectId)) {
        text = Processor::String(letter);
        text.append(u":");
        return true;
    }
    text.Clear();
    AppendNumber(text, port.Query(DaCode::kDiskNumber));
    text.append(u"-");
    AppendNumber(text, port.Query(DaCode::kNumber));
    return true;
}

char16_t DaDriveLetter(uint64_t objectId) {
    OptionalSelection selection(objectId);
    const char16_t letter = char16_t(CurrentDaPort().Query(DaCode::kLetter));
    // Anything outside 'A' to 'Z', lower-case letters included, becomes 0, so callers can test the
    // result as a condition.
    return letter >= u'A' && letter <= u'Z' ? letter : 0;
}

Processor::String& DaFormatPartitionType(Processor::String& text, uint8_t type) {
    static std::unique_ptr<Processor::NumberFormat> hex(Processor::NewNumberFormat(kNumberFormatHex));
    Processor::String digits;
    if (hex) hex->Format(digits, Processor::Variant(uint32_t(type)), 0);
    text = Processor::String(u"0x");
    text.append(digits);
    Processor::String name;
    DaPartitionTypeName(name, type);
    // A type missing from the table still gets parentheses, since its name is then the catalog's
    // text for unknown.
    if (!name.IsEmpty()) {
        text.append(u" (");
        text.append(name);
        text.append(u")");
    }
    return text;
}

void DaPartitionTypeName(Processor::String& text, uint8_t type) {
    const char* entry = Engine::FindTypeEntry(type);
    if (!entry) {
        text = Processor::String(Common::MessageText(kUnknownText));
        return;
    }
    std::unique_ptr<Processor::Converter> fast(Processor::NewConverterFast());
    char16_t buffer[kTypeNameCapacity] = {};
    const int32_t length = int32_t(std::strlen(entry));
    // One unit less than the buffer holds is offered to the decoder, and the length counts in
    // int32_t as its interface wants.
    const int32_t units = fast ? fast->Decode(buffer, kTypeNameCapacity - 1, entry, length) : 0;
    // A missing converter, a failed decode or a count beyond the buffer gives an empty name, so no
    // units outside the buffer are read.
    text = Processor::String(buffer, units > 0 && units < kTypeNameCapacity ? units : 0);
}

const char16_t* DaFileSystemName(uint32_t code, uint32_t fatWidth) {
    // Codes without a case, such as 7, 8 and 14, keep this message.
    uint32_t message = kUnknownText;
    switch (code) {
    case 0: message = 2102; break;    // None
    case 1: message = 2104; break;    // Reiser4
    case 2: message = 2105; break;    // ReiserFS
    case 3: message = 2100; break;    // JFS
    case 4: message = 2095; break;    // Ext4
    case 5: message = 2094; break;    // Ext3
    case 6: message = 2093; break;    // Ext2
    case 9: message = 2106; break;    // XFS
    case 10: message = 2103; break;   // NTFS
    case 11: message = 2099; break;   // HPFS
    // Width 12 alone selects FAT12; any other value, 0 included, is shown as FAT16.
    case 12: message = fatWidth == 12 ? 2096 : 2097; break;   // FAT12 / FAT16
    case 13: message = 2098; break;   // FAT32
    case 15: message = 2101; break;   // Linux Swap
    default: break;
    }
    return Common::MessageText(message);
}

}  // namespace DaProcessor
