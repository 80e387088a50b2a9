// The SQL texts sent to SQL Server.
//
// Database names come from the registry, so they are never pasted into a
// statement as they stand: a name becomes a bracketed identifier ("]"
// doubled) and a text becomes an N'' literal ("'" doubled).  No name can
// then end the statement or start another.
#pragma once

#include <string>

namespace ZRB {
namespace Sql {

using WText = std::u16string;

// [name] with every "]" doubled.
WText QuoteIdentifier(const WText& name);
// N'text' with every "'" doubled.
WText QuoteLiteral(const WText& text);
// 'text' with every "'" doubled (file paths).
WText QuotePlainLiteral(const WText& text);

WText UseDatabase(const WText& name);          // USE [name]
WText DropDatabase(const WText& name);         // DROP DATABASE [name]
WText DatabaseId(const WText& name);           // SELECT DB_ID(N'name'): NULL when unknown
// ( NAME = [logical], FILENAME = 'path' )
WText FileSpec(const WText& logicalName, const WText& path);
// IF NOT EXISTS(... name=N'name') CREATE DATABASE [name] ON <data> LOG ON <log>
WText CreateDatabase(const WText& name, const WText& dataPath, const WText& logPath);

extern const char16_t kProductVersion[];
extern const char16_t kVersionText[];
extern const char16_t kDatabaseList[];
extern const char16_t kMasterFolder[];
extern const char16_t kMasterDatabase[];   // "master"

// Fills every "{0}", "{1}", ... of `pattern` with `values[n]`; a number
// without a value stays as it is.
WText ReplaceTokens(const WText& pattern, const WText* values, size_t count);

}  // namespace Sql
}  // namespace ZRB
