// Result sets over ADO with typed access to the current row's fields.
#include <windows.h>
#include <oleauto.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "config/text_marks.h"
#include "tool/sql/ado_connection.h"
#include "tool/sql/ado_object_win32.h"
#include "tool/sql/db_interfaces.h"
#include "tool/sql/time_variant.h"

// Wraps an ADO recordset in the Recordset interface, giving typed reads and writes of the current
// row, cursor moves and row edits. A read fetches the field by index, takes its value as a VARIANT
// and converts it; a write builds a VARIANT and puts it into the field, and Update then submits
// the row. Overloads that take a column name first turn it into an index through a map built on
// first use. The Fields collection and that map are the cached state, guarded by a recursive lock.
// Failed ADO calls go through Check, while failed conversions throw the plain HRESULT.
#define WZT_SOURCE_ID 0x00C02157

namespace ZRBDB {

using AdoDetail::Bstr;
using AdoDetail::ComRef;
using AdoDetail::Variant;

// The comparison is field by field, with the eight bytes of data4 compared last and only if the
// other three fields agree.
bool Guid::operator==(const Guid& o) const {
    return data1 == o.data1 && data2 == o.data2 && data3 == o.data3 &&
           std::equal(data4, data4 + 8, o.data4);
}

namespace {

// Values of ADO's own enumerations, passed as 32-bit integers because the interfaces declare such
// parameters as LONG. The two unspecified values of -1 leave the choice to ADO.
constexpr LONG kAdAffectCurrent = 1;
constexpr LONG kAdOptionUnspecified = -1;
constexpr LONG kAdLockUnspecified = -1;
constexpr LONG kAdEditNone = 0;
constexpr LONG kAdEditDelete = 4;

// Converts to the system's ANSI code page, so the result depends on the machine, and characters
// that the code page lacks are replaced. A failed conversion gives an empty string, not an error.
std::string WideToAnsi(const std::u16string& text) {
    if (text.empty())
        return std::string();
    const wchar_t* w = reinterpret_cast<const wchar_t*>(text.c_str());
    // The first call only measures. Because the length is passed explicitly, no terminator is
    // counted and embedded zero characters survive.
    int size = WideCharToMultiByte(CP_ACP, 0, w, static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size : 0, '\0');
    if (size > 0)
        WideCharToMultiByte(CP_ACP, 0, w, static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
    return out;
}

// The reverse of WideToAnsi, with the same measure-then-convert steps and the same empty result on
// failure.
std::u16string AnsiToWide(const std::string& text) {
    if (text.empty())
        return std::u16string();
    int size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::u16string out(size > 0 ? size : 0, u'\0');
    if (size > 0)
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                            reinterpret_cast<wchar_t*>(&out[0]), size);
    return out;
}

// Throws the bare HRESULT, whereas Check raises a Common::Error, so callers have to expect both
// kinds of exception.
void ThrowIfFailed(HRESULT hr) {
    if (FAILED(hr))
        throw hr;
}

// The 64-bit integer rule of identifiers and 64-bit integers.
uint64_t IntegerOf(const VARIANT& v) {
    // Signed 16-bit and 32-bit values are widened with their sign: a VT_I2 of -1 becomes
    // 0xFFFFFFFFFFFFFFFF. A VT_I1 of -1 is taken as an unsigned byte and becomes 255.
    switch (v.vt) {
    case VT_I2: return static_cast<uint64_t>(static_cast<int64_t>(v.iVal));
    case VT_I4: return static_cast<uint64_t>(static_cast<int64_t>(v.lVal));
    case VT_UI1: return v.bVal;
    case VT_I1: return static_cast<uint8_t>(v.cVal);
    case VT_UI2: return v.uiVal;
    case VT_UI4: return v.ulVal;
    case VT_DECIMAL: {
        double d = 0;
        ThrowIfFailed(VarR8FromDec(const_cast<DECIMAL*>(&v.decVal), &d));
        // The fraction is dropped, so 12.7 gives 12. The step through int64_t matters for negative
        // values, because converting a negative double directly to an unsigned type is undefined.
        return static_cast<uint64_t>(static_cast<int64_t>(d));
    }
    // VT_I8 and VT_UI8 share the same 8 bytes of the union, so one read serves both.
    default: return v.ullVal;
    }
}

std::string GuidText(const Guid& g) {
    // The text is 38 characters, 36 for digits and dashes plus two braces, so with the terminator
    // it needs 39 of the 40 bytes.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.data1),
                  unsigned(g.data2), unsigned(g.data3), g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                  g.data4[5], g.data4[6], g.data4[7]);
    return text;
}

// 8-4-4-4-12 hexadecimal digits; the zero GUID for anything else.
Guid ParseGuidText(const std::string& text) {
    Guid g;
    unsigned fields[11];
    char tail;
    // Eleven converted fields are enough. The closing %c merely picks up a following character,
    // such as the brace left at the end after GetGuid removes the opening one.
    if (text.size() < 36 ||
        std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &fields[0], &fields[1], &fields[2], &fields[3],
                    &fields[4], &fields[5], &fields[6], &fields[7], &fields[8], &fields[9], &fields[10], &tail) < 11)
        return Guid();
    // sscanf alone is too lenient, since %x also takes leading blanks, signs and a 0x prefix. This
    // pass demands a dash at positions 8, 13, 18 and 23 and a hexadecimal digit at the other
    // places among the first 36.
    for (size_t i = 0; i < 36; ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c)))
            return Guid();
    }
    g.data1 = fields[0];
    g.data2 = static_cast<uint16_t>(fields[1]);
    g.data3 = static_cast<uint16_t>(fields[2]);
    for (int i = 0; i < 8; ++i)
        g.data4[i] = static_cast<uint8_t>(fields[3 + i]);
    return g;
}

}  // namespace

// Holds its own reference to the ADO recordset but only a plain pointer to the connection, so the
// connection must outlive it. The lock covers the two caches and not the cursor: threads sharing
// one object must coordinate moves, reads and writes themselves.
class RecordsetImpl : public Recordset, public AdoDetail::ObjectBase {
public:
    RecordsetImpl(ConnectionImpl* connection, Ado::Recordset* records) : connection_(connection) {
        // The added reference belongs to this object and is given back by records_; the caller
        // keeps its own and must still release it.
        records->AddRef();
        *records_.Out() = records;
    }
    ~RecordsetImpl() override {
        // The Fields collection is released before the recordset it came from.
        index_.clear();
        fields_.Reset();
        records_.Reset();
    }

    std::unique_ptr<Recordset> Clone() override {
        ComRef<Ado::Recordset> copy;
        // copy owns the reference returned by ADO. The new RecordsetImpl adds its own, so the
        // release when copy goes out of scope leaves the count right.
        Check(WZT_SITE(1), records_->Clone(kAdLockUnspecified, copy.Out()), Ado());
        return std::unique_ptr<Recordset>(new RecordsetImpl(connection_, copy.Get()));
    }

    // Names are compared exactly, including case, and an unknown name gives -1. The lock is held
    // while FieldsCollection and GetColumnName run, and they lock again, which is why the mutex
    // has to be recursive.
    int16_t GetColumnIndex(const std::string& name) override {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (index_.empty()) {
            long count = 0;
            Check(WZT_SITE(2), FieldsCollection()->get_Count(&count), Ado());
            for (long i = 0; i < count; ++i) {
                std::string column = GetColumnName(static_cast<int16_t>(i));
                // Columns without a name cannot be looked up by name, but they keep their
                // position, so later columns still get their true index.
                if (column.empty())
                    continue;
                if (!index_.emplace(column, static_cast<int16_t>(i)).second)
                    return -1;   // a repeated name stops the building
            }
        }
        auto it = index_.find(name);
        return it == index_.end() ? int16_t(-1) : it->second;
    }

    std::string GetColumnName(int16_t column) override {
        ComRef<Ado::Field> field = FieldAt(column);
        Bstr name;
        Check(WZT_SITE(3), field->get_Name(name.Out()), Ado());
        return WideToAnsi(name.Text());
    }

    int32_t GetInt(int16_t c) override {
        Variant v;
        // SQL NULL reads as 0, just like a stored 0; callers that must tell them apart use IsNull.
        // Most other getters follow the same pattern with their own empty value.
        if (!Read(c, v))
            return 0;
        // A value that does not fit, such as a VT_R8 of 1e10, makes the conversion fail and throws
        // the HRESULT.
        ChangeType(v, VT_I4);
        return v.v.lVal;
    }
    int32_t SetInt(int16_t c, const int32_t& value) override {
        Variant v;
        v.v.vt = VT_I4;
        v.v.lVal = value;
        return Write(c, v);
    }
    double GetDouble(int16_t c) override {
        Variant v;
        if (!Read(c, v))
            return 0.0;
        ChangeType(v, VT_R8);
        return v.v.dblVal;
    }
    int32_t SetDouble(int16_t c, const double& value) override {
        Variant v;
        v.v.vt = VT_R8;
        v.v.dblVal = value;
        return Write(c, v);
    }
    std::u16string GetWString(int16_t c) override {
        Variant v;
        if (!Read(c, v))
            return std::u16string();
        ChangeType(v, VT_BSTR);
        // The length comes from SysStringLen, so embedded zeros are kept, and a null BSTR, which
        // is a valid empty string, is handled apart.
        return v.v.bstrVal ? std::u16string(reinterpret_cast<const char16_t*>(v.v.bstrVal), SysStringLen(v.v.bstrVal))
                           : std::u16string();
    }
    int32_t SetWString(int16_t c, const std::u16string& value) override {
        // Only the wide setter passes its text through StripAcceleratorMarks; SetString hands its
        // converted text to WriteText as it is.
        return WriteText(c, StripAcceleratorMarks(value));
    }
    std::string GetString(int16_t c) override { return WideToAnsi(GetWString(c)); }
    int32_t SetString(int16_t c, const std::string& value) override { return WriteText(c, AnsiToWide(value)); }
    uint64_t GetId(int16_t c) override {
        Variant v;
        return Read(c, v) ? IntegerOf(v.v) : 0;
    }
    int32_t SetId(int16_t c, const uint64_t& value) override {
        Variant v;
        // Zero stands for no identifier and is stored as NULL, which GetId turns back into 0.
        // SetInt64 makes no such exception and stores 0 as a number.
        if (value == 0) {
            v.v.vt = VT_NULL;
        } else {
            v.v.vt = VT_UI8;
            v.v.ullVal = value;
        }
        return Write(c, v);
    }
    Guid GetGuid(int16_t c) override {
        std::string text = GetString(c);
        if (text.empty())
            return Guid();
        // Accepts the text with or without an opening brace; NULL and empty text give a default
        // Guid before the first character is looked at.
        if (text[0] == '{')
            text.erase(0, 1);
        return ParseGuidText(text);
    }
    int32_t SetGuid(int16_t c, const Guid& value) override {
        const std::string text = GuidText(value);
        // GuidText yields only ASCII, so widening it character by character is exact and needs no
        // code page.
        return WriteText(c, std::u16string(text.begin(), text.end()));
    }
    int64_t GetInt64(int16_t c) override {
        Variant v;
        return Read(c, v) ? static_cast<int64_t>(IntegerOf(v.v)) : 0;
    }
    int32_t SetInt64(int16_t c, const int64_t& value) override {
        Variant v;
        v.v.vt = VT_UI8;
        v.v.ullVal = static_cast<uint64_t>(value);
        return Write(c, v);
    }
    bool GetBool(int16_t c) override {
        Variant v;
        // boolVal is looked at only after Read has reported a value, so NULL is false.
        return Read(c, v) && v.v.boolVal != 0;
    }
    int32_t SetBool(int16_t c, const bool& value) override {
        Variant v;
        v.v.vt = VT_BOOL;
        // Automation's true is -1 with all 16 bits set, not 1, so the C++ bool has to be mapped
        // explicitly.
        v.v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
        return Write(c, v);
    }
    std::vector<uint8_t> GetBinary(int16_t c) override {
        Variant v;
        std::vector<uint8_t> out;
        // NULL, a value that is not an array and a null array pointer all give an empty vector.
        if (!Read(c, v) || !(v.v.vt & VT_ARRAY) || !v.v.parray)
            return out;
        SAFEARRAY* array = v.v.parray;
        // Only a one-dimensional array with one-byte elements can be copied as plain bytes; other
        // shapes give an empty vector.
        if (SafeArrayGetDim(array) != 1 || SafeArrayGetElemsize(array) != 1)
            return out;
        LONG lower = 0, upper = -1;
        Check(WZT_SITE(4), SafeArrayGetLBound(array, 1, &lower), Ado());
        Check(WZT_SITE(5), SafeArrayGetUBound(array, 1, &upper), Ado());
        if (upper < lower)
            return out;
        void* data = nullptr;
        Check(WZT_SITE(6), SafeArrayAccessData(array, &data), Ado());
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        // Both bounds are inclusive, hence the + 1: bounds 0 and 3 give 4 bytes. The arithmetic
        // also works for a negative lower bound, as unsigned wrap-around cancels out: -2 and 1
        // give 4 as well.
        out.assign(bytes, bytes + (static_cast<size_t>(upper) - static_cast<size_t>(lower) + 1));
        SafeArrayUnaccessData(array);
        return out;
    }
    int32_t SetBinary(int16_t c, const std::vector<uint8_t>& value) override {
        // An empty vector writes nothing and the field keeps its value; SetNull is the way to
        // clear it.
        if (value.empty())
            return 0;
        SAFEARRAYBOUND bound{static_cast<ULONG>(value.size()), 0};
        SAFEARRAY* array = SafeArrayCreate(VT_UI1, 1, &bound);
        if (!array)
            throw static_cast<HRESULT>(E_OUTOFMEMORY);
        void* data = nullptr;
        if (SUCCEEDED(SafeArrayAccessData(array, &data))) {
            std::copy(value.begin(), value.end(), static_cast<uint8_t*>(data));
            SafeArrayUnaccessData(array);
        }
        Variant v;
        v.v.vt = VT_ARRAY | VT_UI1;
        // From here the Variant owns the array, and its destructor frees it even when Write
        // throws.
        v.v.parray = array;
        return Write(c, v);
    }
    int64_t GetTime(int16_t c) override {
        Variant v;
        if (!Read(c, v))
            return 0;
        HRESULT failure = S_OK;
        // The converter reports failure through its second argument, so failure has to be checked
        // before seconds is used.
        const int64_t seconds = VariantDateToSeconds(v.v, &failure);
        ThrowIfFailed(failure);
        return seconds;
    }
    int32_t SetTime(int16_t c, const int64_t& seconds) override {
        Variant v;
        v.v = SecondsToVariantDate(seconds);
        return Write(c, v);
    }
    bool IsNull(int16_t c) override {
        Variant v;
        // ReadRaw is used because the type itself is the answer here. Only VT_NULL counts; an
        // empty string or a zero is not NULL.
        ReadRaw(c, v);
        return v.v.vt == VT_NULL;
    }
    int32_t SetNull(int16_t c) override {
        Variant v;
        v.v.vt = VT_NULL;
        return Write(c, v);
    }

    // The overloads by name resolve the column on each call and then forward. An unknown name
    // passes -1 on to the version by index, so in loops over many rows it is cheaper to call
    // GetColumnIndex once.
    int32_t GetInt(const std::string& n) override { return GetInt(GetColumnIndex(n)); }
    int32_t SetInt(const std::string& n, const int32_t& v) override { return SetInt(GetColumnIndex(n), v); }
    double GetDouble(const std::string& n) override { return GetDouble(GetColumnIndex(n)); }
    int32_t SetDouble(const std::string& n, const double& v) override { return SetDouble(GetColumnIndex(n), v); }
    std::u16string GetWString(const std::string& n) override { return GetWString(GetColumnIndex(n)); }
    int32_t SetWString(const std::string& n, const std::u16string& v) override {
        return SetWString(GetColumnIndex(n), v);
    }
    std::string GetString(const std::string& n) override { return GetString(GetColumnIndex(n)); }
    int32_t SetString(const std::string& n, const std::string& v) override { return SetString(GetColumnIndex(n), v); }
    uint64_t GetId(const std::string& n) override { return GetId(GetColumnIndex(n)); }
    int32_t SetId(const std::string& n, const uint64_t& v) override { return SetId(GetColumnIndex(n), v); }
    Guid GetGuid(const std::string& n) override { return GetGuid(GetColumnIndex(n)); }
    int32_t SetGuid(const std::string& n, const Guid& v) override { return SetGuid(GetColumnIndex(n), v); }
    int64_t GetInt64(const std::string& n) override { return GetInt64(GetColumnIndex(n)); }
    int32_t SetInt64(const std::string& n, const int64_t& v) override { return SetInt64(GetColumnIndex(n), v); }
    bool GetBool(const std::string& n) override { return GetBool(GetColumnIndex(n)); }
    int32_t SetBool(const std::string& n, const bool& v) override { return SetBool(GetColumnIndex(n), v); }
    std::vector<uint8_t> GetBinary(const std::string& n) override { return GetBinary(GetColumnIndex(n)); }
    int32_t SetBinary(const std::string& n, const std::vector<uint8_t>& v) override {
        return SetBinary(GetColumnIndex(n), v);
    }
    int64_t GetTime(const std::string& n) override { return GetTime(GetColumnIndex(n)); }
    int32_t SetTime(const std::string& n, const int64_t& v) override { return SetTime(GetColumnIndex(n), v); }
    bool IsNull(const std::string& n) override { return IsNull(GetColumnIndex(n)); }
    int32_t SetNull(const std::string& n) override { return SetNull(GetColumnIndex(n)); }

    uint32_t GetState(uint32_t flags) override {
        uint32_t state = 0;
        // Only the properties asked for through flags are queried, which saves COM calls; a clear
        // bit in the result says nothing about a state that was not asked for.
        if (flags & kStateEof) {
            VARIANT_BOOL eof = VARIANT_FALSE;
            Check(WZT_SITE(7), records_->get_EOF(&eof), Ado());
            if (eof)
                state |= kStateEof;
        }
        if (flags & kStateBof) {
            VARIANT_BOOL bof = VARIANT_FALSE;
            Check(WZT_SITE(8), records_->get_BOF(&bof), Ado());
            if (bof)
                state |= kStateBof;
        }
        // One query answers both edit flags, so the result may carry the one that was not
        // requested. Any mode other than none or delete, such as a row being added, counts as
        // editing.
        if (flags & (kStateEditDelete | kStateEditing)) {
            LONG mode = kAdEditNone;
            Check(WZT_SITE(9), records_->get_EditMode(&mode), Ado());
            if (mode == kAdEditDelete)
                state |= kStateEditDelete;
            else if (mode != kAdEditNone)
                state |= kStateEditing;
        }
        return state;
    }

    int32_t Move(int32_t count, int32_t origin) override {
        Variant start;
        // start tells ADO where to count from: 0 is the current row, 1 the first and 2 the last.
        // With kMoveFirst and a count of 5, the cursor ends on the sixth row.
        start.v.vt = VT_INT;
        switch (origin) {
        case kMoveCurrent:
            // Single steps use the dedicated methods; other counts, including 0, go through the
            // general Move.
            if (count == 1)
                Check(WZT_SITE(10), records_->MoveNext(), Ado());
            else if (count == -1)
                Check(WZT_SITE(11), records_->MovePrevious(), Ado());
            else {
                start.v.intVal = 0;
                Check(WZT_SITE(12), records_->Move(count, start.v), Ado());
            }
            return 0;
        case kMoveFirst:
            if (count == 0)
                Check(WZT_SITE(13), records_->MoveFirst(), Ado());
            else {
                start.v.intVal = 1;
                Check(WZT_SITE(14), records_->Move(count, start.v), Ado());
            }
            return 0;
        case kMoveLast:
            if (count == 0)
                Check(WZT_SITE(15), records_->MoveLast(), Ado());
            else {
                start.v.intVal = 2;
                Check(WZT_SITE(16), records_->Move(count, start.v), Ado());
            }
            return 0;
        default:
            // An unknown origin is reported by the return value 1, with the cursor untouched; ADO
            // failures raise an error through Check instead.
            return 1;
        }
    }

    int32_t GetRecordCount() override {
        Ado::LongPtr count = 0;
        // ADO reports -1 when the cursor cannot tell how many rows there are, so a negative result
        // does not mean an empty set.
        Check(WZT_SITE(17), records_->get_RecordCount(&count), Ado());
        return static_cast<int32_t>(count);
    }
    int32_t Delete() override {
        Check(WZT_SITE(18), records_->Delete(kAdAffectCurrent), Ado());
        return 0;
    }
    int32_t Update() override {
        Variant fields, values;
        // No field list is passed, so Update submits what the setters have already put into the
        // current row.
        Missing(fields);
        Missing(values);
        Check(WZT_SITE(19), records_->Update(fields.v, values.v), Ado());
        return 0;
    }
    int32_t CancelUpdate() override {
        Check(WZT_SITE(20), records_->CancelUpdate(), Ado());
        return 0;
    }
    // Starts a new row without initial values; the setters then fill it, and Update stores it or
    // CancelUpdate drops it.
    int32_t AddNew() override {
        Variant fields, values;
        Missing(fields);
        Missing(values);
        Check(WZT_SITE(21), records_->AddNew(fields.v, values.v), Ado());
        return 0;
    }
    int32_t Requery() override {
        // Runs the query again but keeps fields_ and index_, so column indexes found earlier stay
        // in use.
        Check(WZT_SITE(22), records_->Requery(kAdOptionUnspecified), Ado());
        return 0;
    }

private:
    // The method may share its name with the namespace because lookup before :: ignores functions,
    // so Ado::Connection still means the type.
    Ado::Connection* Ado() const { return AdoConnectionOf(connection_); }

    static void Missing(Variant& v) {
        // This pair is Automation's mark for an omitted optional argument. A freshly initialised
        // Variant is VT_EMPTY, which would count as a real argument.
        v.v.vt = VT_ERROR;
        v.v.scode = DISP_E_PARAMNOTFOUND;
    }

    static void ChangeType(Variant& v, VARTYPE type) {
        // A value that already has the right type skips the conversion. Otherwise it is converted
        // in place, and VariantChangeType frees the old content.
        if (v.v.vt == type)
            return;
        ThrowIfFailed(VariantChangeType(&v.v, &v.v, 0, type));
    }

    // Fetched once and then kept for the life of the object. The returned pointer is borrowed from
    // fields_, so callers must not release it.
    Ado::Fields* FieldsCollection() {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (!fields_)
            Check(WZT_SITE(23), records_->get_Fields(fields_.Out()), Ado());
        return fields_.Get();
    }

    ComRef<Ado::Field> FieldAt(int16_t column) {
        Ado::Fields* fields = FieldsCollection();
        Variant index;
        index.v.vt = VT_I4;
        // The position is zero-based, matching the loop in GetColumnIndex, and is passed on
        // unchecked, so a bad index is left for ADO to report.
        index.v.lVal = column;
        ComRef<Ado::Field> field;
        Check(WZT_SITE(24), fields->get_Item(index.v, field.Out()), Ado());
        return field;
    }

    void ReadRaw(int16_t column, Variant& value) {
        ComRef<Ado::Field> field = FieldAt(column);
        Check(WZT_SITE(25), field->get_Value(&value.v), Ado());
    }

    // False when the field holds SQL NULL.
    bool Read(int16_t column, Variant& value) {
        ReadRaw(column, value);
        return value.v.vt != VT_NULL;
    }

    // Changes the field of the current row only; the caller keeps ownership of the value, and its
    // Variant clears it afterwards.
    int32_t Write(int16_t column, Variant& value) {
        ComRef<Ado::Field> field = FieldAt(column);
        Check(WZT_SITE(26), field->put_Value(value.v), Ado());
        return 0;
    }

    int32_t WriteText(int16_t column, const std::u16string& text) {
        Variant v;
        v.v.vt = VT_BSTR;
        v.v.bstrVal = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size()));
        // Null with a non-empty text can only mean that memory ran out. Once stored in v, the
        // string is freed by the Variant on each way out.
        if (!v.v.bstrVal && !text.empty())
            throw static_cast<HRESULT>(E_OUTOFMEMORY);
        return Write(column, v);
    }

    // Borrowed, never released here; it serves Ado() and is handed on to clones.
    ConnectionImpl* connection_;
    ComRef<Ado::Recordset> records_;
    ComRef<Ado::Fields> fields_;
    std::map<std::string, int16_t> index_;
};

// Takes its own reference through the constructor, so the caller remains responsible for the one
// it passed in.
std::unique_ptr<Recordset> MakeAdoRecordset(ConnectionImpl* connection, Ado::Recordset* records) {
    return std::unique_ptr<Recordset>(new RecordsetImpl(connection, records));
}

}  // namespace ZRBDB
