// The ADO implementation of the database interfaces (Windows only).
#pragma once

#include <memory>
#include <string>

#include "tool/sql/db_interfaces.h"

namespace Ado {
struct Connection;
struct Recordset;
}  // namespace Ado

namespace ZRBDB {

class ConnectionImpl;

// A new, open ADO connection for `connectionString` (raises on failure).
std::unique_ptr<Connection> OpenAdoConnection(const std::u16string& connectionString);

// Wraps an ADO recordset made by `connection`, which must outlive it.
std::unique_ptr<Recordset> MakeAdoRecordset(ConnectionImpl* connection, Ado::Recordset* records);
// The ADO object of a connection (null when it has none).
Ado::Connection* AdoConnectionOf(ConnectionImpl* connection);

}  // namespace ZRBDB
