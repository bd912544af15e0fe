#pragma once
// A small RAII layer over the SQLite library: a connection that owns a cache of
// prepared statements, statement handles that go back to that cache when dropped, and
// a transaction guard that rolls back unless committed. The library's own header stays
// in sqlite.cpp.
//
// Every connection runs with extended result codes and a 5000 ms busy timeout. Errors
// carry the library's message ("database is locked", "no such table: x").

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "protocol/model/rows.h"

namespace orvo::sqlite {

enum class OpenMode : std::uint8_t {
  // Read and write, created when missing, URI file names, no library mutex.
  read_write_create,
  // Read only, no library mutex; a missing file is an error.
  read_only,
};

inline constexpr std::size_t kStatementCacheCapacity = 16;
inline constexpr int kBusyTimeoutMs = 5000;

struct Null {};
// A positional parameter value. Texts are bound as copies.
using Param = std::variant<Null, std::int64_t, std::string_view>;

class Connection;

// A prepared statement taken from its connection's cache. Dropping it resets it and
// hands it back. It must not outlive its connection.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binds ?1..?N; the number of values must be the statement's parameter count.
  Result<void> bind(std::initializer_list<Param> values);
  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Binds and steps to the end, ignoring any rows.
  Result<void> run(std::initializer_list<Param> values = {});

  int column_count() const;
  std::string column_name(int i) const;
  // The current row's column in the storage class the library reports for it.
  StoredValue column(int i) const;
  // The current row's column as text; an error names the column when it holds another
  // type or is not UTF-8.
  Result<std::string> column_text(int i) const;
  StoredRow row() const;
  // The remaining rows, one per call; valid while this statement lives.
  RowSource rows();

 private:
  friend class Connection;
  struct Impl;
  explicit Statement(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Connection {
 public:
  static Result<Connection> open(const std::filesystem::path& path, OpenMode mode);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs a text of one or more statements; the text is never split by us.
  Result<void> execute_batch(const std::string& sql);
  // A statement for `sql`, from the cache when one is there.
  Result<Statement> prepare_cached(std::string_view sql);
  // Prepares (cached), binds and runs one statement that gives no rows.
  Result<void> execute(std::string_view sql, std::initializer_list<Param> values = {});

  // The error for the connection's last failed call.
  Error last_error() const;
  // Whether a transaction is open (the connection is not in autocommit mode).
  bool in_transaction() const;

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "BEGIN DEFERRED" on construction; "ROLLBACK" on drop unless committed (a failed
// rollback is ignored). A failed commit also rolls back.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

}  // namespace orvo::sqlite
