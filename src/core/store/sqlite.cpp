/*
 * Wraps the SQLite C API. Connection::Impl owns the handle and a list of prepared statements keyed
 * by SQL text, with the most recently returned at the front. prepare_cached takes a matching
 * statement out of that list, or prepares a new one, and wraps it in a Statement. When the
 * Statement is destroyed, its Impl resets the statement, clears its bindings and puts it back at
 * the front, finalizing the oldest entries beyond 16. Transaction runs BEGIN, COMMIT and ROLLBACK
 * through Connection::execute, so those go through the cache too. A Statement keeps a raw pointer
 * to the connection's Impl.
 */
#include "core/store/sqlite.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <list>
#include <utility>

#include "base/utf8.h"

namespace orvo::sqlite {

namespace {

// Checking sqlite3_errcode avoids reporting the connection's "not an error" text when the failure
// did not come from this connection.
Error db_error(sqlite3* db, int rc) {
  // The connection's message describes the failure best; without a connection (an open
  // that could not allocate one) the code's generic text is all there is.
  if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) return Error(sqlite3_errmsg(db));
  return Error(sqlite3_errstr(rc));
}

// Used only in error messages; any other value reads as "Null".
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

struct Connection::Impl {
  sqlite3* db = nullptr;
  // Most recently returned first; at most kStatementCacheCapacity entries.
  std::list<std::pair<std::string, sqlite3_stmt*>> cache;

  // The cached statements are finalized before the handle is closed.
  ~Impl() {
    for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
    cache.clear();
    // close_v2 so that a statement still out (a bug elsewhere) cannot keep the handle
    // from being released when it finally goes.
    if (db != nullptr) sqlite3_close_v2(db);
  }

  // After a reset, a reused statement has no row in progress, and clearing leaves every parameter
  // NULL. Two live statements for the same text both return, so the list can hold duplicates; the
  // lookup takes the front one.
  void give_back(std::string sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    cache.emplace_front(std::move(sql), stmt);
    while (cache.size() > kStatementCacheCapacity) {
      sqlite3_finalize(cache.back().second);
      cache.pop_back();
    }
  }
};

struct Statement::Impl {
  Connection::Impl* connection = nullptr;
  sqlite3_stmt* stmt = nullptr;
  std::string sql;

  ~Impl() {
    // The handle goes back to the cache instead of being finalized.
    if (stmt != nullptr) connection->give_back(std::move(sql), stmt);
  }
  Error error(int rc) const { return db_error(connection->db, rc); }
};

// ---- Statement ----

Statement::Statement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Statement::Statement(Statement&& other) noexcept = default;
Statement::~Statement() = default;

Result<void> Statement::bind(std::initializer_list<Param> values) {
  sqlite3_stmt* s = impl_->stmt;
  // The reset comes first because SQLite refuses to bind a statement that has been stepped and not
  // yet reset.
  sqlite3_reset(s);
  const int needed = sqlite3_bind_parameter_count(s);
  if (static_cast<int>(values.size()) != needed) {
    return fail(fmt::format("wrong number of parameters for the statement: got {}, needed {}", values.size(), needed));
  }
  int index = 1;
  for (const Param& p : values) {
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<std::int64_t>(&p)) {
      rc = sqlite3_bind_int64(s, index, *n);
    } else if (const auto* t = std::get_if<std::string_view>(&p)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed text need only live through
      // this call.
      rc = sqlite3_bind_text64(s, index, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_null(s, index);
    }
    if (rc != SQLITE_OK) return std::unexpected(impl_->error(rc));
    ++index;
  }
  return {};
}

// Any code other than ROW or DONE, including BUSY after the timeout, becomes an error carrying the
// connection's message.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(impl_->stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(impl_->error(rc));
}

Result<void> Statement::run(std::initializer_list<Param> values) {
  if (auto b = bind(values); !b) return b;
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  // Resetting after DONE leaves no pending execution when the statement later goes back to the
  // cache.
  sqlite3_reset(impl_->stmt);
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(impl_->stmt); }

std::string Statement::column_name(int i) const {
  const char* name = sqlite3_column_name(impl_->stmt, i);
  return name != nullptr ? name : "";
}

StoredValue Statement::column(int i) const {
  sqlite3_stmt* s = impl_->stmt;
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER: return StoredValue::of_integer(sqlite3_column_int64(s, i));
    case SQLITE_FLOAT: return StoredValue::of_real(sqlite3_column_double(s, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(s, i));
      // A null pointer here becomes an empty value instead of an error, unlike in column_text.
      return StoredValue::of_text(p != nullptr ? std::string(p, n) : std::string());
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(s, i));
      return StoredValue::of_blob(p != nullptr ? std::string(p, n) : std::string());
    }
    default: return StoredValue::null();
  }
}

// Stricter than column: NULL and every non-text type are errors.
Result<std::string> Statement::column_text(int i) const {
  sqlite3_stmt* s = impl_->stmt;
  const int type = sqlite3_column_type(s, i);
  if (type != SQLITE_TEXT) {
    return fail(fmt::format("invalid column type {} at index {}, name {}", type_name(type), i, column_name(i)));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  // A TEXT column with a null pointer means the library could not allocate the text.
  if (p == nullptr) return std::unexpected(impl_->error(SQLITE_NOMEM));
  std::string text(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
  if (!utf8::is_valid(text)) return fail(fmt::format("column {} (index {}) is not valid UTF-8", column_name(i), i));
  return text;
}

StoredRow Statement::row() const {
  StoredRow out;
  const int n = column_count();
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(column(i));
  return out;
}

RowSource Statement::rows() {
  // The lambda captures this Statement object rather than its Impl, so the Statement must be
  // neither moved nor destroyed while the source is still used.
  return [this]() -> Result<std::optional<StoredRow>> {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::optional<StoredRow>();
    return std::optional<StoredRow>(row());
  };
}

// ---- Connection ----

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  // Both modes use NOMUTEX, so one connection must be used by one thread at a time; only
  // read-write enables URI file names.
  const int flags = mode == OpenMode::read_only
                        ? SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX
                        : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  auto impl = std::make_unique<Impl>();
  // A handle may be allocated even when the open fails; impl's destructor closes it on the error
  // return.
  const int rc = sqlite3_open_v2(path.c_str(), &impl->db, flags, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(db_error(impl->db, rc));
  sqlite3_extended_result_codes(impl->db, 1);
  sqlite3_busy_timeout(impl->db, kBusyTimeoutMs);
  return Connection(std::move(impl));
}

Result<void> Connection::execute_batch(const std::string& sql) {
  const int rc = sqlite3_exec(impl_->db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(db_error(impl_->db, rc));
  return {};
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  auto stmt_impl = std::make_unique<Statement::Impl>();
  stmt_impl->connection = impl_.get();
  // A linear search over at most 16 entries. The entry is erased so that two live Statements never
  // share one handle.
  for (auto it = impl_->cache.begin(); it != impl_->cache.end(); ++it) {
    if (it->first == sql) {
      stmt_impl->sql = std::move(it->first);
      stmt_impl->stmt = it->second;
      impl_->cache.erase(it);
      return Statement(std::move(stmt_impl));
    }
  }
  sqlite3_stmt* raw = nullptr;
  // The tail pointer is nullptr, so only the first statement in sql is prepared and any text after
  // it is ignored.
  const int rc = sqlite3_prepare_v3(impl_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(db_error(impl_->db, rc));
  }
  // SQLite reports success with no statement when the text holds only white space or comments.
  if (raw == nullptr) return fail("the statement text holds no statement");
  stmt_impl->sql = std::string(sql);
  stmt_impl->stmt = raw;
  return Statement(std::move(stmt_impl));
}

Result<void> Connection::execute(std::string_view sql, std::initializer_list<Param> values) {
  auto stmt = prepare_cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->run(values);
}

Error Connection::last_error() const { return db_error(impl_->db, sqlite3_errcode(impl_->db)); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(impl_->db) == 0; }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& connection) {
  if (auto r = connection.execute("BEGIN DEFERRED"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(connection);
}

Transaction::~Transaction() {
  // The check avoids issuing ROLLBACK when SQLite has already ended the transaction on its own.
  if (connection_ != nullptr && connection_->in_transaction()) (void)connection_->execute("ROLLBACK");
}

Result<void> Transaction::commit() {
  if (connection_ == nullptr) return fail("the transaction has already ended");
  auto r = connection_->execute("COMMIT");
  // On a failed COMMIT the pointer is kept, so commit can be retried or the destructor rolls back.
  if (r) connection_ = nullptr;
  return r;
}

}  // namespace orvo::sqlite
