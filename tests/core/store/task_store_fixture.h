#pragma once
// Task store tests: a temp folder with HOME pointed into it, task builders, direct SQL
// against the database file, and a recorder of the statements a connection runs.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/store/persistence.h"
#include "core/store/sqlite.h"
#include "store_fixture.h"
#include "support/tasks.h"

namespace orvo::store_testing {

using test_support::message;
using test_support::task;
using test_support::uuid_n;

// Runs SQL on the database file through a connection of its own.
inline std::vector<StoredRow> sql_rows(const fs::path& db, std::string_view sql) {
  auto c = sqlite::Connection::open(db, sqlite::OpenMode::read_write_create);
  EXPECT_TRUE(c.has_value());
  auto s = c->prepare_cached(sql);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message()) << " in " << sql;
  std::vector<StoredRow> out;
  if (!s) return out;
  auto next = s->rows();
  while (auto r = next()) {
    if (!*r) break;
    out.push_back(std::move(**r));
  }
  return out;
}

inline void sql_exec(const fs::path& db, const std::string& sql) {
  auto c = sqlite::Connection::open(db, sqlite::OpenMode::read_write_create);
  ASSERT_TRUE(c.has_value());
  auto r = c->execute_batch(sql);
  ASSERT_TRUE(r.has_value()) << r.error().message() << " in " << sql;
}

inline std::vector<std::string> texts(const std::vector<StoredRow>& rows, std::size_t column = 0) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(r.at(column).type == StoredValue::Type::null ? "<null>" : r.at(column).bytes);
  return out;
}

inline std::int64_t count(const fs::path& db, std::string_view sql) {
  auto r = sql_rows(db, sql);
  return r.empty() ? -1 : r[0].at(0).integer;
}

// Records the statements every connection opened while it lives runs (through the
// library's tracing on each new connection).
class StatementRecorder {
 public:
  StatementRecorder() {
    active() = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&StatementRecorder::install));
  }
  ~StatementRecorder() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&StatementRecorder::install));
    active() = nullptr;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(statements_, {});
  }

 private:
  static StatementRecorder*& active() {
    static StatementRecorder* r = nullptr;
    return r;
  }
  static int install(sqlite3* db, char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementRecorder::on_trace, nullptr);
    return SQLITE_OK;
  }
  static int on_trace(unsigned, void*, void*, void* x) {
    if (auto* self = active()) {
      std::lock_guard lock(self->mu_);
      self->statements_.emplace_back(static_cast<const char*>(x));
    }
    return 0;
  }
  std::mutex mu_;
  std::vector<std::string> statements_;
};

// A temp folder that is also HOME for the test.
class TaskStoreTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env_.set("HOME", dir.string());
    db = dir / "store" / "app.db";
  }

  fs::path db;

 private:
  test_support::ScopedEnv env_;
};

}  // namespace orvo::store_testing
