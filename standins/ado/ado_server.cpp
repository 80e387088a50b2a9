// A stand-in for ADO with a SQL Server behind it, for tests.
//
// It registers under the ADODB ProgIDs and class ids, writes every
// statement it receives to a log, and answers from a table of databases
// kept in the registry:
//   HKLM\Software\WztStandins\SqlServer
//     LogFile       REG_SZ   file the statements are appended to (UTF-8)
//     MasterFolder  REG_SZ   folder of master.mdf (default C:\SqlData\)
//     Databases\<name>       one key per database; DWORD InUse=1 refuses drops
//                           (3702), DWORD DropDenied=1 refuses them as a login
//                           without the permission would see it (3701)
//     Failures      values named by a statement prefix (or "OPEN"), each a
//                   REG_MULTI_SZ of "native|description" errors raised in
//                   that order instead of running the statement
// Log lines: "OPEN <connection string>", "EXEC <statement>", "QUERY <text>".
#include <windows.h>
#include <ole2.h>

#include <algorithm>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "ado_stubs.h"
#include "com_object.h"

namespace {

HMODULE g_module;
const wchar_t kConfigKey[] = L"Software\\WztStandins\\SqlServer";
// Result of the failures that leave server errors behind; the caller reads the details from the
// connection's Errors.
const HRESULT kErrorsInCommand = static_cast<HRESULT>(0x80040E14);

struct ServerError {
    long native;
    std::wstring description;
};

// Works unit by unit, so the length stays the same and an offset found in the upper-cased text
// also fits the original. Run and Build rely on this to match keywords in one and cut names out of
// the other.
std::wstring Upper(std::wstring s) {
    for (wchar_t& c : s)
        c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

std::wstring Trim(const std::wstring& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::iswspace(s[b]))
        ++b;
    while (e > b && std::iswspace(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

std::wstring ReadString(const wchar_t* name, const wchar_t* fallback) {
    wchar_t buffer[1024] = {};
    // One unit is held back, so up to 1022 characters and the terminator fit. A missing value,
    // another type or a longer text gives the fallback; a value that is present but empty gives an
    // empty text.
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kConfigKey, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return fallback;
    return buffer;
}

std::wstring DatabaseKey(const std::wstring& name) { return std::wstring(kConfigKey) + L"\\Databases\\" + name; }

bool DatabaseExists(const std::wstring& name) {
    // The name becomes part of a registry path: an empty one would open the Databases key itself,
    // and a backslash would reach into a nested key.
    if (name.empty() || name.find(L'\\') != std::wstring::npos)
        return false;
    // master exists without a key of its own.
    if (_wcsicmp(name.c_str(), L"master") == 0)
        return true;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, DatabaseKey(name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// A missing value, a value that is not a DWORD, and 0 all read as false.
bool DatabaseFlag(const std::wstring& name, const wchar_t* flag) {
    DWORD value = 0, size = sizeof(value);
    return RegGetValueW(HKEY_LOCAL_MACHINE, DatabaseKey(name).c_str(), flag, RRF_RT_REG_DWORD, nullptr, &value,
                        &size) == ERROR_SUCCESS &&
           value != 0;
}

bool DatabaseInUse(const std::wstring& name) { return DatabaseFlag(name, L"InUse"); }


// N'text' with "''" for a quote: the text, and what follows the literal.
bool ParseLiteral(const std::wstring& text, std::wstring& value, std::wstring& rest) {
    value.clear();
    if (text.compare(0, 2, L"N'") != 0)
        return false;
    // "N'it''s')" gives the value "it's" and the rest ")". A literal without its closing quote
    // returns false, with `rest` untouched and `value` holding what was read so far.
    for (size_t i = 2; i < text.size(); ++i) {
        if (text[i] == L'\'') {
            if (i + 1 < text.size() && text[i + 1] == L'\'') {
                value += L'\'';
                ++i;
                continue;
            }
            rest = text.substr(i + 1);
            return true;
        }
        value += text[i];
    }
    return false;
}

std::vector<std::wstring> ListDatabases() {
    // The four system databases come first, whatever the registry holds, so master has position 0
    // and the first registered database position 4.
    std::vector<std::wstring> names = {L"master", L"tempdb", L"model", L"msdb"};
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kConfigKey) + L"\\Databases").c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        // Registry key names have at most 255 characters, so with the terminator they fit.
        wchar_t name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.push_back(name);
    }
    RegCloseKey(key);
    return names;
}

// The id is the place in ListDatabases counted from 1: master is 1 and the first registered
// database 5. 0 stands for no such database. Ids follow the order of the keys, so dropping one
// database can shift those behind it.
long DatabaseId(const std::wstring& name) {
    if (!DatabaseExists(name))
        return 0;
    const std::vector<std::wstring> names = ListDatabases();
    for (size_t i = 0; i < names.size(); ++i)
        if (_wcsicmp(names[i].c_str(), name.c_str()) == 0)
            return static_cast<long>(i + 1);
    return 0;
}

// The scripted errors for `statement`: the longest value name that starts it.
std::vector<ServerError> ScriptedFailure(const std::wstring& statement) {
    std::vector<ServerError> errors;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kConfigKey) + L"\\Failures").c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return errors;
    std::wstring best;
    std::vector<wchar_t> bestData;
    for (DWORD i = 0;; ++i) {
        wchar_t name[2048];
        DWORD length = 2048, type = 0, size = 0;
        // The first call fetches name, type and data size without the data, so values that do not
        // match are skipped cheaply.
        if (RegEnumValueW(key, i, name, &length, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            break;
        std::wstring prefix(name, length);
        // The comparison respects case. With values "DROP" and "DROP DATABASE [a]", a statement
        // starting with the longer text takes the longer one, in whichever order they are
        // enumerated.
        if (type != REG_MULTI_SZ || statement.compare(0, prefix.size(), prefix) != 0 || prefix.size() < best.size())
            continue;
        // The two extra zero units end the list even when the stored data lacks its terminators,
        // which the walk below depends on.
        std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, L'\0');
        // The first call replaced the buffer size with the length of the name, so it must be set
        // again before the second.
        length = 2048;
        DWORD got = size;
        if (RegEnumValueW(key, i, name, &length, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got) ==
            ERROR_SUCCESS) {
            best = prefix;
            bestData = data;
        }
    }
    RegCloseKey(key);
    // Walks the NUL-separated entries up to an empty one. An empty list yields no errors, so a
    // longer value name with an empty list exempts its statement from a shorter prefix that would
    // fail it.
    for (const wchar_t* p = bestData.empty() ? L"" : bestData.data(); *p; p += wcslen(p) + 1) {
        std::wstring entry(p);
        const size_t bar = entry.find(L'|');
        // "3702|In use" gives the number 3702 and the text "In use", as wcstol stops at the bar.
        // Without a bar the description is empty.
        errors.push_back({wcstol(entry.c_str(), nullptr, 10), bar == std::wstring::npos ? L"" : entry.substr(bar + 1)});
    }
    return errors;
}

void Log(const std::wstring& line) { AppendStandinLog(kConfigKey, L"LogFile", line); }

// One identifier: [name with ]] doubled] or a plain word; `rest` gets what
// follows.  False for anything else.
bool ParseIdentifier(const std::wstring& text, std::wstring& name, std::wstring& rest) {
    name.clear();
    // "[a]]b] x" gives the name "a]b" and the rest " x". "[]" is accepted with an empty name,
    // which DatabaseExists then refuses. A bracket that is not closed returns false.
    size_t i = 0;
    if (!text.empty() && text[0] == L'[') {
        for (i = 1; i < text.size(); ++i) {
            if (text[i] == L']') {
                if (i + 1 < text.size() && text[i + 1] == L']') {
                    name += L']';
                    ++i;
                    continue;
                }
                rest = text.substr(i + 1);
                return true;
            }
            name += text[i];
        }
        return false;
    }
    // A plain word ends at the first other character: "my-db" gives "my" and the rest "-db", which
    // makes USE and DROP report a syntax error.
    while (i < text.size() && (std::iswalnum(text[i]) || text[i] == L'_' || text[i] == L'@' || text[i] == L'#' ||
                               text[i] == L'$'))
        name += text[i++];
    rest = text.substr(i);
    return !name.empty();
}

// ---- errors ---------------------------------------------------------------

class ErrorItem : public ComObject<StubError> {
public:
    // Holds its own copy of the error, so it stays valid after the list it came from is released.
    explicit ErrorItem(const ServerError& e) : ComObject({&IID_Error}), e_(e) {}
    STDMETHOD(get_Number)(long* pl) override { *pl = kErrorsInCommand; return S_OK; }
    STDMETHOD(get_Description)(BSTR* p) override { *p = SysAllocString(e_.description.c_str()); return S_OK; }
    STDMETHOD(get_NativeError)(long* pl) override { *pl = e_.native; return S_OK; }
    STDMETHOD(get_Source)(BSTR* p) override { *p = SysAllocString(L"Stand-in SQL Server"); return S_OK; }
    STDMETHOD(get_SQLState)(BSTR* p) override { *p = SysAllocString(L"42000"); return S_OK; }

private:
    ServerError e_;
};

// A snapshot: get_Errors copies the connection's errors into a new list, so later failures do not
// appear in a list the caller already holds.
class ErrorList : public ComObject<StubErrors> {
public:
    explicit ErrorList(std::vector<ServerError> list) : ComObject({&IID_Errors, &IID_Collection}), list_(std::move(list)) {}
    STDMETHOD(get_Count)(long* c) override { *c = static_cast<long>(list_.size()); return S_OK; }
    STDMETHOD(get_Item)(VARIANT index, Ado::Error** out) override {
        VARIANT i;
        VariantInit(&i);
        // Indexes count from 0 and may have any type that converts to a 32-bit integer, so a text
        // "0" works as well.
        if (FAILED(VariantChangeType(&i, &index, 0, VT_I4)) || i.lVal < 0 ||
            static_cast<size_t>(i.lVal) >= list_.size())
            return E_INVALIDARG;
        *out = new ErrorItem(list_[i.lVal]);
        return S_OK;
    }
    STDMETHOD(Clear)() override { list_.clear(); return S_OK; }

private:
    std::vector<ServerError> list_;
};

// ---- connection -----------------------------------------------------------

const IID IID_StandinConnection = {0x5a1e0c11, 0x7d2b, 0x4c8e, {0x9f, 0x31, 0x6b, 0x2d, 0x10, 0x44, 0x8a, 0x01}};

// The connection a client sees. Open and Execute log first, then let a scripted failure win, and
// only then act, so the log also holds calls that were refused. The recordset reports its own
// failures here through Fail, which makes errors_ the one place for both.
class ConnectionObject : public ComObject<StubConnection> {
public:
    ConnectionObject() : ComObject({&IID_Connection, &IID_Connection15, &IID_Object}) {}

    STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
        // A private interface id that hands out the object itself, not one of its COM interfaces.
        // It lets a recordset get from an IDispatch back to a ConnectionObject; the caller must
        // receive the pointer as that type and owns one reference.
        if (IsEqualIID(iid, IID_StandinConnection)) {
            *out = this;
            AddRef();
            return S_OK;
        }
        return ComObject::QueryInterface(iid, out);
    }

    STDMETHOD(Open)(BSTR text, BSTR, BSTR, long) override {
        connectionString_ = text ? text : L"";
        Log(L"OPEN " + connectionString_);
        // The lookup sees just the word "OPEN", not the connection string, so a scripted failure
        // applies to whichever connection is opened.
        if (Fail(ScriptedFailure(L"OPEN")))
            return kErrorsInCommand;
        open_ = true;
        return S_OK;
    }
    STDMETHOD(Close)() override { open_ = false; return S_OK; }
    STDMETHOD(get_State)(LONG* state) override { *state = open_ ? 1 : 0; return S_OK; }
    STDMETHOD(get_ConnectionString)(BSTR* p) override { *p = SysAllocString(connectionString_.c_str()); return S_OK; }
    STDMETHOD(put_ConnectionString)(BSTR p) override { connectionString_ = p ? p : L""; return S_OK; }
    STDMETHOD(get_CommandTimeout)(LONG* p) override { *p = timeout_; return S_OK; }
    STDMETHOD(put_CommandTimeout)(LONG t) override { timeout_ = t; return S_OK; }
    STDMETHOD(get_Errors)(Ado::Errors** out) override {
        *out = new ErrorList(errors_);
        return S_OK;
    }
    STDMETHOD(Execute)(BSTR text, VARIANT*, long, Ado::Recordset** result) override {
        // No statement run here returns a recordset, so the caller's pointer is cleared before
        // anything can fail.
        if (result)
            *result = nullptr;
        const std::wstring statement = text ? text : L"";
        Log(L"EXEC " + statement);
        if (!open_)
            return Fail({{0, L"Operation is not allowed when the object is closed."}}) ? kErrorsInCommand : S_OK;
        // A scripted failure comes before Run, so a refused DROP or CREATE leaves the registry as
        // it was.
        if (Fail(ScriptedFailure(statement)))
            return kErrorsInCommand;
        return Fail(Run(statement)) ? kErrorsInCommand : S_OK;
    }

    // Records the errors of a failed call; false when there are none.
    bool Fail(const std::vector<ServerError>& errors) {
        // An empty list leaves errors_ alone: a successful call does not erase the errors of an
        // earlier one.
        if (errors.empty())
            return false;
        errors_ = errors;
        return true;
    }

private:
    std::vector<ServerError> Run(const std::wstring& statement) {
        // Keywords are found in the upper-cased copy, names are cut from the original to keep
        // their spelling. The numbers 4, 14 and 16 below are the lengths of "USE ", "DROP DATABASE
        // " and "CREATE DATABASE ".
        const std::wstring upper = Upper(statement);
        std::wstring name, rest;
        if (upper.compare(0, 4, L"USE ") == 0) {
            // Anything but blanks after the name is a syntax error, so "USE [a] x" gives 102. USE
            // checks that the database exists but remembers nothing for later statements.
            if (!ParseIdentifier(Trim(statement.substr(4)), name, rest) || !Trim(rest).empty())
                return {{102, L"Incorrect syntax near '" + statement.substr(4) + L"'."}};
            if (!DatabaseExists(name))
                return {{911, L"Database '" + name + L"' does not exist. Make sure that the name is entered correctly."}};
            return {};
        }
        if (upper.compare(0, 14, L"DROP DATABASE ") == 0) {
            if (!ParseIdentifier(Trim(statement.substr(14)), name, rest) || !Trim(rest).empty())
                return {{102, L"Incorrect syntax near '" + statement.substr(14) + L"'."}};
            // The checks run in a fixed order: missing or master, then DropDenied, then InUse. The
            // first two give the same 3701 text, so a caller cannot tell them apart, and a
            // database with both flags set reports 3701, not 3702.
            if (!DatabaseExists(name) || _wcsicmp(name.c_str(), L"master") == 0)
                return {{3701, L"Cannot drop the database '" + name +
                                   L"', because it does not exist or you do not have permission."}};
            if (DatabaseFlag(name, L"DropDenied"))
                return {{3701, L"Cannot drop the database '" + name +
                                   L"', because it does not exist or you do not have permission."}};
            if (DatabaseInUse(name))
                return {{3702, L"Cannot drop database \"" + name + L"\" because it is currently in use."}};
            // Removes the database's key with its flags, so a database created later under the
            // same name starts without them.
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, DatabaseKey(name).c_str());
            return {};
        }
        // The condition between IF NOT EXISTS and CREATE DATABASE is not evaluated; DatabaseExists
        // below takes its place. What follows the name, such as file clauses, is ignored, so
        // unlike USE and DROP nothing checks `rest`.
        const size_t create = upper.find(L"CREATE DATABASE ");
        if (upper.compare(0, 13, L"IF NOT EXISTS") == 0 && create != std::wstring::npos) {
            if (!ParseIdentifier(statement.substr(create + 16), name, rest))
                return {{102, L"Incorrect syntax near 'CREATE DATABASE'."}};
            // Creating a database that exists counts as success and keeps its flags.
            if (!DatabaseExists(name)) {
                HKEY key;
                if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, DatabaseKey(name).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                    &key, nullptr) == ERROR_SUCCESS)
                    RegCloseKey(key);
            }
            return {};
        }
        // Statements not recognized above succeed without effect; the log is their only trace.
        return {};
    }

    std::wstring connectionString_;
    LONG timeout_ = 30;
    bool open_ = false;
    std::vector<ServerError> errors_;
};

// ---- recordset ------------------------------------------------------------

struct Column {
    std::wstring name;
};

// The rows hold plain VARIANT structures, which free nothing by themselves: whoever removes a row
// must call VariantClear on its values first. Copying a row copies the pointers, not the strings.
struct Table {
    std::vector<Column> columns;
    std::vector<std::vector<VARIANT>> rows;
};

// The returned VARIANT owns a new string, which the row it is stored in takes over.
VARIANT Text(const std::wstring& s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(s.c_str());
    return v;
}

// Declared ahead because fields and recordset refer to each other; the bodies of the field classes
// follow once RecordsetObject is complete.
class RecordsetObject;

// A column of the recordset, not a value: reads and writes go to the row that is current at the
// time of the call, so a field kept across MoveNext shows the new row.
class FieldObject : public ComObject<StubField> {
public:
    FieldObject(RecordsetObject* owner, long column);
    ~FieldObject() override;
    STDMETHOD(get_Name)(BSTR* p) override;
    STDMETHOD(get_Value)(VARIANT* p) override;
    STDMETHOD(put_Value)(VARIANT v) override;

private:
    RecordsetObject* owner_;
    long column_;
};

class FieldList : public ComObject<StubFields> {
public:
    explicit FieldList(RecordsetObject* owner);
    ~FieldList() override;
    STDMETHOD(get_Count)(long* c) override;
    STDMETHOD(get_Item)(VARIANT index, Ado::Field** out) override;

private:
    RecordsetObject* owner_;
};

// A result table held in memory with a position in it. A connection must be set first, then Open
// logs the query and Build fills the table. Positions run from -1, before the first row, to the
// row count, behind the last, and field access needs a position on a row. Errors are recorded on
// the connection.
class RecordsetObject : public ComObject<StubRecordset> {
public:
    RecordsetObject() : ComObject({&IID_Recordset, &IID_Recordset15, &IID_Object}) {}
    ~RecordsetObject() override {
        // The vectors do not release strings and arrays inside VARIANT values, so they are cleared
        // here.
        for (auto& row : table_.rows)
            for (VARIANT& v : row)
                VariantClear(&v);
        if (connection_)
            connection_->Release();
    }

    STDMETHOD(putref_ActiveConnection)(IDispatch* connection) override {
        ConnectionObject* found = nullptr;
        // The query for the private id refuses connections of other implementations and adds the
        // reference that connection_ keeps.
        if (!connection || FAILED(connection->QueryInterface(IID_StandinConnection, reinterpret_cast<void**>(&found))))
            return E_INVALIDARG;
        // The new reference is already held here, so setting the same connection again does not
        // destroy it.
        if (connection_)
            connection_->Release();
        connection_ = found;
        return S_OK;
    }
    STDMETHOD(put_CursorLocation)(LONG location) override { cursorLocation_ = location; return S_OK; }
    STDMETHOD(get_CursorLocation)(LONG* location) override { *location = cursorLocation_; return S_OK; }
    STDMETHOD(get_Properties)(Ado::Properties**) override { return E_NOTIMPL; }

    STDMETHOD(Open)(VARIANT source, VARIANT, LONG, LONG, LONG) override {
        if (!connection_ || source.vt != VT_BSTR)
            return E_INVALIDARG;
        const std::wstring text = source.bstrVal ? source.bstrVal : L"";
        Log(L"QUERY " + text);
        if (connection_->Fail(ScriptedFailure(text)))
            return kErrorsInCommand;
        // A query that Build does not know still succeeds, with no columns and no rows.
        Build(text);
        position_ = 0;
        return S_OK;
    }
    STDMETHOD(get_EOF)(VARIANT_BOOL* p) override {
        *p = position_ >= static_cast<long>(table_.rows.size()) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // True before the first row and for an empty table. Right after Open an empty table reports
    // both BOF and EOF.
    STDMETHOD(get_BOF)(VARIANT_BOOL* p) override {
        *p = position_ < 0 || table_.rows.empty() ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    STDMETHOD(MoveNext)() override { return MoveTo(position_ + 1); }
    STDMETHOD(MovePrevious)() override { return MoveTo(position_ - 1); }
    STDMETHOD(MoveFirst)() override { return MoveTo(0); }
    STDMETHOD(MoveLast)() override { return MoveTo(static_cast<long>(table_.rows.size()) - 1); }
    STDMETHOD(Move)(Ado::LongPtr count, VARIANT start) override {
        // `start` counts only as a VT_INT of 1, the first row, or 2, the last; otherwise the move
        // is relative to the current row. With 4 rows, a count of -1 from the last goes to row 2,
        // counted from 0.
        long base = position_;
        if (start.vt == VT_INT && start.intVal == 1)
            base = 0;
        else if (start.vt == VT_INT && start.intVal == 2)
            base = static_cast<long>(table_.rows.size()) - 1;
        return MoveTo(base + static_cast<long>(count));
    }
    STDMETHOD(get_RecordCount)(Ado::LongPtr* count) override {
        *count = static_cast<Ado::LongPtr>(table_.rows.size());
        return S_OK;
    }
    STDMETHOD(get_EditMode)(LONG* mode) override { *mode = editMode_; return S_OK; }
    STDMETHOD(get_Fields)(Ado::Fields** out) override {
        *out = new FieldList(this);
        return S_OK;
    }
    STDMETHOD(AddNew)(VARIANT, VARIANT) override {
        // The new row starts with empty values and becomes the current one, so the field writes
        // that follow land in it.
        std::vector<VARIANT> row(table_.columns.size());
        for (VARIANT& v : row)
            VariantInit(&v);
        table_.rows.push_back(row);
        position_ = static_cast<long>(table_.rows.size()) - 1;
        // editMode_ is 0 without an edit, 1 after a change to an existing row and 2 for a row just
        // added; Update sets it back to 0.
        editMode_ = 2;
        return S_OK;
    }
    STDMETHOD(Update)(VARIANT, VARIANT) override { editMode_ = 0; return S_OK; }
    STDMETHOD(CancelUpdate)() override { editMode_ = 0; return S_OK; }
    STDMETHOD(Delete)(LONG) override {
        if (!OnRow())
            return Error(3021, L"Either BOF or EOF is True, or the current record has been deleted.");
        // Erasing the row would drop the pointers without freeing what they point to.
        for (VARIANT& v : table_.rows[position_])
            VariantClear(&v);
        // The position stays, so the next row becomes the current one; after deleting the last row
        // it stands at the end.
        table_.rows.erase(table_.rows.begin() + position_);
        return S_OK;
    }
    STDMETHOD(Requery)(LONG) override { position_ = 0; return S_OK; }

    // Field access for the field objects.
    long ColumnCount() const { return static_cast<long>(table_.columns.size()); }
    // Names compare without regard to case, and the first match wins. -1 means no such column,
    // which get_Item turns into error 3265.
    long ColumnOf(const std::wstring& name) const {
        for (size_t i = 0; i < table_.columns.size(); ++i)
            if (_wcsicmp(table_.columns[i].name.c_str(), name.c_str()) == 0)
                return static_cast<long>(i);
        return -1;
    }
    // The column is not checked here or in Value and SetValue; it comes from a FieldObject, whose
    // number FieldList::get_Item has checked.
    const std::wstring& ColumnName(long column) const { return table_.columns[column].name; }
    HRESULT Value(long column, VARIANT* out) {
        if (!OnRow())
            return Error(3021, L"Either BOF or EOF is True, or the current record has been deleted.");
        // The caller's variable is treated as uninitialized, so it is set up without being
        // cleared. The caller gets its own copy and must clear it.
        VariantInit(out);
        return VariantCopy(out, &table_.rows[position_][column]);
    }
    HRESULT SetValue(long column, const VARIANT& value) {
        if (!OnRow())
            return Error(3021, L"Either BOF or EOF is True, or the current record has been deleted.");
        // Only 0 becomes 1, so writing fields of a row from AddNew keeps the mode at 2.
        if (editMode_ == 0)
            editMode_ = 1;
        // VariantCopy clears the old value before it copies, so the replaced string or array is
        // freed. The cast drops const for its parameter type; the source is only read.
        return VariantCopy(&table_.rows[position_][column], const_cast<VARIANT*>(&value));
    }
    // Records one error on the connection, if there is one, and returns the code the callers pass
    // straight on.
    HRESULT Error(long native, const std::wstring& text) {
        if (connection_)
            connection_->Fail({{native, text}});
        return kErrorsInCommand;
    }

private:
    bool OnRow() const { return position_ >= 0 && position_ < static_cast<long>(table_.rows.size()); }

    HRESULT MoveTo(long target) {
        const long count = static_cast<long>(table_.rows.size());
        // One step past either end is allowed, the next fails. With 4 rows, MoveNext from 3 gives
        // 4, where EOF is true, and another MoveNext raises 3021 and leaves the position at 4. In
        // an empty table MoveLast gives -1 and MoveFirst 0.
        if (target < -1 || target > count)
            return Error(3021, L"Either BOF or EOF is True, or the current record has been deleted.");
        position_ = target;
        return S_OK;
    }

    void AddColumn(const wchar_t* name) { table_.columns.push_back({name}); }

    void Build(const std::wstring& text) {
        // Some queries must match as a whole, others are recognized by a part of their text; case
        // and outer blanks do not matter. The column added for a computed value has an empty name,
        // so callers reach it by index 0.
        const std::wstring upper = Upper(Trim(text));
        if (upper == L"SELECT NAME FROM MASTER.DBO.SYSDATABASES") {
            AddColumn(L"name");
            for (const std::wstring& name : ListDatabases())
                table_.rows.push_back({Text(name)});
        } else if (upper.find(L"SERVERPROPERTY('PRODUCTVERSION')") != std::wstring::npos) {
            AddColumn(L"");
            table_.rows.push_back({Text(L"10.50.1600.1")});
        } else if (upper == L"SELECT @@VERSION") {
            AddColumn(L"");
            table_.rows.push_back({Text(L"Stand-in SQL Server 10.50.1600.1")});
        } else if (upper.find(L"FROM MASTER.SYS.MASTER_FILES") != std::wstring::npos) {
            AddColumn(L"");
            table_.rows.push_back({Text(ReadString(L"MasterFolder", L"C:\\SqlData\\"))});
        } else if (upper.compare(0, 13, L"SELECT DB_ID(") == 0) {
            // 13 is the length of "SELECT DB_ID(". For "SELECT DB_ID(N'abc')" this leaves
            // "N'abc')", from which ParseLiteral takes "abc" and leaves ")".
            const std::wstring inner = Trim(text).substr(13);
            std::wstring name, rest;
            AddColumn(L"");
            VARIANT id;
            VariantInit(&id);
            // NULL is the answer unless the literal parses, just the closing parenthesis follows
            // and the database has an id.
            id.vt = VT_NULL;
            if (ParseLiteral(inner, name, rest) && Trim(rest) == L")" && DatabaseId(name) != 0) {
                id.vt = VT_I4;
                id.lVal = DatabaseId(name);
            }
            table_.rows.push_back({id});
        } else if (upper == L"SELECT * FROM TYPED_VALUES") {
            BuildTypedValues();
        }
    }

    // One row of values of many VARIANT types, and a NULL in every column
    // of a second row.
    void BuildTypedValues() {
        const wchar_t* names[] = {L"i4", L"i1", L"i2", L"dec", L"text", L"guid", L"flag", L"bytes", L"when", L"big"};
        for (const wchar_t* n : names)
            AddColumn(n);
        std::vector<VARIANT> row(table_.columns.size()), nulls(table_.columns.size());
        for (VARIANT& v : row)
            VariantInit(&v);
        // Marked VT_NULL, which differs from the VT_EMPTY that VariantInit leaves and AddNew
        // stores.
        for (VARIANT& v : nulls) {
            VariantInit(&v);
            v.vt = VT_NULL;
        }
        row[0].vt = VT_I4;
        row[0].lVal = -7;
        row[1].vt = VT_I1;
        row[1].cVal = -1;
        row[2].vt = VT_I2;
        row[2].iVal = -1;
        row[3].vt = VT_DECIMAL;
        VarDecFromI4(12345, &row[3].decVal);
        // A DECIMAL lies over the whole VARIANT, its type field included, so the type has to be
        // set again after the conversion writes there.
        row[3].vt = VT_DECIMAL;
        row[4] = Text(L"42");
        row[5] = Text(L"{6B29FC40-CA47-1067-B31D-00DD010662DA}");
        row[6].vt = VT_BOOL;
        row[6].boolVal = VARIANT_TRUE;
        // Three elements with lower bound 0. The row owns the array, and VariantClear frees it
        // with the row.
        SAFEARRAYBOUND bound{3, 0};
        row[7].vt = VT_ARRAY | VT_UI1;
        row[7].parray = SafeArrayCreate(VT_UI1, 1, &bound);
        unsigned char* data = nullptr;
        SafeArrayAccessData(row[7].parray, reinterpret_cast<void**>(&data));
        data[0] = 1;
        data[1] = 2;
        data[2] = 0xFF;
        SafeArrayUnaccessData(row[7].parray);
        // The third member is the day of the week, the fourth the day: this is 9 September 2001,
        // 01:46:40.
        SYSTEMTIME st = {2001, 9, 0, 9, 1, 46, 40, 0};
        row[8].vt = VT_DATE;
        SystemTimeToVariantTime(&st, &row[8].date);
        row[9].vt = VT_I8;
        // Needs more than 32 bits, so a reader that goes through a 32-bit integer cannot return
        // it.
        row[9].llVal = 0x123456789LL;
        // Copies the structures and with them the ownership of string and array; clearing `row`
        // afterwards would free what the table now uses.
        table_.rows.push_back(row);
        table_.rows.push_back(nulls);
    }

    ConnectionObject* connection_ = nullptr;
    LONG cursorLocation_ = 2;
    LONG editMode_ = 0;
    long position_ = 0;
    Table table_;
};

FieldObject::FieldObject(RecordsetObject* owner, long column)
    : ComObject({&IID_Field, &IID_Field20, &IID_Object}), owner_(owner), column_(column) {
    // The reference keeps the recordset alive while a caller holds just the field. The recordset
    // keeps no pointer to its fields, so no cycle arises.
    owner_->AddRef();
}
FieldObject::~FieldObject() { owner_->Release(); }
HRESULT FieldObject::get_Name(BSTR* p) {
    *p = SysAllocString(owner_->ColumnName(column_).c_str());
    return S_OK;
}
HRESULT FieldObject::get_Value(VARIANT* p) { return owner_->Value(column_, p); }
HRESULT FieldObject::put_Value(VARIANT v) { return owner_->SetValue(column_, v); }

FieldList::FieldList(RecordsetObject* owner) : ComObject({&IID_Fields, &IID_Fields15, &IID_Collection}), owner_(owner) {
    owner_->AddRef();
}
FieldList::~FieldList() { owner_->Release(); }
HRESULT FieldList::get_Count(long* c) {
    *c = owner_->ColumnCount();
    return S_OK;
}
HRESULT FieldList::get_Item(VARIANT index, Ado::Field** out) {
    long column = -1;
    // A text looks a column up by name; other types are converted to a number counted from 0. What
    // cannot be converted stays -1 and fails the range check below.
    if (index.vt == VT_BSTR) {
        column = owner_->ColumnOf(index.bstrVal ? index.bstrVal : L"");
    } else {
        VARIANT i;
        VariantInit(&i);
        if (SUCCEEDED(VariantChangeType(&i, &index, 0, VT_I4)))
            column = i.lVal;
    }
    if (column < 0 || column >= owner_->ColumnCount())
        return owner_->Error(3265, L"Item cannot be found in the collection corresponding to the requested name or ordinal.");
    *out = new FieldObject(owner_, column);
    return S_OK;
}

// QueryInterface adds the caller's reference and Release gives up the creator's. If the interface
// is refused, that Release removes the object, so nothing leaks.
HRESULT CreateConnection(REFIID iid, void** out) {
    ConnectionObject* object = new ConnectionObject;
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
}

HRESULT CreateRecordset(REFIID iid, void** out) {
    RecordsetObject* object = new RecordsetObject;
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
}

// Static objects that live as long as the DLL; DllGetClassObject hands out interfaces to them
// instead of creating a factory per request.
ClassFactory g_connectionFactory(&CreateConnection);
ClassFactory g_recordsetFactory(&CreateRecordset);

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    // Kept because DllRegisterServer has to pass on the module it registers.
    if (reason == DLL_PROCESS_ATTACH)
        g_module = instance;
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (IsEqualCLSID(clsid, Ado::CLSID_Connection))
        return g_connectionFactory.QueryInterface(iid, out);
    if (IsEqualCLSID(clsid, Ado::CLSID_Recordset))
        return g_recordsetFactory.QueryInterface(iid, out);
    *out = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

// Refuses unloading, so COM keeps the DLL with its static factories in the process.
STDAPI DllCanUnloadNow() { return S_FALSE; }

STDAPI DllRegisterServer() {
    // Stops at the first failure and returns it; an already registered connection class stays
    // registered.
    HRESULT hr = RegisterInprocServer(g_module, Ado::CLSID_Connection, L"ADODB.Connection");
    if (SUCCEEDED(hr))
        hr = RegisterInprocServer(g_module, Ado::CLSID_Recordset, L"ADODB.Recordset");
    return hr;
}

STDAPI DllUnregisterServer() {
    // The result is dropped so that the recordset class is unregistered even when this call fails;
    // the return value speaks for the second call alone.
    UnregisterInprocServer(Ado::CLSID_Connection, L"ADODB.Connection");
    return UnregisterInprocServer(Ado::CLSID_Recordset, L"ADODB.Recordset");
}

}  // extern "C"
