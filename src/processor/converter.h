// Text converters between the framework's UTF-16 strings and byte texts.
//
// A converter is a plain polymorphic object owned by whoever made it; nothing
// shares one.  Every operation reports failure through its result (0, false or
// a null converter) and raises nothing.
//
// Texts are taken as ICU strings; the framework's own string type derives
// from String, so it passes wherever a text is asked for.
#pragma once

#include <cstdint>

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include "processor/string.h"

namespace Processor {

class Converter {
public:
    Converter() = default;
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Upper bound of the bytes needed to encode the whole text / `units` units.
    virtual int32_t MaxEncodedSize(const String& text);
    virtual int32_t MaxEncodedSize(int32_t units) = 0;
    // Encodes into `buffer` of `capacity` bytes; answers the bytes written.
    virtual int32_t Encode(char* buffer, int32_t capacity, const String& text) = 0;
    virtual int32_t Encode(char* buffer, int32_t capacity, const char16_t* units, int32_t count) = 0;
    // Decodes `length` bytes into a string (replaced or appended to, per
    // converter) / into a unit buffer (answers the units written).
    virtual int32_t Decode(String& out, const char* bytes, int32_t length) = 0;
    virtual int32_t Decode(char16_t* buffer, int32_t capacity, const char* bytes, int32_t length) = 0;
    // What encoding does with an unmappable character (ICU converters only).
    virtual bool SetUnmappableAction(int32_t mode);
    virtual ~Converter() = default;
};

// One byte per unit: the low 8 bits out, zero-extended in.
class ConverterFast : public Converter {
public:
    using Converter::MaxEncodedSize;
    int32_t MaxEncodedSize(int32_t units) override;
    int32_t Encode(char* buffer, int32_t capacity, const String& text) override;
    int32_t Encode(char* buffer, int32_t capacity, const char16_t* units, int32_t count) override;
    int32_t Decode(String& out, const char* bytes, int32_t length) override;
    int32_t Decode(char16_t* buffer, int32_t capacity, const char* bytes, int32_t length) override;
};

// An ICU converter it owns (null when opening failed).
class ConverterICU : public Converter {
public:
    explicit ConverterICU(UConverter* converter) : converter_(converter) {}
    ~ConverterICU() override;

    using Converter::MaxEncodedSize;
    int32_t MaxEncodedSize(int32_t units) override;
    int32_t Encode(char* buffer, int32_t capacity, const String& text) override;
    int32_t Encode(char* buffer, int32_t capacity, const char16_t* units, int32_t count) override;
    int32_t Decode(String& out, const char* bytes, int32_t length) override;
    int32_t Decode(char16_t* buffer, int32_t capacity, const char* bytes, int32_t length) override;
    // 0 substitute, 1 skip, 2 stop; any other mode, or no converter: false.
    bool SetUnmappableAction(int32_t mode) override;

protected:
    UConverter* converter_;
};

// An ICU converter borrowed from SharedCodePages: left open on destruction.
class ConverterStd : public ConverterICU {
public:
    explicit ConverterStd(UConverter* shared) : ConverterICU(shared) {}
    ~ConverterStd() override { converter_ = nullptr; }
};

// A Windows code page: 0 the ANSI, 1 the OEM code page.  Outside Windows the
// two code pages are served by ICU's default and the shared OEM converter.
class ConverterWin : public Converter {
public:
    explicit ConverterWin(uint32_t codePage) : codePage_(codePage) {}

    using Converter::MaxEncodedSize;
    int32_t MaxEncodedSize(int32_t units) override;
    int32_t Encode(char* buffer, int32_t capacity, const String& text) override;
    int32_t Encode(char* buffer, int32_t capacity, const char16_t* units, int32_t count) override;
    int32_t Decode(String& out, const char* bytes, int32_t length) override;
    int32_t Decode(char16_t* buffer, int32_t capacity, const char* bytes, int32_t length) override;

    uint32_t CodePage() const { return codePage_; }

private:
    uint32_t codePage_;
};

// The framework's own UTF-8 coder: each UTF-16 unit on its own (surrogates
// are not paired), at most three bytes per unit.
class ConverterUTF8 : public Converter {
public:
    using Converter::MaxEncodedSize;
    int32_t MaxEncodedSize(int32_t units) override;
    int32_t Encode(char* buffer, int32_t capacity, const String& text) override;
    int32_t Encode(char* buffer, int32_t capacity, const char16_t* units, int32_t count) override;
    int32_t Decode(String& out, const char* bytes, int32_t length) override;
    int32_t Decode(char16_t* buffer, int32_t capacity, const char* bytes, int32_t length) override;
};

// The reversible scrambling codec: three alphabet symbols per unit, mixed with
// a position-dependent value, behind an encoded header value.  It hides text
// from casual reading; it is not encryption.
class ConverterEncode : public Converter {
public:
    static constexpr int kMixCount = 2040;
    explicit ConverterEncode(uint16_t header);
    ~ConverterEncode() override;

    using Converter::MaxEncodedSize;
    int32_t MaxEncodedSize(int32_t units) override;
    int32_t Encode(char* buffer, int32_t capacity, const String& text) override;
    int32_t Encode(char* buffer, int32_t capacity, const char16_t* units, int32_t count) override;
    int32_t Decode(String& out, const char* bytes, int32_t length) override;
    int32_t Decode(char16_t* buffer, int32_t capacity, const char* bytes, int32_t length) override;

    // The codec's fixed header value, passed by the factory.
    static uint16_t DefaultHeader();
    // The codec's tables (for tests): symbol i of the alphabet, mix value p.
    static char Symbol(int index);
    static uint16_t Mix(int position);

private:
    uint8_t* table_;     // symbol byte -> symbol index
    uint16_t header_;
};

// The process-wide OEM and UTF-8 ICU converters, opened on first request and
// closed at process exit.  Not locked: converters 2 and 3 belong to one
// thread at a time.
class SharedCodePages {
public:
    static SharedCodePages& Instance();
    UConverter* OemConverter();
    UConverter* Utf8Converter();
    // The OEM converter's ICU name; null for ICU's default converter.
    const char* OemName() const { return oemName_; }

    ~SharedCodePages();

private:
    SharedCodePages();
    const char* oemName_;
    UConverter* oem_ = nullptr;
    UConverter* utf8_ = nullptr;
    bool oemOpened_ = false;
};

// The ICU converter name used for an OEM code page; null: ICU's default.
const char* OemConverterName(uint32_t oemCodePage);
// The OEM code page of the machine (0 where there is none).
uint32_t SystemOemCodePage();

// Converter numbers: 0 ANSI, 1 UTF-8 coder, 2 OEM, 3 ICU "utf-8", 4 scrambling
// codec.  Null for a number above 4.
Converter* NewConverter(uint32_t number, bool windows);
Converter* NewConverterFast();
void ReleaseConverter(Converter*& converter);

// Scrambles / unscrambles a text through converter 4.  The decoded units are
// appended to `out`.
bool EncodeText(String& out, const String& text);
bool DecodeText(String& out, const String& text);

}  // namespace Processor
