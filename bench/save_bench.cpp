// saveTaskState against loadTaskState on a real task store: 1,000, 10,000 and 50,000
// stored tasks, the app sending every task back as its list entry with one of them
// changed. Saves and loads alternate in one run; the figures are medians. Also the
// resident memory after 16 loads and 5 saves against the memory after the first load.
// Two ways, both in each run:
//   - the shipped orvo-daemon over its WebSocket: from the request's first byte sent
//     to the whole answer received (not decoded), memory of the daemon process. One
//     daemon per count, all running, taking turns request by request; the growth from
//     10,000 to 50,000 tasks is also given as the median of the ratios of saves taken
//     side by side;
//   - the backend in this process: the request text read as a client message, the
//     backend's answer, and the answer written as a frame; memory of this process.
//
//   orvo_save_bench [task counts...]      (default: 1000 10000 50000)
//   ORVO_BENCH_BASE_DAEMON=path also measures that daemon, in the same turns, at each count.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/process.h"
#include "bench_daemon.h"
#include "core/backend/backend.h"
#include "core/server/event_hub.h"
#include "net/websocket.h"
#include "protocol/client_message.h"
#include "protocol/server_message.h"
#include "stats.h"

namespace {

namespace fs = std::filesystem;
using namespace orvo;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "save bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().chain_text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

long rss_kb(const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// A task store of `count` tasks, each with four messages, written once per count.
void fill_store(const fs::path& db, int count, const Uuid& project) {
  persistence::StateStore store(db);
  persistence::PersistedState state;
  state.projects.push_back(Project{project, "web", "/tmp/orvo-save-bench-project", 1});
  for (int i = 0; i < count; ++i) {
    AgentSession s;
    s.id = Uuid::new_v4();
    s.project_id = project;
    s.title = "Task " + std::to_string(i);
    s.model = "model-a";
    s.created_at = 1'700'000'000'000ULL + static_cast<std::uint64_t>(i);
    s.updated_at = s.created_at;
    s.last_reply_at = s.created_at;
    for (int m = 0; m < 4; ++m) {
      Message msg;
      msg.id = Uuid::new_v4();
      msg.role = m % 2 == 0 ? MessageRole::user : MessageRole::assistant;
      msg.content = "message " + std::to_string(m) + " of task " + std::to_string(i) + ": " + std::string(80, 'x');
      msg.created_at = s.created_at + static_cast<std::uint64_t>(m);
      s.messages.push_back(std::move(msg));
    }
    state.push_session(std::move(s));
  }
  must(store.save(state), "filling the store");
}

std::string request_text(const Uuid& request_id, const std::string& command) {
  return R"({"type":"request","requestId":")" + request_id.to_string() +
         R"(","sessionId":"00000000-0000-0000-0000-000000000000","runtimeId":")" + Uuid::new_v4().to_string() +
         R"(","command":)" + command + "}";
}

std::string save_command(const std::vector<Project>& projects, const std::vector<AgentSession>& sessions) {
  std::string out = R"({"type":"saveTaskState","projects":)";
  out += must(json::serialize(projects), "writing the projects");
  out += R"(,"liveSessionIds":[],"sessions":[)";
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (i > 0) out.push_back(',');
    must(sessions[i].serialize(out), "writing a task");
  }
  out += "]}";
  return out;
}

// One request the way the daemon serves it: read, handled, answered. Returns seconds.
double serve(backend::OrvoBackend& backend, const std::shared_ptr<server::RuntimeEventHub>& hub,
             const std::string& text) {
  const auto start = Clock::now();
  auto message = ClientMessage::parse(text);
  if (!message) die("request: " + message.error().to_string());
  auto request = std::get<Request>(std::move(message->value));
  const Uuid id = request.request_id;
  auto handled = backend.handle(std::move(request), server::RequestContext{hub, Uuid(), Uuid()});
  if (!handled) die("handle: " + handled.error().chain_text());
  server::Response response{id, std::move(*handled)};
  auto frame = must(server::encode_server_message(server::ServerMessage{std::move(response)}), "reply");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using orvo::bench::median;

// Load and save pairs after the memory reading, timed with the others.
constexpr int kMoreRounds = 12;

struct Figures {
  int tasks = 0;
  double load_ms = 0;
  double first_save_ms = 0;
  double save_ms = 0;
  double read_ms = 0;
  long rss_first_load = 0;
  long rss_after = 0;
  long rss_quiet = 0;  // two seconds after the last request
};

Figures run(const fs::path& root, int count) {
  const fs::path home = root / ("home-" + std::to_string(count));
  const fs::path data = home / "Library/Application Support/Orvo";
  fs::create_directories(data);
  ::setenv("HOME", home.c_str(), 1);
  const Uuid project = Uuid::new_v4();
  fill_store(data / "app.db", count, project);

  auto settings = must(DaemonSettingsStore::load(data / "daemon-settings.json", std::nullopt), "settings");
  auto backend = must(
      backend::OrvoBackend::create(std::move(settings), std::make_unique<persistence::StateStore>(data / "app.db")),
      "backend");
  auto hub = std::make_shared<server::RuntimeEventHub>(Uuid::new_v4());

  Figures f;
  f.tasks = count;
  const std::string load_text = request_text(Uuid::new_v4(), R"({"type":"loadTaskState"})");

  // The app's copy: the list entries of the first load.
  std::vector<Project> projects;
  std::vector<AgentSession> sessions;
  {
    auto message = ClientMessage::parse(load_text);
    auto request = std::get<Request>(std::move(message->value));
    auto handled = must(backend->handle(std::move(request), server::RequestContext{hub, Uuid(), Uuid()}), "load");
    auto& state = std::get<payload::TaskState>(handled.value);
    projects = state.projects;
    sessions = std::move(state.sessions);
  }
  f.rss_first_load = rss_kb();

  // Each save changes the title of one task in the middle, and its update time.
  auto next_save = [&, round = 0]() mutable {
    AgentSession& changed = sessions[sessions.size() / 2];
    changed.title = "Renamed " + std::to_string(++round);
    changed.updated_at += 1;
    return request_text(Uuid::new_v4(), save_command(projects, sessions));
  };

  f.first_save_ms = serve(*backend, hub, next_save()) * 1e3;
  constexpr int kLoads = 15;  // with the one above: 16
  constexpr int kSaves = 4;   // with the first: 5
  std::vector<double> loads, saves, reads;
  for (int i = 0; i < kLoads; ++i) {
    loads.push_back(serve(*backend, hub, load_text));
    if (i % 3 == 2 && static_cast<int>(saves.size()) < kSaves) {
      const std::string text = next_save();
      const auto start = Clock::now();
      auto parsed = ClientMessage::parse(text);
      reads.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      if (!parsed) die("request");
      saves.push_back(serve(*backend, hub, text));
    }
  }
  f.rss_after = rss_kb();
  for (int i = 0; i < kMoreRounds; ++i) {
    loads.push_back(serve(*backend, hub, load_text));
    const std::string text = next_save();
    const auto start = Clock::now();
    if (!ClientMessage::parse(text)) die("request");
    reads.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    saves.push_back(serve(*backend, hub, text));
  }
  f.load_ms = median(loads) * 1e3;
  f.save_ms = median(saves) * 1e3;
  f.read_ms = median(reads) * 1e3;
  backend->shutdown();
  return f;
}

const std::string kShippedDaemon = std::string(ORVO_BENCH_BINARY_DIR) + "/src/orvo-daemon";

// Another build's daemon to measure beside this one in the same run, if given.
std::string base_daemon() {
  const char* given = std::getenv("ORVO_BENCH_BASE_DAEMON");
  return given != nullptr ? std::string(given) : std::string();
}

// The shipped daemon on the home's task store, with one connected client.
struct DaemonRun {
  bench::BenchDaemon daemon;
  std::optional<net::websocket::Client> client;

  DaemonRun(const fs::path& home, const std::string& binary) : daemon(binary, "bench", home) {
    const std::uint16_t port = daemon.port;
    net::websocket::Client::Options options;
    options.timeout = std::chrono::seconds(120);
    options.limits = net::websocket::Limits{1u << 30, 1u << 30};
    client = must(net::websocket::Client::connect("127.0.0.1", static_cast<std::uint16_t>(port), options),
                  "connecting");
    must(client->send_text(R"({"type":"hello","protocolVersion":3,"token":"bench","clientId":")" +
                           Uuid::new_v4().to_string() + R"(","resumeFrom":[]})"),
         "hello");
    must(client->receive(), "hello answer");
  }

  // Sends the request (in frames the daemon accepts) and waits for its answer; seconds.
  double round_trip(const std::string& text) {
    constexpr std::size_t kFragment = 8u << 20;
    const auto start = Clock::now();
    net::websocket::Session& session = client->session();
    for (std::size_t at = 0; at < text.size() || at == 0; at += kFragment) {
      const std::string_view part = std::string_view(text).substr(at, kFragment);
      const bool fin = at + kFragment >= text.size();
      must(session.send(at == 0 ? net::websocket::Opcode::text : net::websocket::Opcode::continuation, part, fin),
           "send");
      if (fin) break;
    }
    for (;;) {
      auto message = must(client->receive(), "answer");
      const std::string_view head = std::string_view(message.data).substr(0, 40);
      if (head.find("\"response\"") != std::string_view::npos) {
        if (message.data.find("\"status\":\"ok\"") == std::string::npos)
          die("request failed: " + message.data.substr(0, 300));
        break;
      }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

// One daemon on a store of `count` tasks, driven a step at a time so that daemons of
// different sizes (and builds) take turns: each sample of one is then taken under the
// same machine conditions as the matching sample of the other, and their ratio does not
// carry the machine's drift between two runs taken apart.
class DaemonTasks {
 public:
  DaemonTasks(const fs::path& root, int count, const std::string& binary, const std::string& name)
      : home_(root / ("daemon-home-" + name + "-" + std::to_string(count))) {
    fs::remove_all(home_);
    const fs::path data = home_ / "Library/Application Support/Orvo";
    fs::create_directories(data);
    fill_store(data / "app.db", count, Uuid::new_v4());
    run_.emplace(home_, binary);
    pid_ = std::to_string(run_->daemon.child.pid());
    figures_.tasks = count;
    // The app's copy: what the first load lists, read here outside any timing.
    net::websocket::Session& session = run_->client->session();
    must(session.send_text(load_text()), "send");
    auto message = must(run_->client->receive(), "answer");
    auto value = json::parse(message.data);
    if (!value) die("reading the list: " + value.error().to_string());
    const json::Value* payload = json::pointer(*value, "/outcome/payload");
    if (payload == nullptr) die("no payload in " + message.data.substr(0, 300));
    auto state = json::deserialize<payload::TaskState>(*payload);
    if (!state) die("task list: " + state.error().to_string());
    projects_ = state->projects;
    sessions_ = std::move(state->sessions);
    if (static_cast<int>(sessions_.size()) != count) die("the daemon listed another number of tasks");
    figures_.rss_first_load = rss_kb(pid_);
  }

  void first_save() { figures_.first_save_ms = run_->round_trip(next_save()) * 1e3; }
  void load() { loads_.push_back(run_->round_trip(load_text())); }
  void save() { saves_.push_back(run_->round_trip(next_save())); }
  void read_memory() { figures_.rss_after = rss_kb(pid_); }
  void read_quiet_memory() { figures_.rss_quiet = rss_kb(pid_); }
  const std::vector<double>& saves() const { return saves_; }

  Figures figures() const {
    Figures f = figures_;
    f.load_ms = median(loads_) * 1e3;
    f.save_ms = median(saves_) * 1e3;
    return f;
  }

 private:
  static std::string load_text() { return request_text(Uuid::new_v4(), R"({"type":"loadTaskState"})"); }
  std::string next_save() {
    AgentSession& changed = sessions_[sessions_.size() / 2];
    changed.title = "Renamed " + std::to_string(++round_);
    changed.updated_at += 1;
    return request_text(Uuid::new_v4(), save_command(projects_, sessions_));
  }

  fs::path home_;
  std::optional<DaemonRun> run_;
  std::string pid_;
  Figures figures_;
  std::vector<Project> projects_;
  std::vector<AgentSession> sessions_;
  int round_ = 0;
  std::vector<double> loads_, saves_;
};

// Every daemon through the same sequence, taking turns: the first save, 15 more loads and
// 4 more saves before the memory reading, then load and save pairs for the timings alone
// (a median of four saves swings more than the growth it is meant to show).
void drive(std::vector<std::unique_ptr<DaemonTasks>>& all) {
  for (auto& d : all) d->first_save();
  int saves = 0;
  for (int i = 0; i < 15; ++i) {
    for (auto& d : all) d->load();
    if (i % 3 == 2 && saves < 4) {
      for (auto& d : all) d->save();
      ++saves;
    }
  }
  for (auto& d : all) d->read_memory();
  for (int i = 0; i < kMoreRounds; ++i) {
    for (auto& d : all) d->load();
    for (auto& d : all) d->save();
  }
  // What stays once the daemons are left alone: memory freed in a run of requests is
  // kept for the next one, and handed back when they stop.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (auto& d : all) d->read_quiet_memory();
}

// The save at 50,000 tasks over the save at 10,000, sample by sample.
void print_paired_growth(const char* way, const DaemonTasks* small, const DaemonTasks* large) {
  if (small == nullptr || large == nullptr) return;
  std::vector<double> ratios;
  for (std::size_t i = 0; i < small->saves().size() && i < large->saves().size(); ++i) {
    ratios.push_back(large->saves()[i] / small->saves()[i]);
  }
  std::printf("%s save at 50,000 / save at 10,000, taken in turns: median of %zu pairs %.2f\n", way, ratios.size(),
              median(ratios));
}

void print(const char* way, const Figures& f) {
  std::printf("%s %6d tasks: load %8.2f ms | save %8.2f ms (first after start %8.2f ms", way, f.tasks, f.load_ms,
              f.save_ms, f.first_save_ms);
  if (f.read_ms > 0) std::printf(", request read %7.2f ms", f.read_ms);
  std::printf(") | save/load %5.2f | RSS first load %ld kB, after 16 loads + 5 saves %ld kB (x%.2f)\n",
              f.save_ms / f.load_ms, f.rss_first_load, f.rss_after,
              static_cast<double>(f.rss_after) / static_cast<double>(f.rss_first_load));
  if (f.rss_quiet > 0) std::printf("%s %6d tasks: RSS 2 s after the last request %ld kB\n", way, f.tasks, f.rss_quiet);
  std::fflush(stdout);
}

void print_growth(const char* way, const std::vector<Figures>& all) {
  for (const Figures& a : all) {
    for (const Figures& b : all) {
      if (a.tasks == 10000 && b.tasks == 50000) {
        std::printf("%s save at 50,000 / save at 10,000: %.2f (first save: %.2f)\n", way, b.save_ms / a.save_ms,
                    b.first_save_ms / a.first_save_ms);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1000, 10000, 50000};

  std::string tmpl = (fs::temp_directory_path() / "orvo-save-bench-XXXXXX").native();
  if (::mkdtemp(tmpl.data()) == nullptr) die("no temp folder");
  const fs::path root(tmpl);

  // The backend in this process first, while its memory holds nothing else; then the
  // daemons, all at once, taking turns.
  std::vector<Figures> backend_figures;
  for (int count : counts) {
    backend_figures.push_back(run(root, count));
    print("backend", backend_figures.back());
  }
  print_growth("backend", backend_figures);
  const std::string base = base_daemon();
  std::vector<std::unique_ptr<DaemonTasks>> all;
  for (int count : counts) {
    if (!base.empty()) all.push_back(std::make_unique<DaemonTasks>(root, count, base, "base"));
    all.push_back(std::make_unique<DaemonTasks>(root, count, kShippedDaemon, "shipped"));
  }
  drive(all);
  std::vector<Figures> daemon_figures, base_figures;
  const DaemonTasks* small[2] = {nullptr, nullptr};
  const DaemonTasks* large[2] = {nullptr, nullptr};
  for (std::size_t i = 0; i < all.size(); ++i) {
    const bool is_base = !base.empty() && i % 2 == 0;
    const Figures f = all[i]->figures();
    print(is_base ? "base   " : "daemon ", f);
    (is_base ? base_figures : daemon_figures).push_back(f);
    if (f.tasks == 10000) small[is_base ? 1 : 0] = all[i].get();
    if (f.tasks == 50000) large[is_base ? 1 : 0] = all[i].get();
  }
  if (!base.empty()) {
    print_growth("base   ", base_figures);
    print_paired_growth("base   ", small[1], large[1]);
  }
  print_growth("daemon ", daemon_figures);
  print_paired_growth("daemon ", small[0], large[0]);
  all.clear();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
