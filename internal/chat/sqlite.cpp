/*
 * Wraps one SQLite connection and turns its result codes into Error values that carry SQLite's own
 * message. Database owns the handle and a cache of compiled statements keyed by their SQL text;
 * Prepare lends one as a Statement, to be bound, stepped and read. Two live handles for the same
 * SQL would share one cursor and one set of bindings, so a handle has to end before its SQL is
 * prepared again. Close finalises the cached statements, so no Statement may outlive it.
 */
#include "internal/chat/sqlite.h"

#include <sqlite3.h>

#include <string>

namespace kestry::chat {

using base::Error;
using base::Result;

// The source gives up its pointer, or its destructor would reset the statement while the new
// handle is using it.
Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }

Statement::~Statement() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Error Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before Step.
  const int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return rc == SQLITE_OK ? Error() : db_->ErrorFor(rc);
}

Error Statement::Bind(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  return rc == SQLITE_OK ? Error() : db_->ErrorFor(rc);
}

Error Statement::BindBlob(int index, base::ByteView blob) {
  // A zero-length blob still binds a blob, not NULL (NOT NULL columns).
  static const uint8_t kEmpty = 0;
  const void* data = blob.empty() ? &kEmpty : blob.data();
  const int rc = sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT);
  return rc == SQLITE_OK ? Error() : db_->ErrorFor(rc);
}

Result<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_->ErrorFor(rc);
}

Error Statement::Exec() {
  Result<bool> row = Step();
  if (!row.ok()) return row.error();
  return Error();
}

Error Statement::StepRow() {
  Result<bool> row = Step();
  if (!row.ok()) return row.error();
  return *row ? Error() : ErrNoRow;
}

int64_t Statement::ColumnInt(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::ColumnText(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  // The length is asked for after the text, since fetching the text may convert the value and
  // change its size.
  const int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

base::ByteView Statement::ColumnBlob(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr) return base::ByteView();
  return base::ByteView(static_cast<const uint8_t*>(p), static_cast<size_t>(n));
}

Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // A failed open usually still yields a handle, which holds the message and has to be closed;
  // closing a null one does nothing.
  if (rc != SQLITE_OK) {
    Error err = db != nullptr ? WithDetail(ErrDatabase, sqlite3_errmsg(db))
                              : WithDetail(ErrDatabase, sqlite3_errstr(rc));
    sqlite3_close(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Database>(new Database(db));
}

Database::~Database() { Close().IgnoreError(); }

Error Database::ErrorFor(int rc) const {
  if (db_ == nullptr) return ErrDatabaseClosed;
  std::string text = "sqlite: ";
  text += sqlite3_errmsg(db_);
  // Extended codes keep the primary code in the low byte: a UNIQUE violation is 2067, and 2067 &
  // 0xff is 19, SQLITE_CONSTRAINT.
  if ((rc & 0xff) == SQLITE_CONSTRAINT) return base::WrapText(text, {ErrDatabase, ErrConstraint});
  return base::WrapText(text, {ErrDatabase});
}

Result<Statement> Database::Prepare(std::string_view sql) {
  if (db_ == nullptr) return ErrDatabaseClosed;
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Statement(this, it->second);
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return ErrorFor(rc);
  cache_.emplace(std::string(sql), stmt);
  return Statement(this, stmt);
}

Error Database::ExecScript(const char* script) {
  if (db_ == nullptr) return ErrDatabaseClosed;
  const int rc = sqlite3_exec(db_, script, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Error() : ErrorFor(rc);
}

Error Database::Close() {
  if (db_ == nullptr) return Error();
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    // Built while db_ is still set, because ErrorFor answers ErrDatabaseClosed once it is null.
    Error err = ErrorFor(rc);
    // Nothing else holds statements, so a refused close leaves a handle no
    // one can use; let SQLite finish it when it can.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return err;
  }
  db_ = nullptr;
  return Error();
}

}  // namespace kestry::chat
