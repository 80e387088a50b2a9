// Enumeration name tables: names of an enumeration and their values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Processor {

struct EnumRow {
    // From a definition text: a bare name, or a name followed by "=" and a
    // value; `counter` is the table's row counter.
    EnumRow(const char* definition, int32_t& counter);
    std::string name;
    int32_t value;
};

class EnumTable {
public:
    EnumTable(const EnumRow* rows, uint32_t count, const char* typeName);

    // Raise Common::Error (codes 0x00010073 and 0x00010074) when not found.
    std::string NameOf(int32_t value) const;
    int32_t ValueOf(const std::string& name) const;
    const std::string& TypeName() const { return typeName_; }

private:
    const EnumRow* rows_;
    uint32_t count_;
    std::string typeName_;
};

// The names of the variant type tags.
const EnumTable& TypeEnumTable();

}  // namespace Processor
