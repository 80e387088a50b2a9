// Connection strings as a set of named entries ("Name=Value;...").
#pragma once

#include <map>
#include <string>

namespace ZRB {

using WText = std::u16string;

class ConnectionString {
public:
    static const char16_t kProvider[];            // "Provider"
    static const char16_t kDataSource[];          // "Data Source"
    static const char16_t kInitialCatalog[];      // "Initial Catalog"
    static const char16_t kUserId[];              // "User Id"
    static const char16_t kPassword[];            // "Password"
    static const char16_t kIntegratedSecurity[];  // "Integrated Security"
    static const char16_t kSspi[];                // "SSPI"

    ConnectionString() = default;
    // Names are exact (case and blanks count); the first of two equal names wins.
    explicit ConnectionString(const WText& text);

    WText GetProvider() const { return Get(kProvider); }
    WText GetDataSource() const { return Get(kDataSource); }
    WText GetInitialCatalog() const { return Get(kInitialCatalog); }
    WText GetUserId() const { return Get(kUserId); }
    WText GetPassword() const { return Get(kPassword); }

    void SetProvider(const WText& value) { entries_[kProvider] = value; }
    void SetDataSource(const WText& value) { entries_[kDataSource] = value; }
    void SetInitialCatalog(const WText& value) { entries_[kInitialCatalog] = value; }
    void SetIntegratedSecurity(bool on) { entries_[kIntegratedSecurity] = on ? WText(kSspi) : WText(); }
    // Windows authentication: "Integrated Security" is exactly "SSPI".
    bool IsIntegratedSecurity() const { return Get(kIntegratedSecurity) == kSspi; }

    // Provider, Data Source, Initial Catalog, then either Integrated
    // Security or User Id and Password; empty entries and other names are
    // left out.
    WText ToString() const;

    const std::map<WText, WText>& Entries() const { return entries_; }

private:
    WText Get(const char16_t* name) const;
    std::map<WText, WText> entries_;
};

// Appends name=value; to `out`, nothing when the value is empty.  The value
// is written as it is.
void AppendConnectionStringPart(WText& out, const WText& name, const WText& value);

// Provider sqloledb with Windows authentication for `database` on `server`.
WText MakeSqlOleDbConnectionString(const WText& server, const WText& database);

}  // namespace ZRB
