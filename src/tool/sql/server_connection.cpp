/*
 * Runs SQL Server administration over one connection: creating, dropping, listing and switching
 * databases, and reading the version. Statements go out through ExecuteStatement or Query, which
 * raise their failures; the public operations run them inside Catching, which turns a raised error
 * into the return value, except for the folder lookup in CreateDatabase. The current database of
 * the session is shared state, since UseDatabase and DropDatabase change it for whatever runs
 * next.
 */
#include "tool/sql/sql_text.h"
#include "tool/sql/db_interfaces.h"

#define WZT_SOURCE_ID 0x00C02158

namespace ZRB {
namespace ADO {

namespace {

constexpr int kMaxCreateAttempts = 100;

Common::Error ErrorWithStatement(uint32_t site, const char16_t* pattern, const WText& sql) {
    const WText values[] = {sql};
    // The statement is only the value for {0}, so braces inside the SQL are copied as they are.
    const WText text = Sql::ReplaceTokens(pattern, values, 1);
    return Common::Error(site, uint32_t(WZT_SOURCE_ID), 1, text.c_str());
}

// Runs `work` and turns a raised Common::Error into the result.
template <typename Work>
Common::Error Catching(Work&& work) {
    try {
        work();
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Error();
}

// The search for file names that SQL Server accepts: name.mdf and
// name_log.ldf, then name1.mdf and name_log1.ldf, and so on.
struct DatabaseFileNames {
    WText folder;
    WText name;
    int32_t counter = 0;
    WText logFile;
    WText dataFile;

    void Next() {
        // With name Shop, counter 0 gives Shop.mdf and Shop_log.ldf; counter 12 gives Shop12.mdf
        // and Shop_log12.ldf, its digits found as 2 and then 1, each put in front.
        WText digits;   // empty for the first attempt
        for (int32_t n = counter; n > 0; n /= 10)
            digits.insert(digits.begin(), char16_t(u'0' + n % 10));
        dataFile = name + digits + u".mdf";
        logFile = name + u"_log" + digits + u".ldf";
        ++counter;
    }
};

}  // namespace

ServerConnection::ServerConnection(std::unique_ptr<ZRBDB::Connection> connection)
    : connection_(std::move(connection)) {}

ServerConnection::~ServerConnection() = default;

void ServerConnection::ExecuteStatement(const WText& sql) { connection_->Execute(sql, nullptr, 0); }

ZRBDB::RecordsetHolder ServerConnection::Query(const WText& sql) {
    ZRBDB::RecordsetHolder holder;
    try {
        connection_->Execute(sql, &holder, 0);
    } catch (const Common::Error& error) {
        Common::Error wrapped = ErrorWithStatement(1, u"An error occurs while executing query '{0}'.", sql);
        // The original error stays reachable as a cause, so HasErrorCode can find its number
        // behind the wrapper.
        wrapped.AddCause(error);
        throw wrapped;
    }
    return holder;
}

WText ServerConnection::QueryScalar(const WText& sql) {
    ZRBDB::RecordsetHolder records = Query(sql);
    if (!records || (records->GetState(ZRBDB::kStateEof) & ZRBDB::kStateEof))
        throw ErrorWithStatement(2, u"Query '{0}' didn't return any record.", sql);
    return records->GetWString(int16_t(0));
}

WText ServerConnection::GetMasterDataFolder() { return QueryScalar(Sql::kMasterFolder); }

Common::Error ServerConnection::CreateDatabase(const WText& name) {
    DatabaseFileNames names;
    names.folder = GetMasterDataFolder();   // raised, not returned
    names.name = name;
    for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
        names.Next();
        Common::Error error = Catching([&] {
            ExecuteStatement(Sql::CreateDatabase(name, names.folder + names.dataFile, names.folder + names.logFile));
        });
        // Also taken when the database already exists, because the statement then does nothing.
        if (error.IsEmpty())
            return error;
        // Only refused files are worth another pair of names: 0x7F070A is kAdoErrorBase plus 1802
        // (0x70A). Any other error ends the search at once.
        if (!HasErrorCode(error, kErrorFilesNotCreated))
            return error;
    }
    return Common::Error(WZT_SITE(3), 1, "Cannot generate acceptable file names for database");
}

Common::Error ServerConnection::DropDatabase(const WText& name) {
    return Catching([&] {
        // SQL Server refuses to drop a database that is in use, and this connection may be in it.
        // The session stays in master afterwards.
        ExecuteStatement(Sql::UseDatabase(Sql::kMasterDatabase));
        ExecuteStatement(Sql::DropDatabase(name));
    });
}

Common::Error ServerConnection::UseDatabase(const WText& name) {
    return Catching([&] { ExecuteStatement(Sql::UseDatabase(name)); });
}

Common::Error ServerConnection::Execute(const WText& sql) {
    return Catching([&] { ExecuteStatement(sql); });
}

Common::Error ServerConnection::GetServerVersion(ServerVersion& version) {
    return Catching([&] {
        version.productVersion = QueryScalar(Sql::kProductVersion);
        version.versionText = QueryScalar(Sql::kVersionText);
    });
}

Common::Error ServerConnection::ListDatabases(std::list<WText>& names) {
    return Catching([&] {
        ZRBDB::RecordsetHolder records = Query(Sql::kDatabaseList);
        // Cleared only after the query has succeeded, so a failed query leaves the caller's list
        // as it was.
        names.clear();
        if (!records)
            return;
        while (!(records->GetState(ZRBDB::kStateEof) & ZRBDB::kStateEof)) {
            names.push_back(records->GetWString(int16_t(0)));
            records->Move(1, ZRBDB::kMoveCurrent);
        }
    });
}

Common::Error ServerConnection::DatabaseExists(const WText& name, bool& exists) {
    return Catching([&] {
        ZRBDB::RecordsetHolder records = Query(Sql::DatabaseId(name));
        // DB_ID yields a row even for an unknown name, with NULL in it, so having no row is an
        // error and leaves exists untouched.
        if (!records || (records->GetState(ZRBDB::kStateEof) & ZRBDB::kStateEof))
            throw ErrorWithStatement(4, u"Query '{0}' didn't return any record.", Sql::DatabaseId(name));
        exists = !records->IsNull(int16_t(0));
    });
}

bool ServerConnection::HasErrorCode(const Common::Error& error, uint32_t code) {
    // The walk stops at the first empty error, so an empty error matches no code.
    for (Common::Error e = error; !e.IsEmpty(); e = e.GetCause()) {
        if (e.GetCode() == code)
            return true;
    }
    return false;
}

}  // namespace ADO
}  // namespace ZRB
