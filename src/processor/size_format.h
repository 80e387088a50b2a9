// Sizes in bytes as a number with a unit of a power of 1,024, and back.
#pragma once

#include <cstdint>
#include <memory>

#include "processor/number_format.h"
#include "processor/string.h"

namespace Processor {

enum SizeUnit : int32_t {
    kSizeBytes = 0,
    kSizeKB = 1,
    kSizeMB = 2,
    kSizeGB = 3,
    kSizeTB = 4,
    kSizeAutomatic = 5,
};

class SizeFormat {
public:
    // The output becomes the size text; answers its length.  decimals -1
    // chooses about three significant digits.
    virtual int32_t Format(String& out, double size, int32_t unit, int32_t decimals) = 0;
    // A number followed by an optional unit name; 0 when the text holds no
    // number or the unit stays automatic.
    virtual double Parse(const String& text, int32_t* consumed, int32_t defaultUnit) = 0;
    virtual int32_t ChooseUnit(double size, int32_t lowestUnit) = 0;
    virtual int32_t ChooseDecimals(double size, int32_t unit, int32_t maximum) = 0;
    virtual ~SizeFormat() = default;
};

class SizeFormatImpl : public SizeFormat {
public:
    SizeFormatImpl();
    ~SizeFormatImpl() override;

    int32_t Format(String& out, double size, int32_t unit, int32_t decimals) override;
    double Parse(const String& text, int32_t* consumed, int32_t defaultUnit) override;
    int32_t ChooseUnit(double size, int32_t lowestUnit) override;
    int32_t ChooseDecimals(double size, int32_t unit, int32_t maximum) override;
    // The size text copied into `buffer` (terminated when there is room);
    // answers the text's full length.
    virtual int32_t FormatToBuffer(char16_t* buffer, int32_t capacity, double size, int32_t unit,
                                   int32_t decimals);

private:
    void LoadNames();

    std::unique_ptr<NumberFormat> parser_;
    std::unique_ptr<NumberFormat> formatters_[4];
    String upperNames_[5];
    String lowerNames_[5];
    double factors_[5];
    double thresholds_[5];
    bool namesLoaded_ = false;
};

SizeFormat* NewSizeFormat();

// The catalog's unit name of a unit index (with its leading space).
String SizeUnitName(int32_t unit);

// For the variant's text conversions: reads a size text; a number without
// a unit name is a number of bytes.
bool ParseSizeText(const String& text, double& value, int32_t& consumed);

}  // namespace Processor
