// Task store timings: loading 10,000 task summaries, hydrating a task of 10,000
// messages, a save with nothing changed, and the message search over 1,000,000
// messages, which is also timed against the same statement run by the sqlite3
// command-line program on the same file (it must stay within 1.3 times that).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/store/persistence.h"

namespace {

namespace fs = std::filesystem;
using namespace orvo;
using namespace orvo::persistence;

// Every database and the search script live in one temporary folder, made by mkdtemp on the first
// call and reused after; the run aborts if it cannot be made.
fs::path bench_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "orvo-store-bench-XXXXXX").native();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

// Any failed setup step prints the store's error and aborts the whole run, since the timings would
// mean nothing without their data.
void must(const Result<void>& r) {
  if (!r) {
    std::fprintf(stderr, "bench setup failed: %s\n", r.error().message().c_str());
    std::abort();
  }
}

// A migrated database filled by one SQL batch (far quicker than saving that much).
fs::path filled_database(const std::string& name, const std::string& fill) {
  const fs::path db = bench_dir() / name / "app.db";
  // An existing file is returned as it is, so each database is filled only once per run, however
  // often the benchmarks or their repetitions ask for it.
  if (fs::exists(db)) return db;
  StateStore store(db);
  auto c = store.open_connection();
  if (!c) std::abort();
  // The whole fill runs inside one transaction, so the inserts are committed together.
  must(c->execute_batch("BEGIN; " + fill + " COMMIT;"));
  return db;
}

// The numbers first..last as the rows of n(value), for an INSERT ... SELECT.
std::string numbers(long first, long last) {
  // A recursive CTE that yields every number from first to last inclusive; for example numbers(1,
  // 3) gives the rows 1, 2 and 3, and the caller's INSERT then reads them FROM n.
  return "WITH RECURSIVE n(value) AS (SELECT " + std::to_string(first) +
         " UNION ALL SELECT value + 1 FROM n WHERE value < " + std::to_string(last) + ") ";
}

// Session i has the id 00000000-0000-4000-8000-<i as 12 digits>.
const std::string kSessionId = "printf('00000000-0000-4000-8000-%012d', value)";

// Ten thousand sessions, ids 1 to 10000, all in one project, with their created, updated and last
// reply times set to their number.
fs::path summaries_db() {
  return filled_database("summaries",
                         numbers(1, 10000) +
                             "INSERT INTO sessions(id, project_id, title, auto_title, provider, model, status,"
                             " created_at, updated_at, last_reply_at) SELECT " +
                             kSessionId +
                             ", '00000000-0000-4000-8000-999999999999', 'New task', 'Task ' || value,"
                             " 'claude', 'model', 'idle', value, value, value"
                             " FROM n;");
}

// The trailing space keeps the last word apart from the 'Needle ' or 'message ' that follows it.
const std::string kWords = "'alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike '";

// Message value belongs to session value / 100 at position value % 100, so messages 0 to 999999
// fill sessions 0 to 9999 with 100 each; the ones with value % 1000 == 7 (7, 1007, 2007, …) hold
// 'Needle', 1,000 in all.
fs::path search_db() {
  // 10,000 tasks of 100 messages; one message in 1,000 holds the searched word.
  return filled_database(
      "search", numbers(0, 9999) +
                    "INSERT INTO sessions(id, project_id, title, provider, status, created_at, updated_at) SELECT " +
                    kSessionId +
                    ", '00000000-0000-4000-8000-999999999999', 'New task', 'codex', 'idle', value, value"
                    " FROM n;" +
                    numbers(0, 999999) +
                    "INSERT INTO messages(id, session_id, position, role, content, created_at, streaming, attachments)"
                    " SELECT printf('10000000-0000-4000-8000-%012d', value),"
                    " printf('00000000-0000-4000-8000-%012d', value / 100), value % 100,"
                    " CASE value % 2 WHEN 0 THEN 'user' ELSE 'assistant' END,"
                    " CASE WHEN value % 1000 = 7 THEN " +
                    kWords + " || 'Needle ' || value ELSE " + kWords +
                    " || 'message ' || value END, value, 0, '[]'"
                    " FROM n;");
}

void BM_LoadTaskSummaries(benchmark::State& st) {
  const fs::path db = summaries_db();
  // A new StateStore is made in each iteration, so its opening cost is part of the timing.
  for (auto _ : st) {
    StateStore store(db);
    auto state = store.load();
    if (!state || state->sessions.size() != 10000) st.SkipWithError("load failed");
    benchmark::DoNotOptimize(state);
  }
}
BENCHMARK(BM_LoadTaskSummaries)->Unit(benchmark::kMillisecond);

AgentSession large_task() {
  AgentSession s;
  s.id = Uuid::new_v4();
  s.project_id = Uuid::new_v4();
  s.title = "large";
  for (int i = 0; i < 10000; ++i) {
    Message m;
    m.id = Uuid::new_v4();
    m.role = i % 2 == 0 ? MessageRole::user : MessageRole::assistant;
    m.content = std::string(200, 'a') + std::to_string(i);
    m.created_at = static_cast<std::uint64_t>(i);
    s.messages.push_back(std::move(m));
  }
  return s;
}

void BM_HydrateLargeTask(benchmark::State& st) {
  const fs::path db = bench_dir() / "hydrate" / "app.db";
  {
    StateStore writer(db);
    PersistedState state;
    state.push_session(large_task());
    // The task is saved once before timing; the loop then only reads it back.
    must(writer.save(state));
  }
  StateStore store(db);
  auto state = store.load();
  if (!state) std::abort();
  const AgentSession summary = state->sessions.at(0);
  for (auto _ : st) {
    // Each iteration hydrates a fresh copy of the loaded summary, so every hydrate starts from the
    // same session rather than one already holding messages.
    AgentSession s = summary;
    auto r = store.hydrate(s);
    if (!r || s.messages.size() != 10000) st.SkipWithError("hydrate failed");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_HydrateLargeTask)->Unit(benchmark::kMillisecond);

void BM_UnchangedSave(benchmark::State& st) {
  const fs::path db = bench_dir() / "noop" / "app.db";
  StateStore store(db);
  PersistedState state;
  state.projects.push_back(Project{Uuid::new_v4(), "p", "/p", 1});
  for (int t = 0; t < 200; ++t) {
    AgentSession s = large_task();
    // Each of the 200 tasks keeps only its first 50 messages.
    s.messages.resize(50);
    state.push_session(std::move(s));
  }
  // The first save writes everything; each timed save after it is given the same state with
  // nothing changed.
  must(store.save(state));
  for (auto _ : st) must(store.save(state));
}
BENCHMARK(BM_UnchangedSave)->Unit(benchmark::kMicrosecond);

constexpr std::uint64_t kSearchLimit = 50;

void BM_SearchMillionMessages(benchmark::State& st) {
  const fs::path db = search_db();
  for (auto _ : st) {
    auto r = search_session_messages(db, "needle", kSearchLimit);
    // With 1,000 matching messages, a correct search returns exactly the limit of 50.
    if (!r || r->size() != kSearchLimit) st.SkipWithError("search failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SearchMillionMessages)->Unit(benchmark::kMillisecond);

// The last statement starting with "WITH ranked" that the trace callback saw run.
std::string traced_search;

// For SQLITE_TRACE_STMT the last argument is the statement's SQL text.
int record_statement(unsigned, void*, void*, void* text) {
  std::string_view sql(static_cast<const char*>(text));
  if (sql.starts_with("WITH ranked")) traced_search = sql;
  return 0;
}

// Run by SQLite for each connection opened while the auto extension is registered; it attaches the
// statement trace to that connection.
int trace_new_connection(sqlite3* db, char**, const void*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &record_statement, nullptr);
  return SQLITE_OK;
}

// The search statement exactly as the store runs it, given to the sqlite3 program
// with the same two parameters.
double cli_search_seconds(const fs::path& db, const std::string& sql) {
  const fs::path script = bench_dir() / "search.sql";
  // The sqlite3 shell's .parameter commands bind ?1 and ?2 to the same word and limit that the
  // store's search uses.
  std::ofstream(script) << ".parameter init\n.parameter set ?1 'needle'\n.parameter set ?2 " << kSearchLimit << "\n"
                        << sql << ";\n";
  const std::string command = "sqlite3 -readonly '" + db.native() + "' < '" + script.native() + "' > /dev/null";
  const auto start = std::chrono::steady_clock::now();
  // The timing includes starting the sqlite3 process; a nonzero exit gives -1.
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void compare_with_cli() {
  const fs::path db = search_db();
  // The statement text, as the library saw it run.
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(&trace_new_connection));
  (void)search_session_messages(db, "needle", kSearchLimit);
  // Only the one search above is traced, so the timed searches below run on connections without
  // the trace.
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&trace_new_connection));
  const std::string sql = traced_search;
  // Aborts when no search statement was captured, since there would be nothing to hand the sqlite3
  // program.
  if (sql.empty()) std::abort();
  constexpr int kRuns = 7;
  std::vector<double> ours, cli;
  // The store's search and the program's run alternate, so both see the same cache state.
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = search_session_messages(db, "needle", kSearchLimit);
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!r) std::abort();
    cli.push_back(cli_search_seconds(db, sql));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(cli.begin(), cli.end());
  // With 7 sorted runs, index 3 is the median of each.
  const double ratio = ours[kRuns / 2] / cli[kRuns / 2];
  std::printf("search over 1,000,000 messages, median of %d: store %.1f ms, sqlite3 program %.1f ms, ratio %.2f (%s)\n",
              kRuns, ours[kRuns / 2] * 1e3, cli[kRuns / 2] * 1e3, ratio, ratio <= 1.3 ? "within 1.3" : "OVER 1.3");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The comparison runs after the registered benchmarks and reuses the search database they may
  // already have built.
  compare_with_cli();
  benchmark::Shutdown();
  std::error_code ec;
  // Removes the shared folder with every database and the script; errors are ignored.
  fs::remove_all(bench_dir(), ec);
  return 0;
}
