// The ADO layer against the stand-in ADO and SQL Server: nested
// transactions, error chains, server databases and typed fields.
#include <gtest/gtest.h>

#include <windows.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "inst_supp/wine_registry.h"
#include "tool/sql/ado_connection.h"
#include "tool/sql/db_interfaces.h"

using namespace TestReg;

namespace {

const wchar_t kServerKey[] = L"Software\\WztStandins\\SqlServer";
// The log shows this text unchanged after "OPEN ", and two tests compare it literally, so a change
// here must be made in their expected lines too.
const char16_t kLocal[] = u"Provider=SQLOLEDB;Data Source=(local);Integrated Security=SSPI;";

// A test scripts the server through Fail and AddDatabase, runs the ADO layer, then compares Sent
// with the exact statements expected. gtest builds a new fixture object for each test, so seen_
// starts at 0 again, while the registry and the log file outlive the object and need SetUp and
// TearDown.
class AdoTest : public testing::Test {
protected:
    // Registration is machine state, so once per suite is enough; a test that removes it has to
    // restore it for the tests after it.
    static void SetUpTestSuite() {
        ASSERT_EQ(RegisterServer(BuildPath(L"standins\\sqlado_standin.dll")), S_OK);
    }
    void SetUp() override {
        // Clearing the key comes first: it drops databases and failures left by the previous test,
        // and would also erase the values written next.
        DeleteTree(kServerKey);
        logPath_ = TestLogFolder() + L"sql.log";
        SetString(kServerKey, L"LogFile", logPath_);
        // Files of a new database are expected under this folder; the trailing backslash is part
        // of the value, as file names are appended directly.
        SetString(kServerKey, L"MasterFolder", L"C:\\SqlData\\");
    }
    // Without the deletion the next test, starting with seen_ at 0, would take the old lines for
    // its own.
    void TearDown() override { DeleteFileW(logPath_.c_str()); }

    // The statements the server received since the last call.
    std::vector<std::string> Sent() {
        std::vector<std::string> lines = ReadLines(logPath_);
        // The min keeps the start iterator inside the vector should the log hold fewer lines than
        // were already seen; the result is then empty.
        std::vector<std::string> fresh(lines.begin() + std::min(seen_, lines.size()), lines.end());
        seen_ = lines.size();
        return fresh;
    }
    // The prefix selects the statements that fail, and becomes the name of a multi-string value.
    // An entry reads "number|text", and the entries run from the first cause to the outermost
    // error. A failure stays in force for later statements until the key is cleared.
    void Fail(const std::wstring& prefix, const std::vector<std::wstring>& errors) {
        SetMulti(std::wstring(kServerKey) + L"\\Failures", prefix.c_str(), errors);
    }
    // A database is a subkey named after it, so its existence alone makes it known; InUse makes a
    // drop fail with 3702.
    void AddDatabase(const std::wstring& name, bool inUse = false) {
        SetDword(std::wstring(kServerKey) + L"\\Databases\\" + name, L"InUse", inUse ? 1 : 0);
    }
    bool HasDatabase(const std::wstring& name) { return KeyExists(std::wstring(kServerKey) + L"\\Databases\\" + name); }

    std::wstring logPath_;
    size_t seen_ = 0;
};

using Lines = std::vector<std::string>;

// The depth before a begin names the level: depth 0 sends BEGIN TRANSACTION T0, deeper ones only
// set savepoints T1, T2. SQL Server has no real nested transactions, so an inner rollback goes
// back to its savepoint and leaves T0 open.
TEST_F(AdoTest, NestedTransactionSequences) {
    auto connection = ZRBDB::OpenAdoConnection(kLocal);
    EXPECT_TRUE(connection->IsOpen());
    EXPECT_EQ(Sent(), Lines{"OPEN Provider=SQLOLEDB;Data Source=(local);Integrated Security=SSPI;"});

    connection->BeginTransaction();
    connection->BeginTransaction();
    // This closes level 1 only, so the commit that follows is the outermost one and is really
    // sent.
    EXPECT_EQ(connection->RollbackTransaction(), 0);
    connection->CommitTransaction();
    EXPECT_EQ(Sent(), (Lines{"EXEC BEGIN TRANSACTION T0", "EXEC SAVE TRANSACTION T1", "EXEC ROLLBACK TRANSACTION T1",
                             "EXEC COMMIT TRANSACTION T0"}));

    connection->BeginTransaction();
    connection->BeginTransaction();
    connection->CommitTransaction();   // an inner commit sends nothing
    connection->CommitTransaction();
    EXPECT_EQ(Sent(), (Lines{"EXEC BEGIN TRANSACTION T0", "EXEC SAVE TRANSACTION T1", "EXEC COMMIT TRANSACTION T0"}));

    for (int i = 0; i < 3; ++i)
        connection->BeginTransaction();
    // Three begins went through depths 0, 1 and 2, so the rollbacks must name T2, T1 and T0 in
    // that order.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(connection->RollbackTransaction(), 0);
    EXPECT_EQ(Sent(), (Lines{"EXEC BEGIN TRANSACTION T0", "EXEC SAVE TRANSACTION T1", "EXEC SAVE TRANSACTION T2",
                             "EXEC ROLLBACK TRANSACTION T2", "EXEC ROLLBACK TRANSACTION T1",
                             "EXEC ROLLBACK TRANSACTION T0"}));

    // At depth 0 nothing is sent: a rollback answers E_FAIL, a commit raises
    // it (no server error to report, so E_FAIL is the cause).
    EXPECT_EQ(static_cast<uint32_t>(connection->RollbackTransaction()), 0x80004005u);
    try {
        connection->CommitTransaction();
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x7F0000u);
        EXPECT_FALSE(error.GetCause().IsEmpty());
    }
    EXPECT_TRUE(Sent().empty());
}

// A failed begin and a failed rollback treat the depth differently: the begin does not open a
// level, the rollback closes one all the same.
TEST_F(AdoTest, FailedStatementsKeepOrCloseTheirLevel) {
    auto connection = ZRBDB::OpenAdoConnection(kLocal);
    // Reading the log here discards the OPEN line, so the comparison at the end starts with the
    // first transaction statement.
    Sent();
    Fail(L"SAVE TRANSACTION", {L"3903|The SAVE TRANSACTION request has no corresponding BEGIN TRANSACTION."});
    connection->BeginTransaction();
    EXPECT_THROW(connection->BeginTransaction(), Common::Error);
    // The failed begin left the depth at 1: the next begin saves T1 again.
    EXPECT_THROW(connection->BeginTransaction(), Common::Error);
    Fail(L"ROLLBACK TRANSACTION", {L"6401|Cannot roll back T0."});
    // A refused rollback is returned as a failing HRESULT, not thrown as a failed begin is.
    EXPECT_EQ(static_cast<uint32_t>(connection->RollbackTransaction()), 0x80040E14u);
    // The failed rollback still closed its level.
    EXPECT_EQ(static_cast<uint32_t>(connection->RollbackTransaction()), 0x80004005u);
    // Statements the server refused are logged too, hence two SAVE lines for T1. The second
    // rollback found depth 0 and left no line.
    EXPECT_EQ(Sent(), (Lines{"EXEC BEGIN TRANSACTION T0", "EXEC SAVE TRANSACTION T1", "EXEC SAVE TRANSACTION T1",
                             "EXEC ROLLBACK TRANSACTION T0"}));
}

// The last server error becomes the outer one and earlier errors become its causes. The code is
// 0x7F0000 with the server's number in the low 16 bits: 1802 is 0x070A, giving 0x7F070A, and 5170
// is 0x1432.
TEST_F(AdoTest, ServerErrorsBecomeAChainOfCodes) {
    auto connection = ZRBDB::OpenAdoConnection(kLocal);
    Fail(L"BACKUP", {L"5170|Cannot create file 'x.mdf'.", L"1802|CREATE DATABASE failed.", L"0|Statement ended."});
    try {
        connection->Execute(u"BACKUP DATABASE x", nullptr, 0);
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x7F0000u);
        EXPECT_EQ(error.GetText(), u"Statement ended.");
        const Common::Error second = error.GetCause();
        EXPECT_EQ(second.GetCode(), 0x7F070Au);
        EXPECT_EQ(second.GetText(), u"CREATE DATABASE failed.");
        const Common::Error first = second.GetCause();
        EXPECT_EQ(first.GetCode(), 0x7F1432u);
        EXPECT_EQ(first.GetText(), u"Cannot create file 'x.mdf'.");
        EXPECT_TRUE(first.GetCause().IsEmpty());
    }
    // A closed connection executes nothing and answers 1.
    connection->Close();
    EXPECT_EQ(connection->Execute(u"SELECT 1", nullptr, 0), 1);
    // Begin still answers 0 although a closed connection executes nothing, so this result does not
    // prove that a transaction was started.
    EXPECT_EQ(connection->BeginTransaction(), 0);
}

// With a single server error there is no outer wrapper: 18456 is 0x4818, so the caught error
// itself has the code 0x7F4818.
TEST_F(AdoTest, LoginFailureCarriesTheNativeNumber) {
    Fail(L"OPEN", {L"18456|Login failed for user 'CORVANE\\backup'."});
    try {
        ZRBDB::OpenAdoConnection(u"Provider=SQLOLEDB;Data Source=.;Integrated Security=SSPI;");
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x7F4818u);
        EXPECT_EQ(error.GetText(), u"Login failed for user 'CORVANE\\backup'.");
    }
}

TEST_F(AdoTest, ServerDatabases) {
    AddDatabase(L"Dvq");
    AddDatabase(L"Busy", true);
    // The closing bracket checks that quoting reaches the right database: [a]]b] must be read back
    // as a]b.
    AddDatabase(L"a]b");
    auto server = ZRB::CreateServerConnection(kLocal);
    Sent();

    // Server connection methods return their error, and an empty one means success;
    // OpenAdoConnection and Execute throw instead.
    EXPECT_TRUE(server->DropDatabase(u"Dvq").IsEmpty());
    EXPECT_FALSE(HasDatabase(L"Dvq"));
    EXPECT_TRUE(server->DropDatabase(u"a]b").IsEmpty());
    EXPECT_FALSE(HasDatabase(L"a]b"));
    EXPECT_EQ(server->DropDatabase(u"Dvq").GetCode(), 0x7F0E75u);    // 3701: does not exist
    EXPECT_EQ(server->DropDatabase(u"Busy").GetCode(), 0x7F0E76u);   // 3702: in use
    EXPECT_TRUE(HasDatabase(L"Busy"));
    // USE [master] precedes each drop because SQL Server refuses to drop a database that is the
    // session's current one.
    EXPECT_EQ(Sent(), (Lines{"EXEC USE [master]", "EXEC DROP DATABASE [Dvq]", "EXEC USE [master]",
                             "EXEC DROP DATABASE [a]]b]", "EXEC USE [master]", "EXEC DROP DATABASE [Dvq]",
                             "EXEC USE [master]", "EXEC DROP DATABASE [Busy]"}));

    std::list<ZRB::WText> names;
    EXPECT_TRUE(server->ListDatabases(names).IsEmpty());
    // The server's four system databases come first, then Busy, the only added database that
    // survived the drops.
    EXPECT_EQ(names, (std::list<ZRB::WText>{u"master", u"tempdb", u"model", u"msdb", u"Busy"}));
    ZRB::ServerVersion version;
    EXPECT_TRUE(server->GetServerVersion(version).IsEmpty());
    EXPECT_EQ(version.productVersion, u"10.50.1600.1");
    EXPECT_TRUE(server->UseDatabase(u"Busy").IsEmpty());
    EXPECT_EQ(server->UseDatabase(u"Gone").GetCode(), 0x7F038Fu);   // 911
}

TEST_F(AdoTest, CreateDatabaseTriesFurtherFileNames) {
    auto server = ZRB::CreateServerConnection(kLocal);
    // The prefix runs up to the first data file name, so only the attempt with Retry.mdf fails and
    // the one with Retry1.mdf gets through.
    Fail(L"IF NOT EXISTS(SELECT * FROM master.dbo.sysdatabases WHERE name=N'Retry') CREATE DATABASE [Retry] "
         L"ON ( NAME = [Retry_dat], FILENAME = 'C:\\SqlData\\Retry.mdf' )",
         {L"5170|Cannot create file 'C:\\SqlData\\Retry.mdf' because it already exists.",
          L"1802|CREATE DATABASE failed. Some file names listed could not be created."});
    Sent();
    EXPECT_TRUE(server->CreateDatabase(u"Retry").IsEmpty());
    EXPECT_TRUE(HasDatabase(L"Retry"));
    const Lines sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    // The folder is the path of master's data file up to "master.mdf": C:\SqlData\master.mdf gives
    // C:\SqlData\. It is asked for once, not again for the second attempt.
    EXPECT_EQ(sent[0], "QUERY SELECT SUBSTRING(physical_name, 1, CHARINDEX(N'master.mdf', LOWER(physical_name)) - 1) "
                       "FROM master.sys.master_files WHERE database_id = 1 AND file_id = 1");
    // The number goes into both file names, while the logical names Retry_dat and Retry_log stay
    // the same.
    EXPECT_EQ(sent[2], "EXEC IF NOT EXISTS(SELECT * FROM master.dbo.sysdatabases WHERE name=N'Retry') "
                       "CREATE DATABASE [Retry] ON ( NAME = [Retry_dat], FILENAME = 'C:\\SqlData\\Retry1.mdf' ) "
                       "LOG ON ( NAME = [Retry_log], FILENAME = 'C:\\SqlData\\Retry_log1.ldf' )");
    // Another error ends the search at once.
    Fail(L"IF NOT EXISTS", {L"262|CREATE DATABASE permission denied in database 'master'."});
    EXPECT_EQ(server->CreateDatabase(u"Other").GetCode(), 0x7F0106u);
    // One folder query and one CREATE: error 262 is no file name conflict, so another name would
    // not help.
    EXPECT_EQ(Sent().size(), 2u);
}

// One row with values and one with NULLs cover the conversions. The writes below change the first
// row, so the reads of its original values must come before them.
TEST_F(AdoTest, TypedFields) {
    auto connection = ZRBDB::OpenAdoConnection(kLocal);
    ZRBDB::RecordsetHolder records;
    ASSERT_EQ(connection->Execute(u"SELECT * FROM typed_values", &records, 0), 0);
    ASSERT_TRUE(records);
    EXPECT_EQ(records->GetRecordCount(), 2);
    EXPECT_EQ(records->GetColumnName(0), "i4");
    EXPECT_EQ(records->GetColumnIndex("text"), 4);
    EXPECT_EQ(records->GetColumnIndex("TEXT"), -1);   // exact case
    EXPECT_EQ(records->GetInt(0), -7);
    EXPECT_EQ(records->GetInt64(1), 255);   // VT_I1 -1 reads as unsigned
    EXPECT_EQ(records->GetInt64(2), -1);
    EXPECT_EQ(records->GetInt64(3), 12345);   // VT_DECIMAL
    // The column holds text, and the numeric getter parses it.
    EXPECT_EQ(records->GetInt("text"), 42);
    EXPECT_DOUBLE_EQ(records->GetDouble(int16_t(0)), -7.0);
    EXPECT_EQ(records->GetString("text"), "42");
    ZRBDB::Guid expected;
    expected.data1 = 0x6B29FC40;
    expected.data2 = 0xCA47;
    expected.data3 = 0x1067;
    // The text form prints these bytes in order, B31D and then 00DD010662DA; replacing the last
    // one with 0xAB therefore changes only the final DA.
    const uint8_t tail[8] = {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA};
    std::copy(tail, tail + 8, expected.data4);
    EXPECT_TRUE(records->GetGuid("guid") == expected);
    EXPECT_TRUE(records->GetBool("flag"));
    EXPECT_EQ(records->GetBinary("bytes"), (std::vector<uint8_t>{1, 2, 0xFF}));
    EXPECT_EQ(records->GetTime("when"), 1000000000);
    EXPECT_EQ(records->GetId("big"), 0x123456789ULL);
    // An unknown name throws in a getter, whereas GetColumnIndex answers -1.
    EXPECT_THROW(records->GetInt("nope"), Common::Error);

    // Writing and reading back.
    EXPECT_EQ(records->SetWString("text", u"\u2382Fi\u2382le"), 0);
    EXPECT_EQ(records->GetWString("text"), u"File");
    ZRBDB::Guid written = expected;
    written.data4[7] = 0xAB;
    records->SetGuid("guid", written);
    EXPECT_EQ(records->GetString("guid"), "{6B29FC40-CA47-1067-B31D-00DD010662AB}");
    EXPECT_TRUE(records->GetGuid("guid") == written);
    records->SetBinary("bytes", {});
    EXPECT_EQ(records->GetBinary("bytes").size(), 3u);   // an empty vector writes nothing
    // Id 0 stands for "no id" and is stored as NULL, which reads back as 0; time 0 behaves the
    // same way below.
    records->SetId("big", 0);
    EXPECT_TRUE(records->IsNull("big"));
    EXPECT_EQ(records->GetId("big"), 0u);
    records->SetTime("when", 0);
    EXPECT_TRUE(records->IsNull("when"));
    records->SetTime("when", 1234567890);
    EXPECT_EQ(records->GetTime("when"), 1234567890);

    // The second row holds NULL in every column.
    EXPECT_EQ(records->Move(1, ZRBDB::kMoveCurrent), 0);
    EXPECT_EQ(records->GetState(ZRBDB::kStateEof), 0u);
    EXPECT_TRUE(records->IsNull(int16_t(0)));
    // NULL reads as the zero or empty value of the type without an error, so only IsNull tells it
    // from a stored 0.
    EXPECT_EQ(records->GetInt(int16_t(0)), 0);
    EXPECT_EQ(records->GetDouble(int16_t(0)), 0.0);
    EXPECT_EQ(records->GetWString("text"), u"");
    EXPECT_TRUE(records->GetGuid("guid") == ZRBDB::Guid());
    EXPECT_FALSE(records->GetBool("flag"));
    EXPECT_TRUE(records->GetBinary("bytes").empty());
    EXPECT_EQ(records->GetTime("when"), 0);
    EXPECT_EQ(records->GetInt64("big"), 0);
    // Stepping past the last row still succeeds; the end shows only in the state bits.
    EXPECT_EQ(records->Move(1, ZRBDB::kMoveCurrent), 0);
    EXPECT_EQ(records->GetState(ZRBDB::kStateEof | ZRBDB::kStateBof), ZRBDB::kStateEof);
    // 7 is not an accepted origin, and the answer is 1 rather than an exception.
    EXPECT_EQ(records->Move(0, 7), 1);
    EXPECT_EQ(records->Move(0, ZRBDB::kMoveFirst), 0);
    // Column 0 was not written above and is NULL in the second row, so -7 proves the cursor is
    // back on the first.
    EXPECT_EQ(records->GetInt(0), -7);
}

TEST_F(AdoTest, CloneOpensTheSameConnectionString) {
    auto connection = ZRBDB::OpenAdoConnection(kLocal);
    auto clone = connection->Clone();
    ASSERT_TRUE(clone);
    EXPECT_TRUE(clone->IsOpen());
    EXPECT_EQ(Sent(), (Lines{"OPEN Provider=SQLOLEDB;Data Source=(local);Integrated Security=SSPI;",
                             "OPEN Provider=SQLOLEDB;Data Source=(local);Integrated Security=SSPI;"}));
}

// Deleting the ProgID makes creating the ADO object fail before a server is reached, so the error
// has a cause but no server text.
TEST_F(AdoTest, WithoutAdoTheCreationFails) {
    ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, L"ADODB.Connection"), ERROR_SUCCESS);
    try {
        ZRBDB::OpenAdoConnection(kLocal);
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x7F0000u);
        EXPECT_FALSE(error.GetCause().IsEmpty());   // the HRESULT of the creation
        EXPECT_TRUE(error.GetText().empty());
    }
    EXPECT_TRUE(Sent().empty());
    ASSERT_EQ(RegisterServer(BuildPath(L"standins\\sqlado_standin.dll")), S_OK);
}

}  // namespace
