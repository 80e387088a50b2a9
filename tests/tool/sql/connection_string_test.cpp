// Connection strings, the SQL texts built from registry data, and the
// statements a server connection sends.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/text_marks.h"
#include "tool/sql/connection_string.h"
#include "tool/sql/db_interfaces.h"
#include "tool/sql/sql_text.h"

using ZRB::ConnectionString;
using ZRB::WText;
namespace Sql = ZRB::Sql;

namespace {

// Narrowing unit by unit is enough for trace output, since the case texts passed in are plain
// ASCII.
std::string Utf8(const WText& text) { return std::string(text.begin(), text.end()); }

// Parsing does not fail on odd input: an entry that is missing, misspelled or without a value
// reads as empty text, or as false for the security flag.
TEST(ConnectionStringTest, ParsesEntries) {
    struct Case {
        const char16_t* text;
        const char16_t* provider;
        const char16_t* source;
        const char16_t* catalog;
        bool sspi;
    };
    const Case cases[] = {
        {u"", u"", u"", u"", false},
        {u"Provider=SQLOLEDB;Data Source=(local)\\DVQ;Initial Catalog=Dvq;Integrated Security=SSPI;", u"SQLOLEDB",
         u"(local)\\DVQ", u"Dvq", true},
        // Only the text between the first and second "=" is the value.
        {u"Initial Catalog=a=b=c;Data Source=host", u"", u"host", u"a", false},
        // The first of two equal names wins.
        {u"Data Source=first;Data Source=second", u"", u"first", u"", false},
        // Names are exact: blanks and case count.
        {u" Data Source=x;initial catalog=y;Integrated Security=sspi", u"", u"", u"", false},
        {u";;Provider;Data Source=;", u"", u"", u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.text));
        ConnectionString cs{WText(c.text)};
        EXPECT_EQ(cs.GetProvider(), c.provider);
        EXPECT_EQ(cs.GetDataSource(), c.source);
        EXPECT_EQ(cs.GetInitialCatalog(), c.catalog);
        EXPECT_EQ(cs.IsIntegratedSecurity(), c.sspi);
    }
    // The empty pieces between semicolons are dropped, but "Provider" without "=" and "Data
    // Source=" without a value still count as entries.
    EXPECT_EQ(ConnectionString(u";;Provider;Data Source=;").Entries().size(), 2u);
}

// ToString writes only the entries it knows, in an order of its own, so X=1 is lost and the input
// order does not matter.
TEST(ConnectionStringTest, RebuildsInFixedOrder) {
    EXPECT_EQ(ConnectionString(u"Initial Catalog=D;Provider=P;Integrated Security=SSPI;Data Source=S;X=1").ToString(),
              u"Provider=P;Data Source=S;Initial Catalog=D;Integrated Security=SSPI;");
    // Without Windows authentication the login takes its place.
    EXPECT_EQ(ConnectionString(u"Integrated Security=sspi;Password=pw;User Id=sa;Data Source=S").ToString(),
              u"Data Source=S;User Id=sa;Password=pw;");
    // An entry with an empty value is left out entirely.
    EXPECT_EQ(ConnectionString(u"User Id=sa;Password=").ToString(), u"User Id=sa;");
    EXPECT_EQ(ConnectionString(u"").ToString(), u"");

    ConnectionString cs;
    cs.SetDataSource(u"a");
    // Setting a value again replaces it; a second entry would lose, since the first of two equal
    // names wins.
    cs.SetDataSource(u"b");
    cs.SetIntegratedSecurity(true);
    EXPECT_EQ(cs.ToString(), u"Data Source=b;Integrated Security=SSPI;");
    cs.SetIntegratedSecurity(false);
    EXPECT_FALSE(cs.IsIntegratedSecurity());
}

TEST(ConnectionStringTest, DefaultSqlOleDbString) {
    EXPECT_EQ(ZRB::MakeSqlOleDbConnectionString(u".\\SQLEXPRESS", u"D"),
              u"Provider=sqloledb;Data Source=.\\SQLEXPRESS;Initial Catalog=D;Integrated Security=SSPI;");
    // Empty server and database names leave no entries behind, while provider and Windows
    // authentication are always written.
    EXPECT_EQ(ZRB::MakeSqlOleDbConnectionString(u"", u""), u"Provider=sqloledb;Integrated Security=SSPI;");
}

// Names from the registry never change what a statement does.
TEST(SqlTextTest, QuotesHostileNames) {
    // One name is checked in two statements, as both must quote it in the same way.
    struct Case {
        const char16_t* name;
        const char16_t* drop;
        const char16_t* use;
    };
    // Inside brackets only "]" is special and gets doubled: x]]y has two, so four stand before the
    // y. An opening bracket and an apostrophe pass unchanged.
    const Case cases[] = {
        {u"Dvq", u"DROP DATABASE [Dvq]", u"USE [Dvq]"},
        {u"a]; DROP DATABASE master; --", u"DROP DATABASE [a]]; DROP DATABASE master; --]",
         u"USE [a]]; DROP DATABASE master; --]"},
        {u"x]]y", u"DROP DATABASE [x]]]]y]", u"USE [x]]]]y]"},
        {u"[br]", u"DROP DATABASE [[br]]]", u"USE [[br]]]"},
        {u"O'Brien", u"DROP DATABASE [O'Brien]", u"USE [O'Brien]"},
        {u"", u"DROP DATABASE []", u"USE []"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.name));
        EXPECT_EQ(Sql::DropDatabase(c.name), c.drop);
        EXPECT_EQ(Sql::UseDatabase(c.name), c.use);
    }
    // In a literal the apostrophe is doubled instead: the last two become four, and the closing
    // quote makes five in a row.
    EXPECT_EQ(Sql::QuoteLiteral(u"it's ''"), u"N'it''s '''''");
}

TEST(SqlTextTest, CreateStatement) {
    EXPECT_EQ(Sql::CreateDatabase(u"Dvq", u"C:\\Data\\Dvq.mdf", u"C:\\Data\\Dvq_log.ldf"),
              u"IF NOT EXISTS(SELECT * FROM master.dbo.sysdatabases WHERE name=N'Dvq') CREATE DATABASE [Dvq] "
              u"ON ( NAME = [Dvq_dat], FILENAME = 'C:\\Data\\Dvq.mdf' ) "
              u"LOG ON ( NAME = [Dvq_log], FILENAME = 'C:\\Data\\Dvq_log.ldf' )");
    // The same name is quoted by its place: N'a''b]' doubles the apostrophe as a literal, [a'b]]]
    // doubles the bracket as an identifier. The suffix _dat is added before the closing bracket,
    // and file paths are quoted as literals.
    EXPECT_EQ(Sql::CreateDatabase(u"a'b]", u"C:\\O'Dir\\a'b].mdf", u"L"),
              u"IF NOT EXISTS(SELECT * FROM master.dbo.sysdatabases WHERE name=N'a''b]') CREATE DATABASE [a'b]]] "
              u"ON ( NAME = [a'b]]_dat], FILENAME = 'C:\\O''Dir\\a''b].mdf' ) "
              u"LOG ON ( NAME = [a'b]]_log], FILENAME = 'L' )");
}

// Inserted text is not scanned again, so the value "{0}" stays as it is. With two values "{2}" has
// no replacement and remains, as does the unclosed "{0" at the end.
TEST(SqlTextTest, ReplaceTokens) {
    const WText values[] = {u"x", u"{0}"};
    EXPECT_EQ(Sql::ReplaceTokens(u"{0}-{1}-{2}-{0", values, 2), u"x-{0}-{2}-{0");
}

// Only U+2382 is removed, wherever it stands; its neighbours U+2381 and U+2383 must survive.
TEST(TextMarksTest, StripsAcceleratorMarks) {
    EXPECT_EQ(StripAcceleratorMarks(u"\u2382Fi\u2382le\u2382"), u"File");
    EXPECT_EQ(StripAcceleratorMarks(u"plain \u2381\u2383"), u"plain \u2381\u2383");
    EXPECT_EQ(StripAcceleratorMarks(u""), u"");
}

// A connection that records the statements sent without a result set and
// fails the ones scripted to fail.
class RecordingConnection : public ZRBDB::Connection {
public:
    // Not owned: the vector belongs to the test, because the connection is moved into the server
    // and cannot be asked afterwards. It must be set before the first Execute and outlive the
    // connection.
    std::vector<WText>* sent;
    // The key is the complete statement text, compared exactly, not a prefix.
    std::vector<std::pair<WText, Common::Error>> failures;

    int32_t BeginTransaction() override { return 0; }
    int32_t CommitTransaction() override { return 0; }
    int32_t RollbackTransaction() override { return 0; }
    void Close() override {}
    bool IsOpen() override { return true; }
    std::unique_ptr<ZRBDB::Connection> Clone() override { return nullptr; }
    int32_t Execute(const WText& sql, ZRBDB::RecordsetHolder* holder, uint32_t) override {
        // Recording comes before the failure checks, so a statement that throws still appears in
        // the list.
        sent->push_back(sql);
        for (auto& f : failures)
            if (f.first == sql)
                throw f.second;
        // A caller that wants rows gets error code 3, which lets the tests drive the query path
        // into its error handling.
        if (holder)
            throw Common::Error(1, 2, 3, "no result sets here");
        return 0;
    }
};

// DropDatabase must turn the exception of the connection into a returned error and keep its code.
TEST(ServerConnectionTest, DropSendsQuotedStatementsAndReturnsTheServerError) {
    std::vector<WText> sent;
    auto connection = std::make_unique<RecordingConnection>();
    connection->sent = &sent;
    Common::Error missing(7, 8, ZRB::kAdoErrorBase | 3701, "Cannot drop the database 'x]'");
    // The scripted text has to be the quoted form: the name x] becomes [x]]].
    connection->failures.push_back({u"DROP DATABASE [x]]]", missing});
    ZRB::ADO::ServerConnection server(std::move(connection));

    EXPECT_TRUE(server.DropDatabase(u"Dvq").IsEmpty());
    Common::Error error = server.DropDatabase(u"x]");
    EXPECT_EQ(error.GetCode(), ZRB::kAdoErrorBase | 3701);
    EXPECT_TRUE(server.UseDatabase(u"a b").IsEmpty());
    // The failed drop is in the list with its own USE [master] before it, and the server still
    // accepts the next call.
    const std::vector<WText> expected = {u"USE [master]", u"DROP DATABASE [Dvq]", u"USE [master]",
                                         u"DROP DATABASE [x]]]", u"USE [a b]"};
    EXPECT_EQ(sent, expected);
}

// A failed query returns a new error with code 1 naming the statement, and the connection's error
// with code 3 becomes its cause.
TEST(ServerConnectionTest, QueryErrorsAreWrappedWithTheStatement) {
    std::vector<WText> sent;
    auto connection = std::make_unique<RecordingConnection>();
    connection->sent = &sent;
    ZRB::ADO::ServerConnection server(std::move(connection));
    // The list starts with an entry to show that a failed query leaves the caller's list
    // untouched.
    std::list<WText> names = {u"kept"};
    Common::Error error = server.ListDatabases(names);
    EXPECT_EQ(error.GetCode(), 1u);
    EXPECT_EQ(error.GetText(), u"An error occurs while executing query 'SELECT name FROM master.dbo.sysdatabases'.");
    EXPECT_EQ(error.GetCause().GetCode(), 3u);
    EXPECT_EQ(names, std::list<WText>{u"kept"});
    // The master-folder query of CreateDatabase raises instead of returning.
    EXPECT_THROW(Common::DropError(server.CreateDatabase(u"D")), Common::Error);
    // The list query and the master-folder query were recorded; no CREATE DATABASE follows when
    // the folder is unknown.
    EXPECT_EQ(sent.size(), 2u);
}

// The search starts at the given error and goes down through its causes, so a code is found
// however the server nested it.
TEST(ServerConnectionTest, HasErrorCodeFollowsCauses) {
    Common::Error inner(1, 2, ZRB::kErrorFilesNotCreated, "files");
    Common::Error outer(3, 4, ZRB::kAdoErrorBase, "outer");
    outer.AddCause(inner);
    EXPECT_TRUE(ZRB::ADO::ServerConnection::HasErrorCode(outer, ZRB::kErrorFilesNotCreated));
    EXPECT_TRUE(ZRB::ADO::ServerConnection::HasErrorCode(outer, ZRB::kAdoErrorBase));
    // It does not go the other way: the inner error knows nothing of the outer one that holds it.
    EXPECT_FALSE(ZRB::ADO::ServerConnection::HasErrorCode(inner, ZRB::kAdoErrorBase));
    // An empty error matches no code, not even 0, so success is not mistaken for a match.
    EXPECT_FALSE(ZRB::ADO::ServerConnection::HasErrorCode(Common::Error(), 0));
}

}  // namespace
