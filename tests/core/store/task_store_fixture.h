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

namespace orvo::store_testing {

inline Uuid uuid_n(std::uint8_t n) {
  std::array<std::uint8_t, 16> b{};
  b[6] = 0x40;
  b[8] = 0x80;
  b[15] = n;
  return Uuid(b);
}

inline Message message(std::string content, MessageRole role = MessageRole::user, std::uint64_t at = 1) {
  Message m;
  m.id = Uuid::new_v4();
  m.role = role;
  m.content = std::move(content);
  m.created_at = at;
  return m;
}

inline AgentSession task(Uuid id, std::size_t messages = 0, std::uint64_t updated_at = 100) {
  AgentSession s;
  s.id = id;
  s.project_id = uuid_n(200);
  s.title = "New task";
  s.provider = ProviderKind::codex;
  s.created_at = 10;
  s.updated_at = updated_at;
  for (std::size_t i = 0; i < messages; ++i) s.messages.push_back(message("message " + std::to_string(i)));
  return s;
}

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
  for (const auto& r : rows) out.push_back(r.at(column).type == StoredValue::Type::null ? "<null>" : r.at(column).bytes);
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
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", dir.c_str(), 1);
    db = dir / "store" / "app.db";
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
    TempDirTest::TearDown();
  }

  fs::path db;

 private:
  std::optional<std::string> old_home_;
};

}  // namespace orvo::store_testing
