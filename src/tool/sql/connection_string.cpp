/*
 * Parses semicolon-separated name=value text into a map of entries and writes a fixed selection of
 * them back as text. The constructor fills the map, the getters read it through Get, and ToString
 * asks for the entries it knows in a set order, so its output can differ from the text that was
 * parsed. To the getters a missing entry and an empty one look the same.
 */
#include "tool/sql/connection_string.h"

#include <vector>

namespace ZRB {

const char16_t ConnectionString::kProvider[] = u"Provider";
const char16_t ConnectionString::kDataSource[] = u"Data Source";
const char16_t ConnectionString::kInitialCatalog[] = u"Initial Catalog";
const char16_t ConnectionString::kUserId[] = u"User Id";
const char16_t ConnectionString::kPassword[] = u"Password";
const char16_t ConnectionString::kIntegratedSecurity[] = u"Integrated Security";
const char16_t ConnectionString::kSspi[] = u"SSPI";

namespace {

// Every separator splits; empty segments are kept.
std::vector<WText> Split(const WText& text, char16_t separator) {
    // The last piece is pushed even when it is empty, so the result has at least one element; the
    // constructor relies on that for sides[0].
    std::vector<WText> segments;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        if (at == WText::npos) {
            segments.push_back(text.substr(start));
            return segments;
        }
        segments.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

}  // namespace

ConnectionString::ConnectionString(const WText& text) {
    if (text.empty())
        return;
    for (const WText& segment : Split(text, u';')) {
        if (segment.empty())
            continue;
        std::vector<WText> sides = Split(segment, u'=');
        // A segment without '=' is kept as a name with an empty value, which ToString then leaves
        // out.
        WText value = sides.size() > 1 ? sides[1] : WText();
        entries_.emplace(sides[0], value);   // an existing name keeps its value
    }
}

WText ConnectionString::Get(const char16_t* name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? WText() : it->second;
}

WText ConnectionString::ToString() const {
    WText out;
    AppendConnectionStringPart(out, kProvider, GetProvider());
    AppendConnectionStringPart(out, kDataSource, GetDataSource());
    AppendConnectionStringPart(out, kInitialCatalog, GetInitialCatalog());
    if (IsIntegratedSecurity()) {
        AppendConnectionStringPart(out, kIntegratedSecurity, kSspi);
    } else {
        AppendConnectionStringPart(out, kUserId, GetUserId());
        AppendConnectionStringPart(out, kPassword, GetPassword());
    }
    return out;
}

void AppendConnectionStringPart(WText& out, const WText& name, const WText& value) {
    if (value.empty())
        return;
    out += name;
    out += u'=';
    out += value;
    out += u';';
}

WText MakeSqlOleDbConnectionString(const WText& server, const WText& database) {
    // For server db1 and database Shop the result is Provider=sqloledb;Data Source=db1;Initial
    // Catalog=Shop;Integrated Security=SSPI; with the closing semicolon.
    ConnectionString cs;
    cs.SetProvider(u"sqloledb");
    cs.SetDataSource(server);
    cs.SetInitialCatalog(database);
    cs.SetIntegratedSecurity(true);
    return cs.ToString();
}

}  // namespace ZRB
