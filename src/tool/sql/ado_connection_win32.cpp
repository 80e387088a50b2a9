// The SQL Server connection over ADO: opening, executing, nested
// transactions, and the rule by which a failed ADO call becomes an error.
#include <windows.h>
#include <oleauto.h>

#include <string>
#include <vector>

#include "config/registry_section.h"
#include "tool/sql/ado_connection.h"
#include "tool/sql/ado_object_win32.h"
#include "tool/sql/connection_string.h"
#include "tool/sql/db_interfaces.h"

// Runs SQL text on a server through ADO's COM objects and hands the results back behind the
// database interfaces. A provider turns a database name or connection string into a
// ConnectionImpl, which holds the ADO connection and the transaction depth. ADO results go through
// Check, which raises a Common::Error built from the connection's own error list; the transaction
// helpers return HRESULTs instead and leave raising to their callers. COM must be initialised on
// the thread before an ADO object is created, which the ConnectionImpl constructor sees to.
#define WZT_SOURCE_ID 0x00C02156

namespace ZRBDB {

namespace AdoDetail {

// Accepts a class id in braces or a registered program name, told apart by the first character.
// `out` is cleared first, so a failed lookup leaves the caller with null.
HRESULT CreateAdoObject(const wchar_t* progId, REFIID iid, void** out) {
    *out = nullptr;
    CLSID clsid;
    HRESULT hr = progId[0] == L'{' ? CLSIDFromString(const_cast<LPOLESTR>(progId), &clsid)
                                   : CLSIDFromProgID(progId, &clsid);
    if (FAILED(hr))
        return hr;
    return CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, out);
}

namespace {

struct AdoErrorInfo {
    std::u16string description;
    int32_t number = 0;
    int32_t nativeError = 0;
};

// Does not raise for a failing ADO call: it stops and returns what it has so far. An empty list
// tells Check to fall back on the HRESULT.
std::vector<AdoErrorInfo> CollectErrors(Ado::Connection* connection) {
    std::vector<AdoErrorInfo> list;
    if (!connection)
        return list;
    ComRef<Ado::Errors> errors;
    if (FAILED(connection->get_Errors(errors.Out())) || !errors)
        return list;
    long count = 0;
    if (FAILED(errors->get_Count(&count)))
        return list;
    // The collection counts from 0 and takes its index as a VARIANT, hence the VT_I4 wrapping.
    for (long i = 0; i < count; ++i) {
        Variant index;
        index.v.vt = VT_I4;
        index.v.lVal = i;
        ComRef<Ado::Error> item;
        if (FAILED(errors->get_Item(index.v, item.Out())) || !item)
            break;
        AdoErrorInfo info;
        Bstr description;
        long number = 0, native = 0;
        if (FAILED(item->get_Description(description.Out())) || FAILED(item->get_Number(&number)) ||
            FAILED(item->get_NativeError(&native)))
            break;
        info.description = description.Text();
        info.number = number;
        info.nativeError = native;
        list.push_back(info);
    }
    return list;
}

}  // namespace

// Success codes other than S_OK, such as S_FALSE, pass as well. Give the connection the call was
// made on, since its error list supplies the text and native codes; null is allowed and leaves
// just the HRESULT as the cause.
void ObjectBase::Check(uint32_t site1, uint32_t site2, HRESULT result, Ado::Connection* connection) {
    if (result >= 0)
        return;
    const std::vector<AdoErrorInfo> list = CollectErrors(connection);
    if (list.empty()) {
        Common::Error error(site1, site2, ZRB::kAdoErrorBase);
        error.AddHResultCause(static_cast<uint32_t>(result));
        throw error;
    }
    Common::Error built;
    for (const AdoErrorInfo& info : list) {
        Common::Error next(site1, site2, ZRB::kAdoErrorBase | static_cast<uint32_t>(info.nativeError),
                           info.description.c_str());
        // Chains the errors in list order: for A, B, C it builds A, then B caused by A, then C
        // caused by B, and C is thrown. The first has nothing to attach.
        if (!built.IsEmpty())
            next.AddCause(built);
        built = next;
    }
    throw built;
}

}  // namespace AdoDetail

using AdoDetail::Bstr;
using AdoDetail::ComRef;
using AdoDetail::Variant;

namespace {

// Half an hour per statement, in place of ADO's default of 30 seconds, so long-running statements
// are not cut off.
constexpr long kCommandTimeoutSeconds = 1800;
constexpr long kAdConnectUnspecified = -1;
constexpr long kAdCmdText = 1;
constexpr long kAdExecuteNoRecords = 0x80;
constexpr long kAdUseClient = 3;
constexpr long kAdOpenForwardOnly = 0;
constexpr long kAdOpenKeyset = 1;
constexpr long kAdLockOptimistic = 3;
constexpr long kAdStateOpen = 1;

}  // namespace

// One ADO connection with nested transactions on top. Create and destroy it on the same thread,
// because the constructor's CoInitializeEx has to be balanced there by the destructor's
// CoUninitialize.
class ConnectionImpl : public Connection, public AdoDetail::ObjectBase {
public:
    ConnectionImpl() {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // S_FALSE means COM was already initialised on this thread, but it still counts and needs
        // its own CoUninitialize. A failure, such as a different threading model already in force,
        // must not be balanced.
        comInitialised_ = hr == S_OK || hr == S_FALSE;
    }
    ~ConnectionImpl() override {
        // Released by hand because members are destroyed after the destructor body, which would be
        // after COM has been shut down.
        connection_.Reset();
        if (comInitialised_)
            CoUninitialize();
    }

    // Drops the previous connection first, so a failed open does not bring the old one back. The
    // result is 0 on success; failures raise.
    int32_t Open(const std::u16string& connectionString) {
        Close();
        ComRef<Ado::Connection> created;
        Check(WZT_SITE(1), AdoDetail::CreateAdoObject(L"ADODB.Connection", Ado::IID_Connection,
                                                      reinterpret_cast<void**>(created.Out())),
              nullptr);
        // Stored before the open so that Check can read the error list of this very object if the
        // open fails.
        connection_ = created;
        Bstr text(connectionString);
        Check(WZT_SITE(2), connection_->Open(text.Get(), nullptr, nullptr, kAdConnectUnspecified), connection_.Get());
        return 0;
    }

    void Close() override { connection_.Reset(); }

    bool IsOpen() override {
        // After Close there is no object to ask, and the throw is a plain HRESULT that a handler
        // for Common::Error does not catch.
        if (!connection_)
            throw static_cast<HRESULT>(E_POINTER);
        LONG state = 0;
        Check(WZT_SITE(3), connection_->get_State(&state), connection_.Get());
        return (state & kAdStateOpen) != 0;
    }

    // Opens a second, independent connection from the string ADO reports for this one. Open
    // transaction levels are not carried over: the clone starts at depth 0.
    std::unique_ptr<Connection> Clone() override {
        if (!connection_)
            throw static_cast<HRESULT>(E_POINTER);
        Bstr text;
        Check(WZT_SITE(4), connection_->get_ConnectionString(text.Out()), connection_.Get());
        std::unique_ptr<ConnectionImpl> clone(new ConnectionImpl);
        clone->Open(text.Text());
        return clone;
    }

    // Without a holder the statement runs for its effect alone; with one, a recordset is opened
    // and stored there as the last step, so a failure leaves the holder as it was. A missing
    // connection returns 1 instead of raising.
    int32_t Execute(const std::u16string& sql, RecordsetHolder* holder, uint32_t flags) override {
        if (!connection_)
            return 1;
        try {
            Check(WZT_SITE(5), connection_->put_CommandTimeout(kCommandTimeoutSeconds), connection_.Get());
            Bstr text(sql);
            if (!holder) {
                Check(WZT_SITE(6),
                      connection_->Execute(text.Get(), nullptr, kAdCmdText | kAdExecuteNoRecords, nullptr),
                      connection_.Get());
                return 0;
            }
            ComRef<Ado::Recordset> records;
            Check(WZT_SITE(7), AdoDetail::CreateAdoObject(L"ADODB.Recordset", Ado::IID_Recordset,
                                                          reinterpret_cast<void**>(records.Out())),
                  connection_.Get());
            // The connection is attached before the properties are read, because provider-specific
            // ones appear once the provider is known. Cursor location and properties have to be
            // set before the recordset is opened.
            Check(WZT_SITE(8), records->putref_ActiveConnection(connection_.Get()), connection_.Get());
            Check(WZT_SITE(9), records->put_CursorLocation(kAdUseClient), connection_.Get());
            if (flags & kExecuteAppendOnly) {
                ComRef<Ado::Properties> properties;
                Check(WZT_SITE(10), records->get_Properties(properties.Out()), connection_.Get());
                Variant name;
                name.v.vt = VT_BSTR;
                name.v.bstrVal = SysAllocString(L"Append-Only Rowset");
                ComRef<Ado::Property> property;
                Check(WZT_SITE(11), properties->get_Item(name.v, property.Out()), connection_.Get());
                Variant value;
                value.v.vt = VT_I2;
                value.v.iVal = -1;
                Check(WZT_SITE(12), property->put_Value(value.v), connection_.Get());
            }
            Variant source;
            source.v.vt = VT_BSTR;
            source.v.bstrVal = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(sql.data()),
                                                 static_cast<UINT>(sql.size()));
            // This is how COM marks an omitted optional argument. The connection is left out of
            // Open because it was attached above.
            Variant missing;
            missing.v.vt = VT_ERROR;
            missing.v.scode = DISP_E_PARAMNOTFOUND;
            Check(WZT_SITE(13),
                  records->Open(source.v, missing.v, (flags & kExecuteForwardOnly) ? kAdOpenForwardOnly : kAdOpenKeyset,
                                kAdLockOptimistic, kAdCmdText),
                  connection_.Get());
            *holder = MakeAdoRecordset(this, records.Get());
            return 0;
        } catch (const Common::Error&) {
            // Passes errors from Check on with their site and causes intact; the handler below
            // would replace them with a general one.
            throw;
        } catch (...) {
            throw Common::Error(WZT_SITE(14), 1, "Internal error occurs");
        }
    }

    int32_t BeginTransaction() override {
        const HRESULT hr = BeginLevel();
        Check(WZT_SITE(15), hr, connection_.Get());
        return 0;
    }
    int32_t CommitTransaction() override {
        const HRESULT hr = EndLevel(true);
        Check(WZT_SITE(16), hr, connection_.Get());
        return 0;
    }
    // Returns the HRESULT without raising, unlike begin and commit, so the caller has to look at
    // the result.
    int32_t RollbackTransaction() override { return EndLevel(false); }

    Ado::Connection* AdoConnection() const { return connection_.Get(); }

private:
    HRESULT Send(const std::u16string& statement) {
        Bstr text(statement);
        return connection_->Execute(text.Get(), nullptr, kAdCmdText | kAdExecuteNoRecords, nullptr);
    }

    static std::u16string Decimal(int32_t value) {
        std::string digits = std::to_string(value);
        return std::u16string(digits.begin(), digits.end());
    }

    // The first level starts a real transaction and deeper ones set savepoints: from depth 0 two
    // calls send BEGIN TRANSACTION T0 and SAVE TRANSACTION T1, leaving depth 2. Without a
    // connection it does nothing and reports success.
    HRESULT BeginLevel() {
        if (!connection_)
            return S_OK;
        try {
            const std::u16string statement =
                depth_ == 0 ? std::u16string(u"BEGIN TRANSACTION T0") : u"SAVE TRANSACTION T" + Decimal(depth_);
            const HRESULT hr = Send(statement);
            if (FAILED(hr))
                return hr;
            // Raised only once the server has accepted the statement, so a failed begin needs no
            // matching end.
            ++depth_;
            return S_OK;
        } catch (...) {
            return E_FAIL;
        }
    }

    // Closes the innermost level; with none open it returns E_FAIL. At depth 2 a rollback sends
    // ROLLBACK TRANSACTION T1 and keeps the outer work, while a commit sends nothing. At depth 1
    // either one sends its statement for T0.
    HRESULT EndLevel(bool commit) {
        if (!connection_)
            return S_OK;
        if (depth_ == 0)
            return E_FAIL;
        try {
            // Lowered before the statement is built, because a level is named after the depth at
            // which it began.
            --depth_;
            if (commit && depth_ > 0)
                return S_OK;   // an inner commit only closes its level
            const HRESULT hr = Send((commit ? u"COMMIT TRANSACTION T" : u"ROLLBACK TRANSACTION T") + Decimal(depth_));
            return FAILED(hr) ? hr : S_OK;
        } catch (...) {
            return E_FAIL;
        }
    }

    ComRef<Ado::Connection> connection_;
    // Number of open levels, and also the number in the next level's name.
    int32_t depth_ = 0;
    bool comInitialised_ = false;
};

Ado::Connection* AdoConnectionOf(ConnectionImpl* connection) {
    return connection ? connection->AdoConnection() : nullptr;
}

namespace {

class ProviderImpl : public ConnectionProvider {
public:
    explicit ProviderImpl(Mode mode) : mode_(mode) {}

    // In database-name mode the registry is asked for the connection string first, and the local
    // SQLEXPRESS instance is the fallback. In the other mode the argument is used as it stands.
    std::unique_ptr<Connection> Open(const WText& argument) override {
        WText text = argument;
        if (mode_ == kDatabaseName) {
            if (!RegistrySection::QueryDefaultInstance(argument, text))
                text = ZRB::MakeSqlOleDbConnectionString(u".\\SQLEXPRESS", argument);
        }
        std::unique_ptr<ConnectionImpl> connection(new ConnectionImpl);
        connection->Open(text);
        return connection;
    }

private:
    Mode mode_;
};

}  // namespace

ConnectionProvider& GetConnectionProvider(ConnectionProvider::Mode mode) {
    static ProviderImpl provider(mode);
    return provider;
}

std::unique_ptr<Connection> OpenAdoConnection(const std::u16string& connectionString) {
    std::unique_ptr<ConnectionImpl> connection(new ConnectionImpl);
    connection->Open(connectionString);
    return connection;
}

}  // namespace ZRBDB

namespace ZRB {

// A failed open raises from the provider, so the wrapper is built only around a connection that
// has opened.
std::unique_ptr<SqlServerInstance> CreateServerConnection(const WText& text) {
    std::unique_ptr<ZRBDB::Connection> connection =
        ZRBDB::GetConnectionProvider(ZRBDB::ConnectionProvider::kConnectionString).Open(text);
    return std::unique_ptr<SqlServerInstance>(new ADO::ServerConnection(std::move(connection)));
}

}  // namespace ZRB
