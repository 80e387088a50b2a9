// Step 6: the product's SQL Server databases named by its stored connection
// strings, then the key that held them.
#include <windows.h>

#include <cwctype>
#include <memory>

#include "common/error.h"
#include "common/host_identity.h"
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

// SQL Server message 3701: the database does not exist, or this login may
// not drop it.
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

}  // namespace

bool IsLocalServer(const WText& host) {
    const WText lowered = Lowered(host);
    if (lowered == u"(local)" || host == u".")
        return true;
    std::wstring fullName;
    Common::GetComputerFullName(fullName);
    WText shortName = FromWin(fullName.c_str());
    const size_t dot = shortName.find(u'.');
    if (dot != WText::npos)
        shortName.erase(dot);
    return !shortName.empty() && lowered == Lowered(shortName);
}

// The text of a REG_SZ value without its terminating NULs.
WText StoredText(const std::vector<uint8_t>& data) {
    WText text(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2);
    while (!text.empty() && text.back() == u'\0')
        text.pop_back();
    return text;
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
        const WText text = StoredText(data);
        if (!text.empty())
            strings.insert(text);
    }
}

namespace {

// After "does not exist or you do not have permission": only a database the
// server no longer knows counts as dropped.
bool ConfirmedAbsent(ZRB::SqlServerInstance& server, const WText& database) {
    bool exists = true;
    const Common::Error error = server.DatabaseExists(database, exists);
    return error.IsEmpty() && !exists;
}

// Deletes the key's values except those that hold a kept connection string;
// the key itself goes when nothing is left in it.
void DeleteAllButKept(const WText& keyName, const std::set<WText>& kept, uint32_t view) {
    RegistryKeyHolder key = OpenRegistryKey(HKEY_LOCAL_MACHINE, keyName);
    if (!key)
        return;
    std::vector<WText> doomed;
    DWORD count = 0;
    if (CountValues(key, count)) {
        for (DWORD index = 0; index < count; ++index) {
            WText name;
            DWORD type = 0;
            std::vector<uint8_t> data;
            if (!EnumValue(key, index, &name, &type, &data))
                continue;
            if (type == REG_SZ && kept.count(StoredText(data)))
                continue;
            doomed.push_back(name);
        }
    }
    for (const WText& name : doomed)
        RegDeleteValueW(key.get(), WinText(name));
    DWORD values = 0, subKeys = 0;
    const bool empty = CountValues(key, values) && values == 0 && CountSubKeys(key, subKeys) && subKeys == 0;
    key.reset();
    if (empty)
        DeleteRegistryTree(HKEY_LOCAL_MACHINE, WinText(keyName), view);
}

}  // namespace

bool DropDatabaseEach::operator()(const WText& connectionString) const {
    const ZRB::ConnectionString parsed(connectionString);
    if (!parsed.IsIntegratedSecurity())
        return true;
    std::vector<WText> segments;
    SplitString(parsed.GetDataSource(), u'\\', segments);
    if (segments.empty() || !IsLocalServer(segments.front()))
        return true;
    const WText database = parsed.GetInitialCatalog();
    Common::Error error;
    try {
        std::unique_ptr<ZRB::SqlServerInstance> server = ZRB::CreateServerConnection(connectionString);
        error = server->DropDatabase(database);
        // SQL Server answers 3701 both when the database does not exist and
        // when this login may not drop it: ask the server which one it was.
        if (!error.IsEmpty() && ZRB::ADO::ServerConnection::HasErrorCode(error, kDatabaseMissing) &&
            ConfirmedAbsent(*server, database))
            error = Common::Error();
    } catch (const Common::Error& raised) {
        error = raised;
    }
    if (error.IsEmpty())
        return true;
    wout << L"Unable to drop database " << database << L" on " << parsed.GetDataSource() << L" - "
         << error.GetText() << endl;
    return false;
}

void CleanConnectionStringsStep() {
    const WText keyName = ConnectionStringsKey();
    std::set<WText> strings;
    ForBothViews([&](uint32_t) { CollectConnectionStrings(OpenRegistryKey(HKEY_LOCAL_MACHINE, keyName), strings); });
    RegistryView = false;
    // A database that could not be dropped keeps its connection string: the
    // key is the only record of it, and a later run drops it from there.
    std::set<WText> kept;
    for (const WText& text : strings) {
        if (!DropDatabaseEach()(text))
            kept.insert(text);
    }
    ForBothViews([&](uint32_t view) {
        if (kept.empty())
            DeleteRegistryTree(HKEY_LOCAL_MACHINE, WinText(keyName), view);
        else
            DeleteAllButKept(keyName, kept, view);
    });
}

}  // namespace Tool
