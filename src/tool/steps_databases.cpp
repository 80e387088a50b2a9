// Step 6: the product's SQL Server databases named by its stored connection
// strings, then the key that held them.
#include <windows.h>

#include <cwctype>
#include <memory>

#include "common/error.h"
#include "common/message_catalog.h"
#include "tool/console.h"
#include "tool/sql/connection_string.h"
#include "tool/sql/db_interfaces.h"
#include "tool/steps.h"
#include "tool/steps_external.h"
#include "winsys/registry_helpers.h"
#include "winsys/wow64.h"

namespace Tool {

namespace {

// SQL Server message 3701: the database does not exist (or cannot be seen).
constexpr uint32_t kDatabaseMissing = ZRB::kAdoErrorBase | 3701;

WText Lowered(const WText& text) {
    WText out;
    for (char16_t c : text)
        out += static_cast<char16_t>(std::towlower(c));
    return out;
}

WText ConnectionStringsKey() {
    const char16_t* key = Common::MessageText(Common::kMsgConnectionStringsKey);
    return key ? WText(key) : WText(u"Software\\Corvane\\DVQ\\ConnectionStrings");
}

// The computer's fully qualified DNS name (its NetBIOS name when there is none).
WText ComputerFullName() {
    wchar_t name[256] = {};
    DWORD length = 256;
    if (!GetComputerNameExW(ComputerNameDnsFullyQualified, name, &length) || length == 0) {
        length = 256;
        if (!GetComputerNameW(name, &length))
            return WText();
    }
    return FromWin(name);
}

}  // namespace

bool IsLocalServer(const WText& host) {
    const WText lowered = Lowered(host);
    if (lowered == u"(local)" || host == u".")
        return true;
    WText shortName = ComputerFullName();
    const size_t dot = shortName.find(u'.');
    if (dot != WText::npos)
        shortName.erase(dot);
    return !shortName.empty() && lowered == Lowered(shortName);
}

void CollectConnectionStrings(const RegistryKeyHolder& key, std::set<WText>& strings) {
    if (!key)
        return;
    DWORD count = 0;
    if (!CountValues(key, count))
        return;
    for (DWORD index = 0; index < count; ++index) {
        DWORD type = 0;
        std::vector<uint8_t> data;
        if (!EnumValue(key, index, nullptr, &type, &data) || type != REG_SZ)
            continue;
        WText text(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2);
        while (!text.empty() && text.back() == u'\0')
            text.pop_back();
        if (!text.empty())
            strings.insert(text);
    }
}

void DropDatabaseEach::operator()(const WText& connectionString) const {
    const ZRB::ConnectionString parsed(connectionString);
    if (!parsed.IsIntegratedSecurity())
        return;
    std::vector<WText> segments;
    SplitString(parsed.GetDataSource(), u'\\', segments);
    if (segments.empty() || !IsLocalServer(segments.front()))
        return;
    const WText database = parsed.GetInitialCatalog();
    Common::Error error;
    try {
        std::unique_ptr<ZRB::SqlServerInstance> server = ZRB::CreateServerConnection(connectionString);
        error = server->DropDatabase(database);
    } catch (const Common::Error& raised) {
        error = raised;
    }
    // A database that is already gone is what this step wants.
    if (error.IsEmpty() || ZRB::ADO::ServerConnection::HasErrorCode(error, kDatabaseMissing))
        return;
    wout << L"Unable to drop database " << database << L" on " << parsed.GetDataSource() << L" - "
         << error.GetText() << endl;
}

void CleanConnectionStringsStep() {
    const WText keyName = ConnectionStringsKey();
    std::set<WText> strings;
    ForBothViews([&](uint32_t) { CollectConnectionStrings(OpenRegistryKey(HKEY_LOCAL_MACHINE, keyName), strings); });
    RegistryView = false;
    for (const WText& text : strings)
        DropDatabaseEach()(text);
    ForBothViews([&](uint32_t view) { DeleteRegistryTree(HKEY_LOCAL_MACHINE, WinText(keyName), view); });
}

}  // namespace Tool
