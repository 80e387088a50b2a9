// The describer texts the operation report needs, read from the command
// interface's current selection.
#include "operations/operation_report.h"

#include "common/message_catalog.h"
#include "engine/partition_types.h"

namespace Operations {

namespace {

constexpr uint32_t kUnknownText = 3427;

std::u16string Catalog(uint32_t entry) {
    const char16_t* text = Common::MessageText(entry);
    return text ? std::u16string(text) : std::u16string();
}

std::u16string TextAt(uint64_t address) {
    const auto* text = reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(address));
    return text ? std::u16string(text) : std::u16string();
}

std::u16string Decimal(uint64_t value) {
    std::u16string digits;
    do {
        digits.insert(digits.begin(), char16_t(u'0' + value % 10));
        value /= 10;
    } while (value != 0);
    return digits;
}

class CommandInterfaceDescriber final : public ReportDescriber {
public:
    std::u16string PartitionType(uint8_t type) override {
        static const char16_t kDigits[] = u"0123456789ABCDEF";
        std::u16string text = u"0x";
        if (type >= 0x10) text += kDigits[type >> 4];
        text += kDigits[type & 0xF];
        std::u16string name;
        if (const char* entry = Engine::FindTypeEntry(type)) {
            for (const char* p = entry; *p; ++p) name += char16_t(uint8_t(*p));
        } else {
            name = Catalog(kUnknownText);
        }
        if (!name.empty()) text += u" (" + name + u")";
        return text;
    }

    std::u16string FileSystemName(uint32_t code, uint32_t fatWidth) override {
        switch (code) {
        case 0: return Catalog(2102);
        case 1: return Catalog(2104);
        case 2: return Catalog(2105);
        case 3: return Catalog(2100);
        case 4: return Catalog(2095);
        case 5: return Catalog(2094);
        case 6: return Catalog(2093);
        case 9: return Catalog(2106);
        case 10: return Catalog(2103);
        case 11: return Catalog(2099);
        case 12: return Catalog(fatWidth == 12 ? 2096 : 2097);
        case 13: return Catalog(2098);
        case 15: return Catalog(2101);
        default: return Catalog(kUnknownText);
        }
    }

    std::u16string SystemName() override {
        DaInterface& da = CurrentDaInterface();
        const uint64_t number = da.Query(313);
        const bool validNumber = number != 0 && number != 0xFFFF;
        if (da.Query(151) == 3) {
            std::u16string text = TextAt(da.Query(345));
            if (!text.empty()) return text;
        }
        if (!validNumber) return std::u16string();
        std::u16string text = TextAt(da.Query(257));
        if (text.empty()) {
            const uint64_t deviceKind = da.Query(239);
            if (deviceKind != 2 && deviceKind != 3) {
                text = u"sd?";
            } else {
                const uint64_t host = da.Query(240);
                const uint64_t bus = da.Query(241);
                const uint64_t target = da.Query(242);
                if (host != 0 || bus > 1 || target > 1) text = u"hd?";
                else text = std::u16string(u"hd") + char16_t(u'a' + 2 * bus + target);
            }
        }
        return text + Decimal(number);
    }

    std::u16string VolumeLabel() override { return TextAt(CurrentDaInterface().Query(75)); }

    std::u16string PartitionName(uint64_t objectId) override {
        DaInterface& da = CurrentDaInterface();
        const bool session = objectId != 0;
        if (session) {
            // The selection is kept on the interface's stack, behind its
            // marker, and the partition is selected by its id.
            da.Command(kPush, kStackMark);
            for (int32_t code : {48, 61, 73}) da.Command(kPush, uint64_t(code));
            da.Command(kSelectById, objectId);
        }
        std::u16string text;
        if (da.Query(151) == 3) {
            text = SystemName();
        } else {
            const uint64_t letter = da.Query(77);
            if (letter >= 'A' && letter <= 'Z') {
                text = std::u16string(1, char16_t(letter)) + u":";
            } else {
                text = Decimal(da.Query(64)) + u"-" + Decimal(da.Query(313));
            }
        }
        if (session) da.Command(kPop, kStackMark);
        return text;
    }

private:
    static constexpr int32_t kPush = 88;
    static constexpr int32_t kPop = 87;
    static constexpr int32_t kSelectById = 74;
    static constexpr uint64_t kStackMark = 187;
};

}  // namespace

ReportDescriber& CurrentReportDescriber() {
    static CommandInterfaceDescriber describer;
    return describer;
}

}  // namespace Operations
