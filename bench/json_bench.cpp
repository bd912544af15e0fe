// JSON speed against nlohmann-json in the same run. Prints each case with both
// throughputs and the ratio; with --check it exits non-zero when a ratio is below the
// goal (1.5). Google Benchmark runs the same cases with --benchmark_* flags.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "protocol/client_message.h"
#include "protocol/model/session.h"

namespace {

// A fixed UUID text that becomes the task's id and project id and fills every id field of the
// protocol messages. It is parsed and dereferenced without a check, so it must stay a well-formed
// UUID.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// A stored task of about 1 MB, built as a task record and written by its own writer, so
// that it is a record the typed reader accepts: messages, turns with checkpoints,
// activity rows with arguments, output, file changes with diffs and reasoning.
orvo::AgentSession large_task_record() {
  using namespace orvo;
  const Uuid id = *Uuid::parse(kId);
  AgentSession s;
  s.id = id;
  s.title = "Refactor the parser";
  s.project_id = id;
  s.model = "model-x";
  s.runtime_mode = RuntimeMode::auto_accept_edits;
  s.created_at = 1733900000000ULL;
  s.updated_at = 1733990000000ULL;
  s.provider_cursor = ProviderResumeCursor{cursor::Claude{"abc", std::nullopt}};
  // 300 turns numbered 1 to 300. Each one starts a millisecond after the one before, finishes 5000
  // ms later, and carries a checkpoint whose ref name holds its number, as in
  // "refs/orvo/session-x-turn-1" for the first.
  for (int i = 0; i < 300; ++i) {
    AgentTurn t;
    t.id = Uuid::new_v4();
    t.turn_count = static_cast<std::uint64_t>(i + 1);
    t.status = TurnStatus::completed;
    t.provider_turn_started = true;
    t.started_at = 1733900000000ULL + static_cast<std::uint64_t>(i);
    t.completed_at = t.started_at + 5000;
    t.checkpoint = Checkpoint{t.turn_count,
                              "refs/orvo/session-x-turn-" + std::to_string(i + 1),
                              CheckpointStatus::ready,
                              {CheckpointFile{"src/a.cpp", 1, 2}},
                              1,
                              2,
                              1733900000};
    s.turns.push_back(std::move(t));
  }
  for (int i = 0; i < 700; ++i) {
    Message m;
    m.id = Uuid::new_v4();
    // Integer scaling spreads the 700 messages over the 300 turns in order, so every index stays
    // in range. Message 0 goes to turn 0, and message 699 gives 699*300/700 = 299, the last turn.
    m.turn_id = s.turns[static_cast<std::size_t>(i * 300 / 700)].id;
    // Even indices are user messages and odd ones are assistant messages, so the roles alternate.
    m.role = i % 2 ? MessageRole::assistant : MessageRole::user;
    // Quotes, a non-ASCII letter and mark, a newline and a tab make both writers and readers do
    // escaping and UTF-8 work on every message.
    m.content =
        "Line one of the answer with some \"quoted\" text, a path /src/main.cpp:42 and unicode \u00e9 \u2713.\n"
        "Second line\twith a tab.";
    m.created_at = 1733900000000ULL + static_cast<std::uint64_t>(i);
    s.messages.push_back(std::move(m));
  }
  for (int i = 0; i < 1100; ++i) {
    TranscriptBlock block;
    // Cycles through 0..699, so each block names an existing message index. Block 700 wraps back
    // to 0.
    block.after_message = static_cast<std::uint64_t>(i % 700);
    // The same scaling as for messages: block 1099 gives 1099*300/1100 = 299, the last turn.
    block.turn_id = s.turns[static_cast<std::size_t>(i * 300 / 1100)].id;
    ActivityItem item;
    item.id = Uuid::new_v4();
    item.source_id = "toolu_01";
    item.kind = ActivityKind::file_change;
    item.title = "Edit file";
    item.arguments = R"({"file_path":"/a/b.cpp","old_string":"x","new_string":"y"})";
    item.output = "ok";
    item.complete = true;
    item.file_changes.push_back(ActivityFileChange{"/a/b.cpp", 3, 1, FileChangeStatus::modified,
                                                   "@@ -1,3 +1,5 @@\n-old line\n+new line\n+another\n context"});
    item.display_target = "b.cpp";
    item.reasoning = ReasoningBlock{"thinking", 1500000000000ULL, 1500000000250ULL};
    block.activities.push_back(std::move(item));
    s.transcript_blocks.push_back(std::move(block));
  }
  return s;
}

// Serializes the record and reads it back with the typed reader. Either failure aborts, so every
// case times text that both paths accept.
std::string large_task() {
  std::string out;
  if (!large_task_record().serialize(out)) std::abort();
  // The figures below mean nothing unless the typed reader takes the text back.
  if (!orvo::AgentSession::deserialize_json(out)) std::abort();
  return out;
}

// Holds a hello, a request, two events and a response. The "parse client hello and request" case
// depends on this order through indices 0 and 1.
std::vector<std::string> protocol_messages() {
  std::string id = kId;
  return {
      R"({"type":"hello","protocolVersion":3,"token":"secret-token-value","clientId":")" + id +
          R"(","resumeFrom":[{"sessionId":")" + id + R"(","runtimeId":")" + id + R"(","epoch":")" + id +
          R"(","sequence":42}]})",
      R"({"type":"request","requestId":")" + id + R"(","sessionId":")" + id + R"(","runtimeId":")" + id +
          R"(","command":{"type":"prompt","prompt":"Please fix the failing test in src/parser.cpp and explain why it failed.","attachments":[]}})",
      R"({"type":"event","sessionId":")" + id + R"(","runtimeId":")" + id + R"(","epoch":")" + id +
          R"(","sequence":1234,"event":{"kind":"textDelta","payload":{"messageId":")" + id +
          R"(","delta":"Here is the change I made to the parser: "}}})",
      R"({"type":"event","sessionId":")" + id + R"(","runtimeId":")" + id + R"(","epoch":")" + id +
          R"(","sequence":1235,"event":{"kind":"usageUpdated","payload":{"tokens":123456,"window":200000,"costUsd":0.0123}}})",
      R"({"type":"response","requestId":")" + id + R"(","outcome":{"status":"ok","payload":{"type":"ack"}}})",
  };
}

// Runs `f` `reps` times in each of 5 rounds and keeps the fastest per-call time in seconds, which
// damps scheduler noise. For example, a round of 20 calls taking 0.1 s gives 0.005 s.
double seconds_per_run(const std::function<void()>& f, int reps) {
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count() / reps);
  }
  return best;
}

// `ours` and `theirs` do the same work with the two libraries. `reps` is the number of calls per
// timing round.
struct Case {
  const char* name;
  std::function<void()> ours;
  std::function<void()> theirs;
  int reps;
};

// Function-local statics are built once, on the first call. The captureless lambdas below can read
// them directly, and the setup parsing stays outside the timed work.
std::vector<Case> cases() {
  static const std::string task = large_task();
  static const std::vector<std::string> messages = protocol_messages();
  static const orvo::json::Value task_value = *orvo::json::parse(task);
  static const orvo::AgentSession task_record = *orvo::AgentSession::deserialize_json(task);
  static const nlohmann::ordered_json task_nl = nlohmann::ordered_json::parse(task);
  static std::vector<orvo::json::Value> message_values = [] {
    std::vector<orvo::json::Value> out;
    for (const auto& m : messages) out.push_back(*orvo::json::parse(m));
    return out;
  }();
  static std::vector<nlohmann::ordered_json> message_nl = [] {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& m : messages) out.push_back(nlohmann::ordered_json::parse(m));
    return out;
  }();
  // The repetitions shrink as the input grows: 20 or 40 for the roughly 1 MB task, 20000 for the
  // five short messages.
  return {
      {"read large task", [] { benchmark::DoNotOptimize(orvo::json::parse(task)); },
       [] { benchmark::DoNotOptimize(nlohmann::ordered_json::parse(task)); }, 20},
      {"write large task", [] { benchmark::DoNotOptimize(orvo::json::to_string(task_value)); },
       [] { benchmark::DoNotOptimize(task_nl.dump()); }, 40},
      // The task record through its typed reader and writer, as the store and the app
      // protocol use it; the yardstick reads and writes the same text as a value tree.
      {"read large task record (typed)", [] { benchmark::DoNotOptimize(orvo::AgentSession::deserialize_json(task)); },
       [] { benchmark::DoNotOptimize(nlohmann::ordered_json::parse(task)); }, 20},
      {"write large task record (typed)",
       [] {
         // A fresh string on every call keeps each write starting from empty. Passing `out` to
         // DoNotOptimize keeps the written text from being optimized away.
         std::string out;
         benchmark::DoNotOptimize(task_record.serialize(out));
         benchmark::DoNotOptimize(out);
       },
       [] { benchmark::DoNotOptimize(task_nl.dump()); }, 40},
      {"read protocol messages",
       [] {
         for (const auto& m : messages) benchmark::DoNotOptimize(orvo::json::parse(m));
       },
       [] {
         for (const auto& m : messages) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(m));
       },
       20000},
      {"parse client hello and request",
       [] {
         // Only the hello goes through the typed ClientMessage reader. The request is read as a
         // plain value, while the yardstick reads both as value trees.
         benchmark::DoNotOptimize(orvo::ClientMessage::parse(messages[0]));
         benchmark::DoNotOptimize(orvo::json::parse(messages[1]));
       },
       [] {
         benchmark::DoNotOptimize(nlohmann::ordered_json::parse(messages[0]));
         benchmark::DoNotOptimize(nlohmann::ordered_json::parse(messages[1]));
       },
       20000},
      {"write protocol messages",
       [] {
         for (const auto& v : message_values) benchmark::DoNotOptimize(orvo::json::to_string(v));
       },
       [] {
         for (const auto& v : message_nl) benchmark::DoNotOptimize(v.dump());
       },
       20000},
  };
}

}  // namespace

int main(int argc, char** argv) {
  bool check = false;
  bool google = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check") == 0) check = true;
    // Any argument starting with --benchmark switches to Google Benchmark mode, where --check has
    // no effect.
    if (std::strncmp(argv[i], "--benchmark", 11) == 0) google = true;
  }
  if (google) {
    for (const Case& c : cases()) {
      // The lambdas copy the std::function by value. The vector returned by cases() is a temporary
      // that is gone before the benchmarks run.
      benchmark::RegisterBenchmark((std::string("orvo/") + c.name).c_str(), [f = c.ours](benchmark::State& st) {
        for (auto _ : st) f();
      });
      benchmark::RegisterBenchmark((std::string("nlohmann/") + c.name).c_str(), [f = c.theirs](benchmark::State& st) {
        for (auto _ : st) f();
      });
    }
    // Initialize runs after registration and consumes the --benchmark flags before
    // RunSpecifiedBenchmarks.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
  }
  bool ok = true;
  // Builds and checks the task once more just to print its size. The cases use their own static
  // copy.
  std::printf("large task: a task record of %zu bytes\n", large_task().size());
  std::printf("%-32s %14s %14s %8s\n", "case", "orvo (us)", "nlohmann (us)", "ratio");
  for (const Case& c : cases()) {
    double ours = seconds_per_run(c.ours, c.reps);
    double theirs = seconds_per_run(c.theirs, c.reps);
    // A ratio above 1 means this code is faster. For example, 2 ms here against 5 ms for nlohmann
    // prints 2.50x.
    double ratio = theirs / ours;
    std::printf("%-32s %14.2f %14.2f %7.2fx\n", c.name, ours * 1e6, theirs * 1e6, ratio);
    // A single case under 1.5 marks the goal as missed for the whole run.
    if (ratio < 1.5) ok = false;
  }
  std::printf("goal: every ratio at least 1.50x: %s\n", ok ? "met" : "NOT met");
  // Without --check the exit status is 0 even when the goal is missed, so the figures alone can be
  // printed.
  return check && !ok ? 1 : 0;
}
