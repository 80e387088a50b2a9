// The describer texts the operation report needs: the engine object
// describers over the command interface's current selection.
#include "operations/operation_report.h"

#include "operations/object_describers.h"
#include "operations/place_browser.h"
#include "processor/string.h"

namespace Operations {

namespace {

// Holds no state of its own: each text is asked from DaProcessor again on every call.
class SelectionDescriber final : public ReportDescriber {
public:
    std::u16string PartitionType(uint8_t type) override {
        Processor::String text;
        return DaProcessor::DaFormatPartitionType(text, type).ToU16();
    }
    std::u16string FileSystemName(uint32_t code, uint32_t fatWidth) override {
        // A kind without a name comes back as null and becomes an empty string, since a
        // std::u16string must not be built from a null pointer.
        const char16_t* name = DaProcessor::DaFileSystemName(code, fatWidth);
        return name ? std::u16string(name) : std::u16string();
    }
    std::u16string SystemName() override {
        Processor::String text;
        DaProcessor::DaDescribeObject(text, DaProcessor::kDescribeSystemName, 0);
        return text.ToU16();
    }
    std::u16string VolumeLabel() override {
        Processor::String label;
        DaProcessor::DaVolumeLabel(label);
        return label.ToU16();
    }
    std::u16string PartitionName(uint64_t objectId) override {
        Processor::String text;
        DaProcessor::DaDescribePartition(text, objectId);
        return text.ToU16();
    }
};

// Not owned, and read without a lock; null selects the built-in describer.
ReportDescriber* g_testingDescriber = nullptr;

}  // namespace

// The choice is made per call, so a reference kept across SetReportDescriberForTesting still
// points to the earlier describer.
ReportDescriber& CurrentReportDescriber() {
    static SelectionDescriber describer;
    return g_testingDescriber ? *g_testingDescriber : describer;
}

// The object must outlive its use here; passing null brings the built-in describer back.
void SetReportDescriberForTesting(ReportDescriber* describer) { g_testingDescriber = describer; }

}  // namespace Operations
