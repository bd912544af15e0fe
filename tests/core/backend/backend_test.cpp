// OrvoBackend in process: a real task store and settings file in a temp folder, real
// git repositories, and a driver double registered in place of the agents' drivers.

#include "core/backend/backend.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "../git/git_fixture.h"
#include "base/utf8.h"
#include "core/command_env/command_env.h"
#include "core/git/checkpoint.h"
#include "core/server/event_hub.h"
#include "core/store/projectless.h"
#include "support/temp_dir.h"

namespace orvo::backend {
namespace {

namespace fs = std::filesystem;

// What the driver doubles did, in order, across all of them.
struct DriverLog {
  // Guards entries, because every FakeDriver and the fixture share one DriverLog through shared
  // pointers; add and all each take the lock, so any thread can log or read.
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  // Returns a copy taken under the lock, so an assertion compares a snapshot that later entries
  // cannot change.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

// Per-test behaviour for the two driver calls that return data. An empty function makes FakeDriver
// use its default answer. Each driver receives its own copy when it is constructed, so a test must
// set the script before the command that starts the driver.
struct DriverScript {
  std::function<Result<std::optional<ProviderResumeCursor>>(std::uint64_t)> rollback;
  std::function<Result<ProviderResumeCursor>(std::uint64_t)> fork;
};

// Turns every control call into one text entry in the shared log, such as "prompt hi" or "rollback
// 1". The tests then read the whole sequence of calls across all drivers. Every call succeeds
// except fork, which fails unless scripted.
class FakeDriver final : public driver::DriverControl {
 public:
  // number is the start count assigned by the fixture's starter, so "stop 2" in the log names the
  // second driver started.
  FakeDriver(int number, std::shared_ptr<DriverLog> log, DriverScript script)
      : number_(number), log_(std::move(log)), script_(std::move(script)) {}
  // Logs "stop N" when the last owner of the handle lets it go. The tests read that entry as the
  // backend having stopped this driver, and its place in the log shows when that happened.
  ~FakeDriver() override { log_->add("stop " + std::to_string(number_)); }

  Result<void> prompt(std::string text) override {
    log_->add("prompt " + text);
    return {};
  }
  Result<void> steer(std::string text) override {
    log_->add("steer " + text);
    return {};
  }
  void cancel() override { log_->add("cancel"); }
  // The entry reads "stopBackgroundWork <kind> <providerId> <controlId>", for example
  // "stopBackgroundWork process p1 c" for the key ["process","p1"] with control id "c".
  void stop_background_work(BackgroundWorkKey key, std::string control_id) override {
    log_->add("stopBackgroundWork " + std::string(json::enum_name(key.kind)) + " " + key.provider_id + " " +
              control_id);
  }
  void respond(std::string request_id, std::string option_id) override {
    log_->add("respond " + request_id + " " + option_id);
  }
  // Logs the model, or "-" when there is none. It always reports the options as applied, which the
  // test sees as OptionsApplied.applied being true.
  bool apply_options(driver::SessionOptions options) override {
    log_->add("applyOptions " + options.model.value_or("-"));
    return true;
  }
  // Unscripted, it returns an empty cursor. The first test sees that as a null JSON cursor in the
  // Cursor payload.
  Result<std::optional<ProviderResumeCursor>> rollback(std::uint64_t turns) override {
    log_->add("rollback " + std::to_string(turns));
    if (script_.rollback) return script_.rollback(turns);
    return std::optional<ProviderResumeCursor>{};
  }
  // Unscripted, a fork fails with this fixed text. Tests that expect a fork to succeed install
  // script.fork first.
  Result<ProviderResumeCursor> fork(std::uint64_t turns) override {
    log_->add("fork " + std::to_string(turns));
    if (script_.fork) return script_.fork(turns);
    return fail("conversation forking is not supported by this provider transport");
  }

 private:
  int number_;
  std::shared_ptr<DriverLog> log_;
  DriverScript script_;
};

// Fixed runtime ids, so the expected error texts can name them. kRuntimeA is run's default
// runtime, and kProject is the project id the task builder puts on every task.
const Uuid kRuntimeA = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
const Uuid kRuntimeB = *Uuid::parse("bbbbbbbb-0000-4000-8000-000000000002");
const Uuid kProject = *Uuid::parse("cccccccc-0000-4000-8000-000000000003");

// Each test gets a real backend over a data folder under the git fixture's root, next to its
// repository. The backend's driver starter hands out FakeDrivers, which log into this fixture's
// log.
class BackendTest : public testing::GitRepoTest {
 protected:
  void SetUp() override {
    GitRepoTest::SetUp();
    // settings.json and app.db both live in data. A later call to open() reopens the same files,
    // which is how tests simulate a daemon restart.
    data = root / "data";
    backend = open();
  }
  void TearDown() override {
    // A fork or rewind looks up the agent's program, which captures the login shell's
    // environment for the rest of the process: this test's HOME and git settings must
    // not reach the tests after it.
    command_env::detail::set_shell_environment({});
    GitRepoTest::TearDown();
  }

  // Builds a new backend over the current settings and database files. The starter lambda captures
  // this, so every driver the backend asks for updates starts and log on the fixture and gets the
  // script as it stands at that moment.
  std::shared_ptr<OrvoBackend> open() {
    auto settings = DaemonSettingsStore::load(data / "settings.json", std::nullopt);
    EXPECT_TRUE(settings.has_value());
    DriverStarter starter = [this](ProviderKind provider, driver::DriverStartOptions options,
                                   driver::DriverEventSender) -> Result<DriverHandle> {
      // starts counts every driver the backend has asked for. Tests check that it stays 0 when a
      // command must be refused before any agent is contacted.
      const int number = ++starts;
      // The entry is "start <number> <provider wire name>", plus " computer-use" when the start
      // options enable it, for example "start 1 codex".
      log->add("start " + std::to_string(number) + " " + std::string(provider_kind::wire_name(provider)) +
               (options.computer_use_enabled ? " computer-use" : ""));
      return std::make_shared<FakeDriver>(number, log, script);
    };
    // When creation fails, the failure is recorded together with the error chain, and nullptr is
    // returned.
    auto created = OrvoBackend::create(std::move(*settings), std::make_unique<persistence::StateStore>(data / "app.db"),
                                       starter);
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().chain_text());
    return created ? *created : nullptr;
  }

  // Wraps the command in a Request with a fresh request id. The same session and runtime go into
  // both the request and the RequestContext, which shares the fixture's hub. The default session
  // is the nil Uuid and the default runtime is kRuntimeA.
  Result<ResponsePayload> run(Command command, const Uuid& session = Uuid(), const Uuid& runtime = kRuntimeA) {
    Request request{Uuid::new_v4(), session, runtime, std::move(command)};
    return backend->handle(std::move(request), server::RequestContext{hub, session, runtime});
  }
  // Expects a successful result that holds payload type P. On an error or on another payload
  // alternative it records a failed expectation and returns a default P, so the test can go on and
  // report further mismatches.
  template <class P>
  P ok(Result<ResponsePayload> r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().chain_text());
    if (!r) return P{};
    const P* p = std::get_if<P>(&r->value);
    EXPECT_NE(p, nullptr) << "another payload";
    return p ? *p : P{};
  }
  // Gives "<ok>" for a success, so comparing a success against an expected error text fails with a
  // readable value.
  static std::string error_of(const Result<ResponsePayload>& r) { return r ? "<ok>" : r.error().message(); }

  // The defaults "codex" and "fullAccess" are valid wire values. The tests pass capitalised
  // variants such as "Claude" or "Auto" to show that both enums are checked before any driver
  // starts. /bin/true stands in for the agent's program.
  static Command start_command(std::string provider = "codex", std::string mode = "fullAccess") {
    WireDriverStartOptions o;
    o.provider = std::move(provider);
    o.binary = "/bin/true";
    o.cwd = "/";
    o.mode = std::move(mode);
    o.interaction_mode = "build";
    return Command{Command::Start{std::move(o)}};
  }

  // A Codex task of the project at `repo` with `turns` completed turns, each with its
  // user and assistant messages.
  AgentSession task(const Uuid& id, std::string title, std::size_t turns = 2) {
    // Turn i gets turn_count i and is completed with its provider turn started. Its user and
    // assistant messages follow each other, so the user message of turn i sits at index 2*(i-1).
    // For turns=2 the messages are "prompt 1", "reply 1", "prompt 2", "reply 2".
    AgentSession s;
    s.id = id;
    s.title = std::move(title);
    s.project_id = kProject;
    s.provider = ProviderKind::codex;
    // updated_at 100 is the base for tests that send copies stamped 200 to win or 50 to lose the
    // time comparison.
    s.created_at = 10;
    s.updated_at = 100;
    // A Codex thread cursor that matches the Codex provider. Fork and rewind refuse tasks whose
    // cursor is missing or belongs to another agent.
    s.provider_cursor = ProviderResumeCursor{cursor::Codex{"thread-1"}};
    for (std::size_t i = 1; i <= turns; ++i) {
      AgentTurn t;
      t.id = Uuid::new_v4();
      t.turn_count = i;
      t.status = TurnStatus::completed;
      t.provider_turn_started = true;
      s.turns.push_back(t);
      Message user;
      user.id = Uuid::new_v4();
      user.turn_id = t.id;
      user.content = "prompt " + std::to_string(i);
      s.messages.push_back(user);
      // The reply starts as a copy of the user message so that it keeps the turn id. Only its id,
      // role and content are changed.
      Message reply = user;
      reply.id = Uuid::new_v4();
      reply.role = MessageRole::assistant;
      reply.content = "reply " + std::to_string(i);
      s.messages.push_back(reply);
    }
    return s;
  }
  // The project the tasks point to, through kProject, at the given path.
  Project project(fs::path path) { return Project{kProject, "repo", std::move(path), 5}; }

  // Sends a SaveTaskState with the repository's project when no projects are given, so each task's
  // project id resolves. It returns the sessions in the daemon's answer, which are the stored
  // copies of the tasks sent.
  std::vector<AgentSession> save(std::vector<AgentSession> sessions, std::vector<Project> projects = {}) {
    if (projects.empty()) projects.push_back(project(repo));
    return ok<payload::TaskStateSaved>(
               run(Command{Command::SaveTaskState{std::move(projects), {}, std::move(sessions)}}))
        .sessions;
  }
  // The full stored session for id, or nullopt when the daemon has no such task.
  std::optional<AgentSession> hydrate(const Uuid& id) {
    return ok<payload::Session>(run(Command{Command::HydrateSession{id}})).session;
  }
  // Starts from the settings file's current contents, sets one provider's program, and sends the
  // whole settings through UpdateSettings. Pointing a provider at /bin/true lets fork and rewind
  // find the agent's program without running a real agent.
  void use_binary_override(ProviderKind provider, std::string program) {
    auto settings = DaemonSettingsStore::load(data / "settings.json", std::nullopt);
    DaemonSettings s = settings->snapshot();
    s.provider_binary_overrides[provider] = std::move(program);
    ASSERT_TRUE(ok<payload::Ack>(run(Command{Command::UpdateSettings{s}})) == payload::Ack{});
  }

  fs::path data;
  // The event hub passed in every request's context, under its own fresh id.
  std::shared_ptr<server::RuntimeEventHub> hub = std::make_shared<server::RuntimeEventHub>(Uuid::new_v4());
  std::shared_ptr<DriverLog> log = std::make_shared<DriverLog>();
  // Read when a driver is started, so changing it affects only drivers started afterwards.
  DriverScript script;
  int starts = 0;
  std::shared_ptr<OrvoBackend> backend;
};

TEST_F(BackendTest, SessionCommandsReachOnlyTheOwnersRunningDriver) {
  const Uuid task_id = Uuid::new_v4();
  const std::string id = task_id.to_string();
  // Before any start, every session command is refused for the session id as not running.
  EXPECT_EQ(error_of(run(Command{Command::Prompt{"hi"}}, task_id)), "daemon session " + id + " is not running");

  // An unknown provider spelling is refused before any driver is started. The runtime count and
  // starts both stay 0.
  auto bad = run(start_command("Claude"), task_id);
  EXPECT_EQ(error_of(bad), "invalid protocol enum value \"Claude\"");
  EXPECT_EQ(backend->live_runtime_count(), 0u);
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(error_of(run(start_command("codex", "Auto"), task_id)), "invalid protocol enum value \"Auto\"");

  // The first valid start makes driver 1, owned by kRuntimeA, which run uses by default.
  EXPECT_TRUE(ok<payload::Started>(run(start_command(), task_id)).supports_steer);
  EXPECT_EQ(error_of(run(Command{Command::Prompt{"from b"}}, task_id, kRuntimeB)),
            "daemon session " + id + " belongs to runtime " + kRuntimeA.to_string() + ", not " + kRuntimeB.to_string());
  ok<payload::Ack>(run(Command{Command::Prompt{"hi"}}, task_id));
  // Attaching from runtime B reports A as the owner and does not take the session over.
  auto attached = ok<payload::SessionRuntime>(run(Command{Command::AttachSession{}}, task_id, kRuntimeB));
  EXPECT_EQ(attached.runtime_id, kRuntimeA);
  EXPECT_TRUE(attached.supports_steer);
  // For an unknown session, attaching answers with no runtime and no steering.
  EXPECT_EQ(ok<payload::SessionRuntime>(run(Command{Command::AttachSession{}}, Uuid::new_v4())),
            (payload::SessionRuntime{std::nullopt, false}));

  // Options with a bad mode never reach the driver.
  WireSessionOptions options{.mode = "Auto", .interaction_mode = "build", .model = "gpt"};
  EXPECT_EQ(error_of(run(Command{Command::ApplyOptions{options}}, task_id)), "invalid protocol enum value \"Auto\"");
  options.mode = "auto";
  EXPECT_TRUE(ok<payload::OptionsApplied>(run(Command{Command::ApplyOptions{options}}, task_id)).applied);

  // The background-work key in both record forms; anything else is refused.
  auto key = [](std::string_view text) { return *json::parse(text); };
  ok<payload::Ack>(run(Command{Command::StopBackgroundWork{key(R"(["process","p1"])"), "c"}}, task_id));
  // The object form is accepted even with the unknown field "x", and it reaches the driver as the
  // same process/p1 key.
  ok<payload::Ack>(
      run(Command{Command::StopBackgroundWork{key(R"({"kind":"process","providerId":"p1","x":1})"), "c"}}, task_id));
  // An unknown kind, a missing kind and a missing provider id are each refused. None of them
  // reaches the driver's log.
  for (std::string_view bad_key : {R"(["nothing","p1"])", R"({"providerId":"p1"})", R"(["process"])"}) {
    EXPECT_EQ(error_of(run(Command{Command::StopBackgroundWork{key(bad_key), "c"}}, task_id)),
              "invalid background-work key")
        << bad_key;
  }
  // The unscripted rollback returns no cursor, which the reply carries as a null JSON value.
  EXPECT_EQ(ok<payload::Cursor>(run(Command{Command::Rollback{1}}, task_id)).cursor, json::Value());

  // closeSession from another runtime changes nothing; a second start stops the first
  // driver before the second one starts.
  ok<payload::Ack>(run(Command{Command::CloseSession{}}, task_id, kRuntimeB));
  EXPECT_EQ(backend->live_runtime_count(), 1u);
  // A start for the same session from runtime B replaces A's driver. The log shows "stop 1" before
  // "start 2", and B becomes the owner.
  ok<payload::Started>(run(start_command(), task_id, kRuntimeB));
  EXPECT_EQ(ok<payload::SessionRuntime>(run(Command{Command::AttachSession{}}, task_id)).runtime_id, kRuntimeB);
  ok<payload::Ack>(run(Command{Command::CloseSession{}}, task_id, kRuntimeB));
  EXPECT_EQ(backend->live_runtime_count(), 0u);

  // The full call order. The refused options and the refused keys left no entries, and each driver
  // was stopped exactly once.
  EXPECT_EQ(log->all(), (std::vector<std::string>{"start 1 codex", "prompt hi", "applyOptions gpt",
                                                  "stopBackgroundWork process p1 c", "stopBackgroundWork process p1 c",
                                                  "rollback 1", "stop 1", "start 2 codex", "stop 2"}));
}

// Two sessions each get a driver. After shutdown no runtime is live, and exactly two "stop "
// entries appear, one per driver.
TEST_F(BackendTest, ShutdownStopsEveryRunningDriver) {
  ok<payload::Started>(run(start_command(), Uuid::new_v4()));
  ok<payload::Started>(run(start_command(), Uuid::new_v4()));
  backend->shutdown();
  EXPECT_EQ(backend->live_runtime_count(), 0u);
  auto entries = log->all();
  // Counts only the destructor entries. Start and other entries do not begin with "stop ".
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const std::string& e) { return e.starts_with("stop "); }),
            2);
}

// Table of incoming_task_wins(stored, incoming, live_owner), which decides whether an incoming
// copy of a task replaces the stored one.
TEST(KeepOrTake, Cases) {
  const Uuid owner = Uuid::new_v4(), other = Uuid::new_v4(), epoch = Uuid::new_v4(), epoch2 = Uuid::new_v4();
  // A session that carries only what the decision reads: the runtime event cursor, updated_at and
  // status.
  auto copy = [](std::optional<RuntimeEventCursor> cursor, std::uint64_t updated_at,
                 SessionStatus status = SessionStatus::idle) {
    AgentSession s;
    s.runtime_event_cursor = cursor;
    s.updated_at = updated_at;
    s.status = status;
    return s;
  };
  struct Case {
    const char* name;
    AgentSession stored, incoming;
    std::optional<Uuid> live_owner;
    bool take;
  };
  // Read RuntimeEventCursor as {owner, epoch, sequence}. With the same owner and epoch the
  // sequence decides, and an equal sequence (9 and 9) takes the incoming copy even though it is
  // older. With another epoch, updated_at decides, so 49 against 50 keeps the stored copy. With a
  // live owner, the copy whose cursor names that owner wins whatever its numbers. With no stored
  // cursor, equal times (5 and 5) take the incoming copy and 4 against 5 keeps the stored one.
  // With no incoming cursor, a working stored task is kept even against time 99.
  const std::vector<Case> cases = {
      {"same stream, higher stored sequence keeps", copy(RuntimeEventCursor{owner, epoch, 9}, 1),
       copy(RuntimeEventCursor{owner, epoch, 8}, 50), std::nullopt, false},
      {"same stream, equal sequence takes", copy(RuntimeEventCursor{owner, epoch, 9}, 50),
       copy(RuntimeEventCursor{owner, epoch, 9}, 1), std::nullopt, true},
      {"same stream, higher incoming sequence takes", copy(RuntimeEventCursor{owner, epoch, 9}, 50),
       copy(RuntimeEventCursor{owner, epoch, 10}, 1), std::nullopt, true},
      {"other epoch decides by time", copy(RuntimeEventCursor{owner, epoch, 9}, 50),
       copy(RuntimeEventCursor{owner, epoch2, 10}, 49), std::nullopt, false},
      {"live: only the stored cursor names the owner", copy(RuntimeEventCursor{owner, epoch, 1}, 1),
       copy(RuntimeEventCursor{other, epoch, 99}, 99), owner, false},
      {"live: only the incoming cursor names the owner", copy(RuntimeEventCursor{other, epoch, 99}, 99),
       copy(RuntimeEventCursor{owner, epoch, 1}, 1), owner, true},
      {"no stored cursor: newer incoming takes", copy(std::nullopt, 5), copy(RuntimeEventCursor{owner, epoch, 1}, 5),
       std::nullopt, true},
      {"no stored cursor: older incoming keeps", copy(std::nullopt, 5), copy(std::nullopt, 4), std::nullopt, false},
      {"no incoming cursor, stored is working: keeps",
       copy(RuntimeEventCursor{owner, epoch, 1}, 1, SessionStatus::working), copy(std::nullopt, 99), std::nullopt,
       false},
      {"no incoming cursor, stored is idle: by time", copy(RuntimeEventCursor{owner, epoch, 1}, 1),
       copy(std::nullopt, 99), std::nullopt, true},
  };
  for (const Case& c : cases) EXPECT_EQ(incoming_task_wins(c.stored, c.incoming, c.live_owner), c.take) << c.name;
}

TEST_F(BackendTest, SaveTaskStateKeepsWhatTheDaemonKnowsBetter) {
  const Uuid id = Uuid::new_v4();
  AgentSession stored = task(id, "Fix login");
  // Turn 1 holds a ready checkpoint and turn 2 one in the error state. Only the ready one is
  // expected to outlive a save that drops checkpoints.
  stored.turns[0].checkpoint = Checkpoint{1, "refs/orvo/x-1", CheckpointStatus::ready, {}, 0, 0, 7};
  stored.turns[1].checkpoint = Checkpoint{2, "refs/orvo/x-2", CheckpointStatus::error, {}, 0, 0, 7};
  save({stored});

  // The app's newer copy wins but lacks the checkpoints: the ready one survives, the
  // failed one does not.
  AgentSession incoming = stored;
  // updated_at 200 beats the stored 100, so the incoming title wins.
  incoming.updated_at = 200;
  incoming.title = "Fix the login";
  for (AgentTurn& t : incoming.turns) t.checkpoint.reset();
  auto saved = save({incoming});
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].title, "Fix the login");
  ASSERT_TRUE(saved[0].turns[0].checkpoint);
  EXPECT_EQ(saved[0].turns[0].checkpoint->git_ref, "refs/orvo/x-1");
  EXPECT_FALSE(saved[0].turns[1].checkpoint);

  // After a restart the stored task is a summary; the app echoing back the list entry it
  // was given must not erase the conversation (it would otherwise be saved as an empty
  // task and deleted).
  backend = open();
  auto listed = ok<payload::TaskState>(run(Command{Command::LoadTaskState{}})).sessions;
  ASSERT_EQ(listed.size(), 1u);
  listed[0].hydrated = true;  // as the app's JSON reads
  listed[0].title = "Renamed";
  listed[0].updated_at = 300;
  // Saving the echoed summary must change only what the app edited, here the title and the time.
  save(listed);
  backend = open();
  // Checked on yet another backend, so the result comes from the database and not from memory: all
  // four messages, both turns and the Codex cursor are still there.
  auto full = hydrate(id);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->title, "Renamed");
  EXPECT_EQ(full->messages.size(), 4u);
  EXPECT_EQ(full->turns.size(), 2u);
  EXPECT_EQ(full->provider_cursor, stored.provider_cursor);
}

// Every row of the task tables, in key order, as text.
std::string table_dump(const fs::path& db) {
  auto c = sqlite::Connection::open(db, sqlite::OpenMode::read_only);
  EXPECT_TRUE(c.has_value());
  if (!c) return {};
  std::string out;
  for (std::string_view table : {"projects", "sessions", "session_details", "messages"}) {
    const std::string sql = "SELECT * FROM " + std::string(table) + " ORDER BY 1";
    auto stmt = c->prepare_cached(sql);
    EXPECT_TRUE(stmt.has_value());
    if (!stmt) return {};
    auto next = stmt->rows();
    while (auto row = next()) {
      // A failed row read ends that table's part of the dump.
      if (!*row) break;
      out += table;
      for (const StoredValue& v : **row) {
        out += '|';
        out += v.type == StoredValue::Type::null      ? std::string("<null>")
               : v.type == StoredValue::Type::integer ? std::to_string(v.integer)
                                                      : v.bytes;
      }
      out += '\n';
    }
  }
  return out;
}

// Triggers that log the task of every row written to the task tables.
void log_writes(const fs::path& db) {
  auto c = sqlite::Connection::open(db, sqlite::OpenMode::read_write_create);
  ASSERT_TRUE(c.has_value());
  std::string sql = "CREATE TABLE write_log(tbl TEXT, session_id TEXT);";
  for (auto [table, key] :
       {std::pair{"sessions", "id"}, {"session_details", "session_id"}, {"messages", "session_id"}}) {
    for (auto [event, row] : {std::pair{"INSERT", "NEW"}, {"UPDATE", "NEW"}, {"DELETE", "OLD"}}) {
      // Builds, for example, "CREATE TRIGGER log_sessions_INSERT AFTER INSERT ON sessions BEGIN
      // INSERT INTO write_log VALUES('sessions', NEW.id); END;".
      sql += std::string("CREATE TRIGGER log_") + table + "_" + event + " AFTER " + event + " ON " + table +
             " BEGIN INSERT INTO write_log VALUES('" + table + "', " + row + "." + key + "); END;";
    }
  }
  ASSERT_TRUE(c->execute_batch(sql).has_value());
}

// Every logged write as "table taskid", in rowid order, which is the order in which the triggers
// fired.
std::vector<std::string> logged_writes(const fs::path& db) {
  auto c = sqlite::Connection::open(db, sqlite::OpenMode::read_only);
  std::vector<std::string> out;
  auto stmt = c->prepare_cached("SELECT tbl || ' ' || session_id FROM write_log ORDER BY rowid");
  auto next = stmt->rows();
  while (auto row = next()) {
    if (!*row) break;
    out.push_back((**row)[0].bytes);
  }
  return out;
}

TEST_F(BackendTest, ASaveWritesOnlyTheTasksItChanged) {
  // 10000 one-turn tasks, each with two messages, make a state in which rewriting everything would
  // show clearly in the write log.
  constexpr std::size_t kTasks = 10000;
  std::vector<AgentSession> tasks;
  tasks.reserve(kTasks);
  for (std::size_t i = 0; i < kTasks; ++i) tasks.push_back(task(Uuid::new_v4(), "task " + std::to_string(i), 1));
  save(tasks);
  tasks.clear();
  backend.reset();  // closes the store, so the file holds everything

  // What the whole-state rewrite of earlier versions makes of the same change: every
  // task read in full and written again.
  const fs::path reference = root / "reference.db";
  fs::copy_file(data / "app.db", reference);
  // Task 5000 is the one renamed in both databases.
  const std::size_t changed_index = kTasks / 2;
  {
    persistence::StateStore store(reference);
    auto state = store.load();
    ASSERT_TRUE(state.has_value());
    for (AgentSession& s : state->sessions) {
      ASSERT_TRUE(store.hydrate(s).has_value());
      // Marking every session dirty makes the store write all of them, not only the changed one.
      state->dirty_session_ids.insert(s.id);
    }
    AgentSession& changed = state->sessions[changed_index];
    changed.title = "Renamed";
    changed.updated_at += 1;
    ASSERT_TRUE(store.save(*state).has_value());
  }

  // After a restart the app sends back every list entry it was given, one renamed.
  log_writes(data / "app.db");
  backend = open();
  auto listed = ok<payload::TaskState>(run(Command{Command::LoadTaskState{}})).sessions;
  ASSERT_EQ(listed.size(), kTasks);
  for (AgentSession& s : listed) s.hydrated = true;  // as the app's JSON reads
  // Both copies get the same rename and the same one-tick time bump, so the two databases can end
  // up equal.
  listed[changed_index].title = "Renamed";
  listed[changed_index].updated_at += 1;
  const Uuid changed_id = listed[changed_index].id;
  auto saved = save(listed);
  ASSERT_EQ(saved.size(), kTasks);
  EXPECT_EQ(saved[changed_index].title, "Renamed");
  EXPECT_EQ(saved[changed_index].messages.size(), 2u) << "the changed task was read in full";

  const std::vector<std::string> writes = logged_writes(data / "app.db");
  ASSERT_FALSE(writes.empty());
  // Counts the logged writes that belong to any task other than the renamed one. There must be
  // none.
  const auto others = std::count_if(writes.begin(), writes.end(),
                                    [&](const std::string& w) { return !w.ends_with(changed_id.to_string()); });
  EXPECT_EQ(others, 0) << "rows written for unchanged tasks, first: " << writes.front();
  // The bound 2 + 2*2 = 6 allows one write to the sessions row, one to its detail row and, for
  // each of its two messages, at most two writes.
  EXPECT_LE(writes.size(), 2u + 2u * 2u) << "the task's row, its detail and at most its two messages twice";

  // The same copy again changes nothing and writes nothing.
  save(listed);
  EXPECT_EQ(logged_writes(data / "app.db").size(), writes.size());

  backend.reset();
  // After closing, the selectively saved database must hold the same rows as the fully rewritten
  // reference.
  EXPECT_EQ(table_dump(data / "app.db"), table_dump(reference));
}

// The app's list in another order than the stored one, with a new task among the known
// ones and one task twice: the answer holds the stored copy of each task sent, in the
// order sent, and every task is kept.
TEST_F(BackendTest, ASaveInAnyOrderAnswersEachTaskInTheOrderSent) {
  std::vector<AgentSession> stored;
  for (int i = 0; i < 4; ++i) stored.push_back(task(Uuid::new_v4(), "task " + std::to_string(i)));
  save(stored);

  AgentSession added = task(Uuid::new_v4(), "new");
  AgentSession renamed = stored[0];
  renamed.title = "renamed";
  renamed.updated_at = 200;
  AgentSession older = stored[2];
  older.title = "older";
  older.updated_at = 50;
  // stored[3] is sent twice, once first and once last. older is stamped 50, below the stored 100,
  // so it loses. renamed is stamped 200, so it wins. stored[1] is not sent at all.
  const std::vector<AgentSession> sent = {stored[3], older, added, renamed, stored[3]};
  auto saved = save(sent);
  ASSERT_EQ(saved.size(), sent.size());
  // One answer per task sent, in the order sent, duplicates included.
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(saved[i].id, sent[i].id) << i;
  EXPECT_EQ(saved[1].title, "task 2") << "the older copy does not win";
  EXPECT_EQ(saved[2].title, "new");
  EXPECT_EQ(saved[3].title, "renamed");

  backend = open();
  auto listed = ok<payload::TaskState>(run(Command{Command::LoadTaskState{}})).sessions;
  std::map<Uuid, std::string> titles;
  for (const AgentSession& s : listed) titles[s.id] = s.title;
  // Four stored tasks plus the new one: leaving stored[1] out of the save did not remove it.
  EXPECT_EQ(listed.size(), 5u);
  EXPECT_EQ(titles[stored[0].id], "renamed");
  EXPECT_EQ(titles[stored[1].id], "task 1");
  EXPECT_EQ(titles[stored[2].id], "task 2");
  EXPECT_EQ(titles[added.id], "new");
}

TEST_F(BackendTest, RemovedTasksStayRemovedAndOrphanedProjectlessProjectsGo) {
  // The projectless workspace root must exist to place a project that belongs to no repository
  // under it.
  ASSERT_TRUE(projectless::workspace_root());
  const Project loose{Uuid::new_v4(), "No project", *projectless::workspace_root() / "2026-12-14" / "loose", 1};
  AgentSession a = task(Uuid::new_v4(), "a");
  AgentSession b = task(Uuid::new_v4(), "b");
  a.project_id = b.project_id = loose.id;
  save({a, b}, {project(repo), loose});

  // Removing a leaves the projectless project in place, because b still uses it.
  ok<payload::Ack>(run(Command{Command::RemoveSession{}}, a.id));
  EXPECT_EQ(ok<payload::TaskState>(run(Command{Command::LoadTaskState{}})).projects.size(), 2u);
  // The app has not heard of the removal yet and sends the task again.
  auto saved = save({a, b}, {project(repo), loose});
  // The removed task is not brought back. The answer holds only b.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].id, b.id);

  ok<payload::Ack>(run(Command{Command::RemoveSession{}}, b.id));
  auto state = ok<payload::TaskState>(run(Command{Command::LoadTaskState{}}));
  EXPECT_TRUE(state.sessions.empty());
  // Once its last task is removed, the projectless project goes, and only the repository's project
  // remains.
  ASSERT_EQ(state.projects.size(), 1u) << "the projectless project went with its last task";
  EXPECT_EQ(state.projects[0].id, kProject);

  // A save naming a projectless project no task uses prunes it.
  save({}, {loose});
  EXPECT_EQ(ok<payload::TaskState>(run(Command{Command::LoadTaskState{}})).projects.size(), 1u);
}

TEST_F(BackendTest, ForkTitlesChecksAndCheckpointWarning) {
  // With the Codex program pointed at /bin/true, the fork can find the agent's program and start
  // the fake driver.
  use_binary_override(ProviderKind::codex, "/bin/true");
  // Every fork in this test succeeds with a new Codex thread.
  script.fork = [](std::uint64_t) -> Result<ProviderResumeCursor> {
    return ProviderResumeCursor{cursor::Codex{"forked-thread"}};
  };
  write("a.txt", "one\n");
  commit_all("base");
  AgentSession source = task(Uuid::new_v4(), "Fix login");
  save({source});

  std::vector<std::string> titles;
  for (int i = 0; i < 2; ++i) {
    // Forking at response 1 of the two-turn task keeps one turn, and the fork takes the cursor
    // returned by the driver.
    auto forked = ok<payload::SessionForked>(run(Command{Command::ForkSessionFromResponse{1}}, source.id));
    titles.push_back(forked.session.display_title());
    EXPECT_EQ(forked.session.turns.size(), 1u);
    EXPECT_EQ(forked.session.provider_cursor, (ProviderResumeCursor{cursor::Codex{"forked-thread"}}));
    // The message is built only when the expectation fails, that is, when a warning is present, so
    // it prints that warning.
    EXPECT_FALSE(forked.checkpoint_warning) << *forked.checkpoint_warning;
  }
  // The second fork counts the first fork's title, so the numbers go 2 then 3.
  EXPECT_EQ(titles, (std::vector<std::string>{"Fix login (2)", "Fix login (3)"}));
  // The temporary driver forked one provider turn away and was stopped each time.
  EXPECT_EQ(log->all(),
            (std::vector<std::string>{"start 1 codex", "fork 1", "stop 1", "start 2 codex", "fork 1", "stop 2"}));

  // Response 3 is beyond the task's two turns.
  EXPECT_EQ(error_of(run(Command{Command::ForkSessionFromResponse{3}}, source.id)),
            "the selected response cannot be forked");
  AgentSession busy = task(Uuid::new_v4(), "Busy");
  busy.status = SessionStatus::working;
  save({busy});
  // A working task is refused before any driver starts.
  EXPECT_EQ(error_of(run(Command{Command::ForkSessionFromResponse{1}}, busy.id)),
            "stop the task before forking a response");
  AgentSession kimi = task(Uuid::new_v4(), "Kimi");
  kimi.provider = ProviderKind::kimi;
  kimi.provider_cursor = ProviderResumeCursor{cursor::Kimi{"k"}};
  save({kimi});
  // Kimi is refused with its provider's own text, and nothing is logged for it.
  EXPECT_EQ(error_of(run(Command{Command::ForkSessionFromResponse{1}}, kimi.id)),
            "Kimi Code cannot branch a conversation at a turn");

  // The fork's refs cannot be written (a file stands where their folder must be): the
  // fork is still made and says so.
  AgentSession elsewhere = task(Uuid::new_v4(), "Elsewhere");
  save({elsewhere});
  // A turn-start ref for turn 1 gives the fork a checkpoint ref to copy.
  ASSERT_TRUE(checkpoint::capture_turn_start(repo, elsewhere.id, 1));
  // Packing moves every existing ref into the packed-refs file. Removing the refs/orvo folder then
  // keeps those refs, while the file written in its place blocks any new loose ref under
  // refs/orvo.
  git({"pack-refs", "--all"});
  fs::remove_all(repo / ".git" / "refs" / "orvo");
  testing::write_file(repo / ".git" / "refs" / "orvo", "not a folder\n");
  auto forked = ok<payload::SessionForked>(run(Command{Command::ForkSessionFromResponse{1}}, elsewhere.id));
  // The fork reports the checkpoint problem as a warning instead of failing, and the forked task
  // is still saved.
  EXPECT_TRUE(forked.checkpoint_warning);
  EXPECT_TRUE(hydrate(forked.session.id)) << "the fork was stored";
}

TEST_F(BackendTest, RewindRestoresTheWorktreeWhenTheProviderRefuses) {
  use_binary_override(ProviderKind::codex, "/bin/true");
  write("a.txt", "before turn 2\n");
  commit_all("base");
  AgentSession t = task(Uuid::new_v4(), "Rewind me");
  save({t});
  // The turn-2 checkpoint holds a.txt as "before turn 2". The two writes after it are the work
  // that a rewind to message 2 would undo.
  ASSERT_TRUE(checkpoint::capture_turn_start(repo, t.id, 2));
  write("a.txt", "after turn 2\n");
  write("new.txt", "made in turn 2\n");

  // The provider refuses, so the rewind must put back the files as they were just before it,
  // remove its safety snapshot ref and keep both turns.
  script.rollback = [](std::uint64_t) -> Result<std::optional<ProviderResumeCursor>> {
    return fail("no rollback today");
  };
  EXPECT_EQ(error_of(run(Command{Command::RewindSessionToMessage{2}}, t.id)),
            "the provider rejected the rewind: no rollback today; the original worktree was restored");
  EXPECT_EQ(read("a.txt"), "after turn 2\n");
  EXPECT_EQ(read("new.txt"), "made in turn 2\n");
  EXPECT_EQ(git_line({"for-each-ref", "--format=%(refname)", "refs/orvo/"}).find("revert-backup"), std::string::npos);
  EXPECT_EQ(hydrate(t.id)->turns.size(), 2u);

  // Now the provider agrees and returns a new cursor. The worktree goes back to the checkpoint,
  // the file made in turn 2 is gone, and the task keeps one turn.
  script.rollback = [](std::uint64_t) -> Result<std::optional<ProviderResumeCursor>> {
    return std::optional<ProviderResumeCursor>{ProviderResumeCursor{cursor::Codex{"rolled"}}};
  };
  auto rewound = ok<payload::SessionRewound>(run(Command{Command::RewindSessionToMessage{2}}, t.id));
  EXPECT_EQ(read("a.txt"), "before turn 2\n");
  EXPECT_FALSE(fs::exists(repo / "new.txt"));
  EXPECT_EQ(rewound.session.turns.size(), 1u);
  EXPECT_EQ(rewound.session.provider_cursor, (ProviderResumeCursor{cursor::Codex{"rolled"}}));
  EXPECT_EQ(hydrate(t.id)->turns.size(), 1u);
  // Each rewind used a temporary driver that rolled back one turn (two turns, rewinding to the
  // second) and was stopped afterwards.
  EXPECT_EQ(log->all(), (std::vector<std::string>{"start 1 codex", "rollback 1", "stop 1", "start 2 codex",
                                                  "rollback 1", "stop 2"}));

  // Message 5 does not exist in a two-turn task, and an unknown task id is refused as unavailable.
  EXPECT_EQ(error_of(run(Command{Command::RewindSessionToMessage{5}}, t.id)), "the selected message is unavailable");
  EXPECT_EQ(error_of(run(Command{Command::RewindSessionToMessage{1}}, Uuid::new_v4())), "the task is unavailable");
}

// Git failing at each step of a rewind's worktree handling: the user's files stay as
// they were, and a safety snapshot that could not be put back is kept and named.
TEST_F(BackendTest, RewindGitFailuresKeepTheUsersWork) {
  use_binary_override(ProviderKind::codex, "/bin/true");
  write("a.txt", "before turn 2\n");
  commit_all("base");
  // The login shell's environment is captured once now and left empty, so that git is
  // looked up on this process's PATH, where the failing wrapper goes first.
  (void)command_env::refresh_from_default_shell_once();
  command_env::detail::set_shell_environment({});

  struct Case {
    const char* name;
    std::string failing;  // git runs whose arguments contain it fail
    std::string message;  // the error's start
    bool snapshot_kept;
  };
  // Each case fails a later step. In "snapshot" the first step fails and nothing is touched. In
  // the second case only the restore from the target commit fails, and the snapshot is put back.
  // In the third case every restore fails, so the snapshot ref is kept and its name ends the
  // error.
  const std::vector<Case> cases = {
      {"snapshot", "revert-backup", "could not create a rewind safety snapshot", false},
      {"restore of the checkpoint", "restore --source TARGET",
       "could not restore the selected checkpoint: fatal: injected failure; the original worktree was restored", false},
      {"restore of the snapshot too", "restore --source",
       "could not restore the selected checkpoint: fatal: injected failure; restoring the safety snapshot also "
       "failed: fatal: injected failure; snapshot: refs/orvo/revert-backup-",
       true},
  };
  // The real git is found before PATH is changed, so the wrapper can exec it by full path.
  auto found = process::run(process::Command("/bin/sh", {"-c", "command -v git"}));
  ASSERT_TRUE(found && found->status.success());
  const std::string real_git(utf8::trim(found->stdout_bytes));
  for (const Case& c : cases) {
    AgentSession t = task(Uuid::new_v4(), c.name);
    save({t});
    ASSERT_TRUE(checkpoint::capture_turn_start(repo, t.id, 2));
    const std::string target = git_line({"rev-parse", checkpoint::turn_start_ref(t.id, 2)});
    write("a.txt", "after turn 2\n");
    write("new.txt", "made in turn 2\n");

    std::string failing = c.failing;
    // 6 is the length of "TARGET". The placeholder becomes the checkpoint's commit hash, so only
    // the restore from that commit matches.
    if (auto at = failing.find("TARGET"); at != std::string::npos) failing.replace(at, 6, target);
    fs::create_directories(root / "failing");
    // The wrapper fails with exit 128 when its joined arguments contain the failing text.
    // Otherwise it hands all the arguments on to the real git unchanged.
    testing::write_file(root / "failing" / "git",
                        "#!/bin/sh\n"
                        "case \"$*\" in *'" +
                            failing +
                            "'*) echo 'fatal: injected failure' >&2; exit 128;; esac\n"
                            "exec '" +
                            real_git + "' \"$@\"\n");
    // owner_all includes owner execute, which the shell needs in order to run the wrapper.
    fs::permissions(root / "failing" / "git", fs::perms::owner_all);
    std::string error;
    {
      // ScopedEnv limits the changed PATH to this block, so only the rewind's git runs meet the
      // wrapper and the checks below use the normal PATH.
      test_support::ScopedEnv env;
      env.set("PATH", (root / "failing").string() + ":" + ::getenv("PATH"));
      error = error_of(run(Command{Command::RewindSessionToMessage{2}}, t.id));
    }

    EXPECT_TRUE(error.starts_with(c.message)) << c.name << ": " << error;
    // When the snapshot is kept, the worktree may be partly restored, so the file checks apply
    // only to the cases whose original files were put back.
    if (!c.snapshot_kept) {
      EXPECT_EQ(read("a.txt"), "after turn 2\n") << c.name;
      EXPECT_EQ(read("new.txt"), "made in turn 2\n") << c.name;
    }
    const std::string backups = git_line({"for-each-ref", "--format=%(refname)", "refs/orvo/"});
    EXPECT_EQ(backups.find("revert-backup") != std::string::npos, c.snapshot_kept) << c.name;
    if (c.snapshot_kept) {
      // What the named snapshot holds is the work from before the rewind.
      const std::string ref = error.substr(error.find("refs/orvo/revert-backup-"));
      EXPECT_EQ(git_line({"show", ref + ":new.txt"}), "made in turn 2") << c.name;
      // Deleting the kept ref stops it from showing up in the revert-backup check of any later
      // case.
      git({"update-ref", "-d", ref});
    }
    EXPECT_EQ(hydrate(t.id)->turns.size(), 2u) << c.name;
    // Every failure comes before the provider step, so no driver was started.
    EXPECT_EQ(starts, 0) << c.name << ": no agent was asked";
    // The next case writes new.txt again, and removing it here keeps each case starting from the
    // same files.
    fs::remove(repo / "new.txt");
  }
}

TEST_F(BackendTest, ForkAndRewindRefuseBeforeTouchingAnything) {
  write("a.txt", "one\n");
  commit_all("base");
  struct Case {
    const char* name;
    std::function<void(AgentSession&)> change;
    bool fork;
    std::uint64_t turn;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"fork without a conversation", [](AgentSession& t) { t.provider_cursor.reset(); }, true, 1,
       "the provider conversation is unavailable"},
      {"fork with another agent's conversation",
       [](AgentSession& t) {
         // A Claude cursor on a Codex task does not match the task's provider.
         t.provider_cursor = ProviderResumeCursor{cursor::Claude{"c", std::nullopt}};
       },
       true, 1, "the provider conversation does not match this task"},
      {"fork of a task whose project is gone", [](AgentSession& t) { t.project_id = Uuid::new_v4(); }, true, 1,
       "the source task project is unavailable"},
      {"rewind of a running task", [](AgentSession& t) { t.status = SessionStatus::waiting; }, false, 2,
       "stop the task before editing a prior message"},
      {"rewind to a turn without its prompt", [](AgentSession& t) { t.messages.erase(t.messages.begin() + 2); }, false,
       2, "the selected user message is unavailable"},
      {"rewind without a conversation", [](AgentSession& t) { t.provider_cursor.reset(); }, false, 2,
       "the provider conversation is unavailable"},
      {"rewind with the agent not installed", [](AgentSession&) {}, false, 2,
       "Codex CLI is not installed on the daemon"},
  };
  for (const Case& c : cases) {
    AgentSession t = task(Uuid::new_v4(), c.name);
    c.change(t);
    save({t});
    const Command command = c.fork ? Command{Command::ForkSessionFromResponse{c.turn}}
                                   : Command{Command::RewindSessionToMessage{c.turn}};
    EXPECT_EQ(error_of(run(command, t.id)), c.message) << c.name;
  }
  // An unknown source id is refused for a fork as well.
  EXPECT_EQ(error_of(run(Command{Command::ForkSessionFromResponse{1}}, Uuid::new_v4())),
            "the source task is unavailable");

  // With the agent found but no checkpoint before the message, nothing is restored.
  use_binary_override(ProviderKind::codex, "/bin/true");
  AgentSession t = task(Uuid::new_v4(), "No checkpoints");
  save({t});
  EXPECT_EQ(error_of(run(Command{Command::RewindSessionToMessage{2}}, t.id)),
            "the checkpoint before this message is unavailable");
  EXPECT_EQ(starts, 0) << "no agent was asked";
  // An empty status shows that the worktree was left unchanged.
  EXPECT_EQ(status(), "");
}

// Each agent refuses a fork or a rewind it cannot carry out with its own text, before
// any agent is asked; a refused rewind puts the worktree back.
TEST_F(BackendTest, EachAgentRefusesWithItsOwnText) {
  write("a.txt", "one\n");
  commit_all("base");
  const ProviderResumeCursor codex_cursor{cursor::Codex{"thread-1"}};
  struct Case {
    ProviderKind provider;
    std::optional<ProviderResumeCursor> cursor;  // none: the task keeps its Codex cursor
    bool fork;
    std::string message;
  };
  // Appended to every refused rewind, because the worktree is put back after the provider step
  // refuses.
  const std::string restored = "; the original worktree was restored";
  const Case cases[] = {
      {ProviderKind::claude, std::nullopt, false,
       "the provider rejected the rewind: Claude's native session is unavailable" + restored},
      {ProviderKind::amp, std::nullopt, false,
       "the provider rejected the rewind: Amp's native thread is unavailable" + restored},
      {ProviderKind::open_code, std::nullopt, false,
       "the provider rejected the rewind: OpenCode's native session is unavailable" + restored},
      {ProviderKind::grok, std::nullopt, false,
       "the provider rejected the rewind: Grok Build's native session is unavailable" + restored},
      {ProviderKind::fx, ProviderResumeCursor{cursor::Fx{"f"}}, false,
       "the provider rejected the rewind: Fx cannot rewind a conversation to a turn" + restored},
      {ProviderKind::kimi, ProviderResumeCursor{cursor::Kimi{"k"}}, false,
       "the provider rejected the rewind: Kimi Code cannot rewind a conversation to a turn" + restored},
      {ProviderKind::fx, ProviderResumeCursor{cursor::Fx{"f"}}, true, "Fx cannot branch a conversation at a turn"},
      {ProviderKind::pi, ProviderResumeCursor{cursor::Pi{"p", std::nullopt}}, true,
       "Pi's native session file is unavailable"},
      {ProviderKind::oh_my_pi, ProviderResumeCursor{cursor::OhMyPi{"o", std::nullopt}}, true,
       "Oh My Pi's native session file is unavailable"},
  };
  for (const Case& c : cases) {
    const std::string name(provider_kind::wire_name(c.provider));
    // The override makes each provider's program found, so any refusal comes from that provider's
    // own rule rather than from the program lookup.
    use_binary_override(c.provider, "/bin/true");
    AgentSession t = task(Uuid::new_v4(), name);
    t.provider = c.provider;
    // Claude, Amp, OpenCode and Grok keep the Codex cursor, which is not their own, so each
    // reports its native session or thread as unavailable.
    t.provider_cursor = c.cursor.value_or(codex_cursor);
    save({t});
    // The turn-2 checkpoint lets a rewind get past its checkpoint check and reach the provider
    // step.
    ASSERT_TRUE(checkpoint::capture_turn_start(repo, t.id, 2));
    write("a.txt", "changed\n");
    const Command command = c.fork ? Command{Command::ForkSessionFromResponse{1}}
                                   : Command{Command::RewindSessionToMessage{2}};
    EXPECT_EQ(error_of(run(command, t.id)), c.message) << name;
    // The file edited after the checkpoint is unchanged after each refusal, whether fork or
    // rewind.
    EXPECT_EQ(read("a.txt"), "changed\n") << name;
    EXPECT_EQ(hydrate(t.id)->turns.size(), 2u) << name;
  }
  EXPECT_EQ(starts, 0) << "no agent was asked";
}

TEST_F(BackendTest, ConcurrentCapturesOfOneTurnCaptureOnce) {
  write("a.txt", "one\n");
  commit_all("base");
  AgentSession t = task(Uuid::new_v4(), "Capture", 1);
  save({t});
  // The turn-start checkpoint plus the change to a.txt give turn 1 something to capture.
  ASSERT_TRUE(checkpoint::capture_turn_start(repo, t.id, 1));
  write("a.txt", "two\n");

  auto capture = [&] {
    return ok<payload::Workspace>(
        run(Command{Command::Workspace{WorkspaceOperation{WorkspaceOperation::CaptureTurn{repo, t.id, 1}}}}));
  };
  // Two captures of the same turn run at once. Both must return the same checkpoint, and only one
  // turn ref is written.
  auto first = std::async(std::launch::async, capture);
  auto second = std::async(std::launch::async, capture);
  const WorkspaceResult a = first.get().result, b = second.get().result;
  EXPECT_EQ(a, b);
  const auto* checkpoint = std::get_if<WorkspaceResult::Checkpoint>(&a.value);
  ASSERT_NE(checkpoint, nullptr);
  EXPECT_EQ(checkpoint->checkpoint.git_ref, checkpoint::turn_ref(t.id, 1));
  // The captured checkpoint is also stored on the task's first turn.
  EXPECT_EQ(hydrate(t.id)->turns[0].checkpoint, checkpoint->checkpoint);

  // Later changes do not make a captured turn capture again.
  const std::string commit = rev(checkpoint->checkpoint.git_ref);
  write("b.txt", "later\n");
  // A capture after the later change returns the first result, and the ref still points at the
  // same commit.
  EXPECT_EQ(capture().result, a);
  EXPECT_EQ(rev(checkpoint->checkpoint.git_ref), commit);
}

TEST(NumberedTitles, ParseAndNextTitle) {
  using P = std::optional<std::pair<std::string, std::uint64_t>>;
  // A trailing "(n)" with n of 2 or more splits off, with an optional plus sign. Only the last
  // group counts, so "Notes (draft)" stays the base.
  EXPECT_EQ(parse_numbered_title("Fix login (2)"), (P{{"Fix login", 2}}));
  EXPECT_EQ(parse_numbered_title("Fix login (+3)"), (P{{"Fix login", 3}}));
  EXPECT_EQ(parse_numbered_title("Notes (draft) (4)"), (P{{"Notes (draft)", 4}}));
  // Refused: a number of 1, negative numbers, an empty base, a base of only a space, an unclosed
  // or empty group, and a number too large for 64 bits.
  for (std::string_view none : {"Fix login (1)", "Fix login (-2)", "(2)", " (2)", "Fix login (2", "Fix login ()",
                                "Fix login (99999999999999999999)"}) {
    EXPECT_EQ(parse_numbered_title(none), P{}) << none;
  }
  // The next free number after the highest one used on the same base. With only "Fix login" taken,
  // the result is "(2)".
  EXPECT_EQ(fork_title("Fix login", {"Fix login"}), "Fix login (2)");
  EXPECT_EQ(fork_title("Fix login", {"Fix login", "Fix login (2)"}), "Fix login (3)");
  // The source's own "(3)" is parsed down to the base "Fix login", which exists, and 3 is the
  // highest number taken, so the result is 4.
  EXPECT_EQ(fork_title("Fix login (3)", {"Fix login", "Fix login (3)"}), "Fix login (4)");
  EXPECT_EQ(fork_title("Chapter (2)", {"Chapter (2)"}), "Chapter (2) (2)") << "no task is titled with the base";
}

// Cursor and Grok Build tasks fork from a response and rewind through their own roads:
// Cursor's kept messages become the branch context, Grok Build's session is copied by
// its agent and cut back to the kept turns.
TEST_F(BackendTest, CursorAndGrokTasksForkAndRewindAtATurn) {
  write("a.txt", "one\n");
  commit_all("base");

  AgentSession cursor_task = task(Uuid::new_v4(), "Cursor");
  cursor_task.provider = ProviderKind::cursor;
  cursor_task.provider_cursor = ProviderResumeCursor{cursor::Cursor{"c-1", std::nullopt}};
  // The user and assistant messages of turn 1 as JSON. A Cursor branch carries them as context in
  // place of a session id.
  const std::string first_turn = R"([{"role":"user","content":"prompt 1"},{"role":"assistant","content":"reply 1"}])";
  save({cursor_task});
  auto forked = ok<payload::SessionForked>(run(Command{Command::ForkSessionFromResponse{1}}, cursor_task.id));
  // The forked Cursor cursor has an empty id and the kept turn's messages as its context.
  EXPECT_EQ(forked.session.provider_cursor, (ProviderResumeCursor{cursor::Cursor{"", first_turn}}));
  // The rewind needs a turn-2 checkpoint and the Cursor program found. Its new cursor is built
  // from turn 1's messages in the same way.
  ASSERT_TRUE(checkpoint::capture_turn_start(repo, cursor_task.id, 2));
  use_binary_override(ProviderKind::cursor, "/bin/true");
  auto rewound = ok<payload::SessionRewound>(run(Command{Command::RewindSessionToMessage{2}}, cursor_task.id));
  EXPECT_EQ(rewound.session.provider_cursor, (ProviderResumeCursor{cursor::Cursor{"", first_turn}}));
  EXPECT_EQ(rewound.session.turns.size(), 1u);

  // The source Grok session folder sits under GROK_HOME/sessions/g, named by this id, with two
  // prompts in its chat history.
  const std::string source = "0b9d6c1e-3f6a-4d2b-9c8e-1a2b3c4d5e6f";
  const fs::path grok_home = root / "grok";
  const fs::path session = grok_home / "sessions" / "g" / source;
  testing::write_file(session / "chat_history.jsonl",
                      "{\"type\":\"user\",\"prompt_index\":0}\n{\"type\":\"user\",\"prompt_index\":1}\n");
  testing::write_file(session / "updates.jsonl",
                      "{\"params\":{\"update\":{\"sessionUpdate\":\"user_message_chunk\"}}}\n"
                      "{\"params\":{\"update\":{\"sessionUpdate\":\"user_message_chunk\"}}}\n");
  testing::write_file(session / "summary.json", "{}");
  test_support::ScopedEnv env;
  env.set("GROK_HOME", grok_home.string());
  // Grok's program is a fake ACP agent script from the test sources, which copies the session for
  // the fork and the rewind.
  use_binary_override(ProviderKind::grok, (fs::path(ORVO_TEST_SOURCE_DIR) / "fakes" / "fake_acp_agent.py").string());
  AgentSession grok_task = task(Uuid::new_v4(), "Grok");
  grok_task.provider = ProviderKind::grok;
  grok_task.provider_cursor = ProviderResumeCursor{cursor::Grok{source}};
  save({grok_task});
  // Round 0 forks at response 1 and round 1 rewinds to message 2. Each must give a new session id
  // whose copied history keeps only prompt 0.
  for (int round = 0; round < 2; ++round) {
    std::optional<ProviderResumeCursor> copy;
    if (round == 0) {
      copy = ok<payload::SessionForked>(run(Command{Command::ForkSessionFromResponse{1}}, grok_task.id))
                 .session.provider_cursor;
    } else {
      ASSERT_TRUE(checkpoint::capture_turn_start(repo, grok_task.id, 2));
      copy = ok<payload::SessionRewound>(run(Command{Command::RewindSessionToMessage{2}}, grok_task.id))
                 .session.provider_cursor;
    }
    const auto* grok = copy ? std::get_if<cursor::Grok>(&copy->value) : nullptr;
    ASSERT_TRUE(grok) << round;
    EXPECT_NE(grok->session_id, source);
    // The copy is written next to the source under the same sessions/g folder.
    EXPECT_EQ(testing::read_file(session.parent_path() / grok->session_id / "chat_history.jsonl"),
              "{\"type\":\"user\",\"prompt_index\":0}\n");
  }
  // Neither Cursor nor Grok went through the driver starter; the Grok agent ran only as the
  // program set by the override.
  EXPECT_EQ(starts, 0) << "no driver was started";
}

}  // namespace
}  // namespace orvo::backend
