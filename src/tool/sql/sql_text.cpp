/*
 * Builds SQL statements as text; nothing here talks to a server. Names and paths pass through the
 * Quote functions before they are joined into a statement, and the longer CREATE DATABASE text
 * comes from a pattern whose numbered places ReplaceTokens fills. The functions keep no state
 * between calls.
 */
#include "tool/sql/sql_text.h"

namespace ZRB {
namespace Sql {

const char16_t kProductVersion[] = u"SELECT SERVERPROPERTY('productversion')";
const char16_t kVersionText[] = u"SELECT @@VERSION";
const char16_t kDatabaseList[] = u"SELECT name FROM master.dbo.sysdatabases";
// The cut ends just before the file name and keeps the trailing backslash, so a file name can be
// appended directly: for C:\Data\master.mdf CHARINDEX gives 9, and the first 8 characters are the
// folder.
const char16_t kMasterFolder[] =
    u"SELECT SUBSTRING(physical_name, 1, CHARINDEX(N'master.mdf', LOWER(physical_name)) - 1) "
    u"FROM master.sys.master_files WHERE database_id = 1 AND file_id = 1";
const char16_t kMasterDatabase[] = u"master";

namespace {

WText Doubled(const WText& text, char16_t quote) {
    WText out;
    out.reserve(text.size() + 2);
    for (char16_t c : text) {
        out += c;
        if (c == quote)
            out += c;
    }
    return out;
}

const char16_t kCreatePattern[] =
    u"IF NOT EXISTS(SELECT * FROM master.dbo.sysdatabases WHERE name={0}) "
    u"CREATE DATABASE {1} ON {2} LOG ON {3}";

}  // namespace

WText QuoteIdentifier(const WText& name) { return u"[" + Doubled(name, u']') + u"]"; }
WText QuoteLiteral(const WText& text) { return u"N'" + Doubled(text, u'\'') + u"'"; }
WText QuotePlainLiteral(const WText& text) { return u"'" + Doubled(text, u'\'') + u"'"; }

WText UseDatabase(const WText& name) { return u"USE " + QuoteIdentifier(name); }
WText DropDatabase(const WText& name) { return u"DROP DATABASE " + QuoteIdentifier(name); }
WText DatabaseId(const WText& name) { return u"SELECT DB_ID(" + QuoteLiteral(name) + u")"; }

WText FileSpec(const WText& logicalName, const WText& path) {
    return u"( NAME = " + QuoteIdentifier(logicalName) + u", FILENAME = " + QuotePlainLiteral(path) + u" )";
}

WText CreateDatabase(const WText& name, const WText& dataPath, const WText& logPath) {
    // The order must match {0} to {3} in kCreatePattern; the name is needed both as text to
    // compare and as an identifier.
    const WText values[] = {QuoteLiteral(name), QuoteIdentifier(name),
                            FileSpec(name + u"_dat", dataPath),
                            FileSpec(name + u"_log", logPath)};
    return ReplaceTokens(kCreatePattern, values, 4);
}

WText ReplaceTokens(const WText& pattern, const WText* values, size_t count) {
    WText out;
    size_t i = 0;
    while (i < pattern.size()) {
        if (pattern[i] == u'{') {
            size_t j = i + 1;
            size_t number = 0;
            // At most five digits are read, so number can't exceed 99999; a longer run meets no
            // closing brace here and is copied as text.
            while (j < pattern.size() && pattern[j] >= u'0' && pattern[j] <= u'9' && j - i < 6)
                number = number * 10 + (pattern[j++] - u'0');
            if (j > i + 1 && j < pattern.size() && pattern[j] == u'}' && number < count) {
                // The scan goes on behind the token in the pattern, so an inserted name that
                // contains {1} isn't expanded again.
                out += values[number];
                i = j + 1;
                continue;
            }
        }
        out += pattern[i++];
    }
    return out;
}

}  // namespace Sql
}  // namespace ZRB
