// The database interfaces of the tool: connections with nested
// transactions, result sets with typed fields, and one SQL Server.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace DB {

// Nested transactions: one named transaction and a savepoint per inner level.
class Transactable {
public:
    virtual ~Transactable() = default;
    virtual int32_t BeginTransaction() = 0;      // 0; a failure is raised
    virtual int32_t CommitTransaction() = 0;     // 0; a failure is raised
    virtual int32_t RollbackTransaction() = 0;   // 0 or the failing HRESULT
};

}  // namespace DB

namespace ZRBDB {

using WText = std::u16string;

// Same layout as a Windows GUID.
struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};
    bool operator==(const Guid& o) const;
};

class Recordset;
using RecordsetHolder = std::unique_ptr<Recordset>;

// Execute flags.
enum : uint32_t {
    kExecuteForwardOnly = 2,   // forward-only cursor instead of keyset
    kExecuteAppendOnly = 4,    // append-only rowset
};

class Connection : public DB::Transactable {
public:
    virtual void Close() = 0;
    virtual bool IsOpen() = 0;
    virtual std::unique_ptr<Connection> Clone() = 0;
    // 0, or 1 when nothing is open; with a holder, the result set goes there.
    virtual int32_t Execute(const WText& sql, RecordsetHolder* holder, uint32_t flags) = 0;
};

// GetState flags.
enum : uint32_t { kStateEof = 1, kStateBof = 2, kStateEditDelete = 4, kStateEditing = 8 };
// Move origins.
enum : int32_t { kMoveCurrent = 0, kMoveFirst = 1, kMoveLast = 2 };

class Recordset {
public:
    virtual ~Recordset() = default;
    virtual std::unique_ptr<Recordset> Clone() = 0;
    virtual int16_t GetColumnIndex(const std::string& name) = 0;
    virtual std::string GetColumnName(int16_t column) = 0;

    virtual int32_t GetInt(int16_t column) = 0;
    virtual int32_t SetInt(int16_t column, const int32_t& value) = 0;
    virtual int32_t GetInt(const std::string& name) = 0;
    virtual int32_t SetInt(const std::string& name, const int32_t& value) = 0;
    virtual double GetDouble(int16_t column) = 0;
    virtual int32_t SetDouble(int16_t column, const double& value) = 0;
    virtual double GetDouble(const std::string& name) = 0;
    virtual int32_t SetDouble(const std::string& name, const double& value) = 0;
    virtual WText GetWString(int16_t column) = 0;
    virtual int32_t SetWString(int16_t column, const WText& value) = 0;
    virtual WText GetWString(const std::string& name) = 0;
    virtual int32_t SetWString(const std::string& name, const WText& value) = 0;
    virtual std::string GetString(int16_t column) = 0;
    virtual int32_t SetString(int16_t column, const std::string& value) = 0;
    virtual std::string GetString(const std::string& name) = 0;
    virtual int32_t SetString(const std::string& name, const std::string& value) = 0;
    virtual uint64_t GetId(int16_t column) = 0;
    virtual int32_t SetId(int16_t column, const uint64_t& value) = 0;
    virtual uint64_t GetId(const std::string& name) = 0;
    virtual int32_t SetId(const std::string& name, const uint64_t& value) = 0;
    virtual Guid GetGuid(int16_t column) = 0;
    virtual int32_t SetGuid(int16_t column, const Guid& value) = 0;
    virtual Guid GetGuid(const std::string& name) = 0;
    virtual int32_t SetGuid(const std::string& name, const Guid& value) = 0;
    virtual int64_t GetInt64(int16_t column) = 0;
    virtual int32_t SetInt64(int16_t column, const int64_t& value) = 0;
    virtual int64_t GetInt64(const std::string& name) = 0;
    virtual int32_t SetInt64(const std::string& name, const int64_t& value) = 0;
    virtual bool GetBool(int16_t column) = 0;
    virtual int32_t SetBool(int16_t column, const bool& value) = 0;
    virtual bool GetBool(const std::string& name) = 0;
    virtual int32_t SetBool(const std::string& name, const bool& value) = 0;
    virtual std::vector<uint8_t> GetBinary(int16_t column) = 0;
    virtual int32_t SetBinary(int16_t column, const std::vector<uint8_t>& value) = 0;
    virtual std::vector<uint8_t> GetBinary(const std::string& name) = 0;
    virtual int32_t SetBinary(const std::string& name, const std::vector<uint8_t>& value) = 0;
    virtual int64_t GetTime(int16_t column) = 0;
    virtual int32_t SetTime(int16_t column, const int64_t& seconds) = 0;
    virtual int64_t GetTime(const std::string& name) = 0;
    virtual int32_t SetTime(const std::string& name, const int64_t& seconds) = 0;
    virtual bool IsNull(int16_t column) = 0;
    virtual int32_t SetNull(int16_t column) = 0;
    virtual bool IsNull(const std::string& name) = 0;
    virtual int32_t SetNull(const std::string& name) = 0;

    virtual uint32_t GetState(uint32_t flags) = 0;
    virtual int32_t Move(int32_t count, int32_t origin) = 0;
    virtual int32_t GetRecordCount() = 0;
    virtual int32_t Delete() = 0;
    virtual int32_t Update() = 0;
    virtual int32_t CancelUpdate() = 0;
    virtual int32_t AddNew() = 0;
    virtual int32_t Requery() = 0;
};

// The process-wide connection provider.
class ConnectionProvider {
public:
    enum Mode { kConnectionString, kDatabaseName };
    virtual ~ConnectionProvider() = default;
    virtual std::unique_ptr<Connection> Open(const WText& argument) = 0;
};

// Created on the first call with that call's mode; later calls get it as is.
ConnectionProvider& GetConnectionProvider(ConnectionProvider::Mode mode);

}  // namespace ZRBDB

namespace ZRB {

using WText = std::u16string;

struct ServerVersion {
    WText productVersion;
    WText versionText;
};

// One SQL Server; every operation returns the error it met (empty: done).
class SqlServerInstance {
public:
    virtual ~SqlServerInstance() = default;
    virtual Common::Error CreateDatabase(const WText& name) = 0;
    virtual Common::Error DropDatabase(const WText& name) = 0;
    virtual Common::Error UseDatabase(const WText& name) = 0;
    virtual Common::Error Execute(const WText& sql) = 0;
    virtual Common::Error GetServerVersion(ServerVersion& version) = 0;
    virtual Common::Error ListDatabases(std::list<WText>& names) = 0;
    // Whether the server knows a database of that name (DB_ID is not NULL).
    virtual Common::Error DatabaseExists(const WText& name, bool& exists) = 0;
};

namespace ADO {

class ServerConnection : public SqlServerInstance {
public:
    explicit ServerConnection(std::unique_ptr<ZRBDB::Connection> connection);
    ~ServerConnection() override;

    Common::Error CreateDatabase(const WText& name) override;
    Common::Error DropDatabase(const WText& name) override;
    Common::Error UseDatabase(const WText& name) override;
    Common::Error Execute(const WText& sql) override;
    Common::Error GetServerVersion(ServerVersion& version) override;
    Common::Error ListDatabases(std::list<WText>& names) override;
    Common::Error DatabaseExists(const WText& name, bool& exists) override;

    // Is `code` the code of `error` or of any error in its chain of causes?
    static bool HasErrorCode(const Common::Error& error, uint32_t code);

private:
    void ExecuteStatement(const WText& sql);
    ZRBDB::RecordsetHolder Query(const WText& sql);
    WText QueryScalar(const WText& sql);
    WText GetMasterDataFolder();

    std::unique_ptr<ZRBDB::Connection> connection_;
};

}  // namespace ADO

// The ADO error of a SQL Server message: category 0x7F, the message number.
constexpr uint32_t kAdoErrorBase = 0x7F0000;
constexpr uint32_t kErrorFilesNotCreated = 0x7F070A;   // message 1802

// A server connection for `text` as it stands (connection-string mode).
std::unique_ptr<SqlServerInstance> CreateServerConnection(const WText& text);

}  // namespace ZRB
