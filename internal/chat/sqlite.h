// A small binding of one SQLite connection: cached prepared statements with
// positional parameters, single-row reads that tell "no row" apart, row
// iteration, and errors as values. Not thread-safe: the store's lock guards
// every use.
#ifndef KESTRY_INTERNAL_CHAT_SQLITE_H_
#define KESTRY_INTERNAL_CHAT_SQLITE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kestry::chat {

// Every failure of the database layer matches ErrDatabase; its text is
// "sqlite: " and SQLite's own message. Constraint violations also match
// ErrConstraint. These pass through the store unchanged.
inline const base::Error ErrDatabase = base::Error::New("sqlite");
inline const base::Error ErrConstraint = base::Error::New("sqlite: constraint failed");
// A single-row read found no row.
inline const base::Error ErrNoRow = base::Error::New("sqlite: no row");
// The connection was closed.
inline const base::Error ErrDatabaseClosed = base::Error::New("sqlite: database is closed");

class Database;

// A prepared statement borrowed from the connection's cache. Its bindings
// and cursor are reset when the handle goes away, so a cached statement is
// always clean for the next use.
class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Positional parameters from 1.
  base::Error Bind(int index, std::string_view text);
  base::Error Bind(int index, int64_t value);
  base::Error BindBlob(int index, base::ByteView blob);

  // True for a row, false when done.
  base::Result<bool> Step();
  // One step that must finish the statement (an INSERT or UPDATE).
  base::Error Exec();
  // One step that must give a row; ErrNoRow when it is done at once.
  base::Error StepRow();

  int64_t ColumnInt(int column) const;
  std::string ColumnText(int column) const;
  // Valid until the next Step or the handle's end.
  base::ByteView ColumnBlob(int column) const;

 private:
  friend class Database;
  Statement(Database* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Database* db_;
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  // Opens (creating) the file in serialized mode.
  static base::Result<std::unique_ptr<Database>> Open(const std::string& path);
  ~Database();

  // A statement from the cache, prepared on first use. `sql` is one fixed
  // statement of this program; values travel only as parameters.
  base::Result<Statement> Prepare(std::string_view sql);
  // Runs a fixed multi-statement script.
  base::Error ExecScript(const char* script);
  // Finalises every statement and closes; idempotent.
  base::Error Close();
  bool closed() const { return db_ == nullptr; }

  // The error for a failed call's result code.
  base::Error ErrorFor(int rc) const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

}  // namespace kestry::chat

#endif  // KESTRY_INTERNAL_CHAT_SQLITE_H_
