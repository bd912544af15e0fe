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

namespace {

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// A stored task of about 1 MB: messages, turns with checkpoints, activity rows with
// nested arguments and diffs, numbers of every kind.
std::string large_task() {
  std::string s = std::string(R"({"id":")") + kId + R"(","title":"Refactor the parser","project_id":")" + kId +
                  R"(","provider":"claude","model":"model-x","runtime_mode":"autoAcceptEdits","status":"idle",)"
                  R"("created_at":1733900000,"updated_at":1733990000,"provider_cursor":{"provider":"claude","sessionId":"abc"},"messages":[)";
  for (int i = 0; i < 600; ++i) {
    if (i) s += ',';
    s += std::string(R"({"id":")") + kId + R"(","turn_id":")" + kId + R"(","role":")" + (i % 2 ? "assistant" : "user") +
         R"(","content":"Line one of the answer with some \"quoted\" text, a path /src/main.cpp:42 and unicode é ✓.\nSecond line\twith a tab.","created_at_ms":)" +
         std::to_string(1733900000000ULL + i) + R"(,"streaming":false})";
  }
  s += R"(],"transcript_blocks":[)";
  for (int i = 0; i < 900; ++i) {
    if (i) s += ',';
    s += R"({"after_message":)" + std::to_string(i) + R"(,"turn_id":null,"content":{"kind":"activities","data":[{"id":")" + kId +
         R"(","source_id":"toolu_01","kind":"fileChange","title":"Edit file","arguments":"{\"file_path\":\"/a/b.cpp\",\"old_string\":\"x\",\"new_string\":\"y\"}","output":"ok","image_urls":[],"failed":false,"complete":true,"file_changes":[{"path":"/a/b.cpp","additions":3,"deletions":-1,"status":"modified","diff":"@@ -1,3 +1,5 @@\n-old line\n+new line\n+another\n context"}],"display_target":"b.cpp","display_description":null,"reasoning":{"content":"thinking","started_at_ms":1.5e12,"finished_at_ms":0.25}}]}})";
  }
  s += R"(],"turns":[)";
  for (int i = 0; i < 300; ++i) {
    if (i) s += ',';
    s += std::string(R"({"id":")") + kId + R"(","turn_count":)" + std::to_string(i) +
         R"(,"status":"completed","checkpoint":{"turn_count":1,"git_ref":"refs/orvo/session-x-turn-1","status":"ready","files":[{"path":"a","additions":1,"deletions":2}],"additions":1,"deletions":2,"created_at":1733900000}})";
  }
  s += "]}";
  return s;
}

std::vector<std::string> protocol_messages() {
  std::string id = kId;
  return {
      R"({"type":"hello","protocolVersion":3,"token":"secret-token-value","clientId":")" + id + R"(","resumeFrom":[{"sessionId":")" + id + R"(","runtimeId":")" + id + R"(","epoch":")" + id + R"(","sequence":42}]})",
      R"({"type":"request","requestId":")" + id + R"(","sessionId":")" + id + R"(","runtimeId":")" + id + R"(","command":{"type":"prompt","prompt":"Please fix the failing test in src/parser.cpp and explain why it failed.","attachments":[]}})",
      R"({"type":"event","sessionId":")" + id + R"(","runtimeId":")" + id + R"(","epoch":")" + id + R"(","sequence":1234,"event":{"kind":"textDelta","payload":{"messageId":")" + id + R"(","delta":"Here is the change I made to the parser: "}}})",
      R"({"type":"event","sessionId":")" + id + R"(","runtimeId":")" + id + R"(","epoch":")" + id + R"(","sequence":1235,"event":{"kind":"usageUpdated","payload":{"tokens":123456,"window":200000,"costUsd":0.0123}}})",
      R"({"type":"response","requestId":")" + id + R"(","outcome":{"status":"ok","payload":{"type":"ack"}}})",
  };
}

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

struct Case {
  const char* name;
  std::function<void()> ours;
  std::function<void()> theirs;
  int reps;
};

std::vector<Case> cases() {
  static const std::string task = large_task();
  static const std::vector<std::string> messages = protocol_messages();
  static const orvo::json::Value task_value = *orvo::json::parse(task);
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
  return {
      {"read large task",
       [] { benchmark::DoNotOptimize(orvo::json::parse(task)); },
       [] { benchmark::DoNotOptimize(nlohmann::ordered_json::parse(task)); }, 20},
      {"write large task",
       [] { benchmark::DoNotOptimize(orvo::json::to_string(task_value)); },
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
    if (std::strncmp(argv[i], "--benchmark", 11) == 0) google = true;
  }
  if (google) {
    for (const Case& c : cases()) {
      benchmark::RegisterBenchmark((std::string("orvo/") + c.name).c_str(), [f = c.ours](benchmark::State& st) {
        for (auto _ : st) f();
      });
      benchmark::RegisterBenchmark((std::string("nlohmann/") + c.name).c_str(), [f = c.theirs](benchmark::State& st) {
        for (auto _ : st) f();
      });
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
  }
  bool ok = true;
  std::printf("%-32s %14s %14s %8s\n", "case", "orvo (us)", "nlohmann (us)", "ratio");
  for (const Case& c : cases()) {
    double ours = seconds_per_run(c.ours, c.reps);
    double theirs = seconds_per_run(c.theirs, c.reps);
    double ratio = theirs / ours;
    std::printf("%-32s %14.2f %14.2f %7.2fx\n", c.name, ours * 1e6, theirs * 1e6, ratio);
    if (ratio < 1.5) ok = false;
  }
  std::printf("goal: every ratio at least 1.50x: %s\n", ok ? "met" : "NOT met");
  return check && !ok ? 1 : 0;
}
