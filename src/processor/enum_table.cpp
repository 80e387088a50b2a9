// Enumeration name tables and their error records.
#include "processor/enum_table.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/message_catalog.h"
#include "processor/variant.h"

// The framework's FormatMessage, not the name windows.h turns into FormatMessageW
// (a batch of the Windows build may carry that macro from an earlier file).
#undef FormatMessage

// Looks up enumeration names and values by linear search over a row array, and throws when the
// search finds nothing. The rows are built in order and share one counter, so a row without a
// number continues from the row before it. A failed lookup in either direction ends in one
// function that formats a catalog message and packs message, sought value and type name into an
// error record. The functions in the record's kind table later read those three texts back through
// the references stored in the record.
#define WZT_SOURCE_ID 0xD864380E

namespace Processor {

namespace {

// The enumeration error record: the standard fields, then the ErrorValue and
// EnumTypeName references.
struct EnumErrorRecord {
    // Must stay the first member: the kind functions receive a pointer to this base and cast it to
    // the whole record.
    Common::ErrorRecord base;
    uintptr_t errorValue;
    uintptr_t enumTypeName;
};

void EnumGetText(const Common::ErrorRecord* r, Common::WideString& out) {
    out.clear();
    const auto* s = static_cast<const char16_t*>(Common::ErrorTextReference(r, r->text));
    if (s) out.assign(s);
}

// The error value is text even for a failed number lookup, because NameOf passes it through
// std::to_string. A name other than these two gives null.
const char* EnumGetTextA(const Common::ErrorRecord* r, const char* name) {
    if (!name) return nullptr;
    const auto* e = reinterpret_cast<const EnumErrorRecord*>(r);
    if (std::strcmp(name, "ErrorValue") == 0)
        return static_cast<const char*>(Common::ErrorTextReference(r, e->errorValue));
    if (std::strcmp(name, "EnumTypeName") == 0)
        return static_cast<const char*>(Common::ErrorTextReference(r, e->enumTypeName));
    return nullptr;
}

// ErrorFullText splits this list at the commas and asks for each name, so it must agree with the
// names EnumGetTextA compares.
const char* EnumParameterNames(const Common::ErrorRecord*) { return "ErrorValue,EnumTypeName"; }

const Common::ErrorRecordKind kEnumErrorKind = {
    Common::FreeErrorRecordMemory, Common::CloneErrorRecordBySize, EnumGetText,  Common::NoNumberParameter,
    EnumGetTextA,                  Common::NoTextParameterW,       EnumParameterNames};

[[noreturn]] void RaiseEnumError(uint32_t site1, uint32_t code, uint32_t entry, const std::string& value,
                                 const std::string& typeName) {
    String message;
    const char16_t* pattern = Common::MessageText(entry);
    FormatMessage(message, String(pattern), Variant(value.c_str()), Variant(typeName.c_str()));
    // Held in a local because the texts array keeps only a pointer into it, which must live until
    // the record is built.
    std::u16string text = message.ToU16();
    const Common::ErrorText texts[3] = {Common::ErrorText::Wide(text.c_str()),
                                        Common::ErrorText::Narrow(value.c_str()),
                                        Common::ErrorText::Narrow(typeName.c_str())};
    // Runs parallel to the texts: entry i names the record field that belongs to text i.
    const size_t offsets[3] = {offsetof(Common::ErrorRecord, text), offsetof(EnumErrorRecord, errorValue),
                               offsetof(EnumErrorRecord, enumTypeName)};
    Common::ErrorRecord* record = Common::BuildErrorRecord(&kEnumErrorKind, site1, WZT_SOURCE_ID, code,
                                                           sizeof(EnumErrorRecord), texts, offsets, 3);
    throw Common::Error(record);
}

}  // namespace

// With the counter at 0, "A=5" gives name A and value 5 and leaves the counter at 6, so a
// following "B" becomes 6. A null definition gives an empty name.
EnumRow::EnumRow(const char* definition, int32_t& counter) : value(0) {
    const char* p = definition ? definition : "";
    while (*p && *p != ' ' && *p != '=' && *p != '\t') name.push_back(*p++);
    while (*p && !(*p >= '0' && *p <= '9')) ++p;
    if (*p) {
        // A decimal number; the sign is skipped like any other non-digit.
        int64_t v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (*p++ - '0');
            // Clamping after each digit keeps the next multiplication within 64 bits, however long
            // the digit run is.
            if (v > INT32_MAX) v = INT32_MAX;
        }
        counter = int32_t(v);
    }
    value = counter;
    ++counter;
}

// The rows are not copied, so the caller's array must outlive the table.
EnumTable::EnumTable(const EnumRow* rows, uint32_t count, const char* typeName)
    : rows_(rows), count_(count), typeName_(typeName ? typeName : "") {}

std::string EnumTable::NameOf(int32_t value) const {
    // When two rows share a value, the earlier one gives the name.
    for (uint32_t i = 0; i < count_; ++i)
        if (rows_[i].value == value) return rows_[i].name;
    RaiseEnumError(0xE514F17B, 0x00010073, 1023, std::to_string(value), typeName_);
}

int32_t EnumTable::ValueOf(const std::string& name) const {
    for (uint32_t i = 0; i < count_; ++i)
        if (rows_[i].name == name) return rows_[i].value;
    RaiseEnumError(0xE514F192, 0x00010074, 1022, name, typeName_);
}

const EnumTable& TypeEnumTable() {
    // The position in this list is the value: TDate is 0 and TEmpty is 13, so inserting a name
    // shifts those behind it. The vector is static because the table points into it.
    static const std::vector<EnumRow> rows = [] {
        static const char* const definitions[] = {"TDate",    "TDouble",    "TLong",     "TULong", "TString",
                                                  "TLong64",  "TULong64",   "TInterface", "TBinary",
                                                  "TIdentifier", "TBool",   "TVariant",  "TError", "TEmpty"};
        int32_t counter = 0;
        std::vector<EnumRow> v;
        for (const char* d : definitions) v.emplace_back(d, counter);
        return v;
    }();
    static const EnumTable table(rows.data(), uint32_t(rows.size()), "Type");
    return table;
}

}  // namespace Processor
