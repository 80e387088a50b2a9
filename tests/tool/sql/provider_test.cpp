// The connection provider in database-name mode, in a program of its own:
// the provider is made once per process with the mode of the first call.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "config/registry_section.h"
#include "config/resource_stream.h"
#include "inst_supp/wine_registry.h"
#include "tool/sql/db_interfaces.h"

using namespace TestReg;

namespace {

const wchar_t kServerKey[] = L"Software\\WztStandins\\SqlServer";
const wchar_t kStorageKey[] = L"Software\\Corvane\\Stowline\\Settings\\Storage";

TEST(ProviderTest, DatabaseNameModeAndTheSettingsSection) {
    ASSERT_EQ(RegisterServer(BuildPath(L"standins\\sqlado_standin.dll")), S_OK);
    const std::wstring archive = BuildPath(L"generated\\wzt_cleanup.zip");
    reset_resources(std::u16string(archive.begin(), archive.end()));
    const std::wstring log = TestLogFolder() + L"provider-sql.log";
    DeleteFileW(log.c_str());
    SetString(kServerKey, L"LogFile", log);

    // The settings section answers only for values it holds.
    // The section is read in the view of the 32-bit program.
    SetString(kStorageKey, L"Custom", L"Provider=SQLOLEDB;Data Source=(local)\\DVQ;Initial Catalog=Custom;", k32);
    SetString(kStorageKey, L"Dvq", L"only in the 64-bit view", k64);
    std::u16string value = u"untouched";
    EXPECT_FALSE(RegistrySection::QueryDefaultInstance(u"Dvq", value));
    EXPECT_EQ(value, u"untouched");
    EXPECT_TRUE(RegistrySection::QueryDefaultInstance(u"Custom", value));
    EXPECT_EQ(value, u"Provider=SQLOLEDB;Data Source=(local)\\DVQ;Initial Catalog=Custom;");

    ZRBDB::ConnectionProvider& provider = ZRBDB::GetConnectionProvider(ZRBDB::ConnectionProvider::kDatabaseName);
    provider.Open(u"Dvq");
    provider.Open(u"Custom");
    // A later call asking for the other mode gets the same provider.
    ZRBDB::ConnectionProvider& again = ZRBDB::GetConnectionProvider(ZRBDB::ConnectionProvider::kConnectionString);
    EXPECT_EQ(&again, &provider);
    again.Open(u"Dvq");
    EXPECT_EQ(ReadLines(log),
              (std::vector<std::string>{
                  "OPEN Provider=sqloledb;Data Source=.\\SQLEXPRESS;Initial Catalog=Dvq;Integrated Security=SSPI;",
                  "OPEN Provider=SQLOLEDB;Data Source=(local)\\DVQ;Initial Catalog=Custom;",
                  "OPEN Provider=sqloledb;Data Source=.\\SQLEXPRESS;Initial Catalog=Dvq;Integrated Security=SSPI;"}));
    DeleteFileW(log.c_str());
}

}  // namespace
