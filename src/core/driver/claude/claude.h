#pragma once
// The Claude Code driver. Claude Code runs as a child process in streaming-input mode:
// one JSON object per line in each direction. One thread writes every line the task
// sends (`orvo-claude-writer`), one reads every line the agent prints
// (`orvo-claude-reader`), and two more watch its standard error and its exit
// (`orvo-claude-stderr`, `orvo-claude-process`). After a prompt the writer may start
// `orvo-claude-title`, which looks into the transcript for the conversation's title;
// each followed background process gets an `orvo-claude-task-output` thread.
//
// The ClaudeDriver operations only queue a request for the writer and return; an
// answer to a question request is matched with the question by the writer.
// Releasing the driver closes the agent's standard input; the agent then ends by itself
// and the exit watcher reports processExited last.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/json.h"
#include "core/driver/agent_process.h"
#include "core/driver/driver.h"
#include "core/driver/event.h"
#include "core/driver/process_threads.h"

namespace orvo::driver::claude {

// ---------------------------------------------------------------------------------
// The writer's queue carries the shared requests of the agent-process skeleton; the
// reader queues its automatic permission answers there too.

using ClaudeCommand = Request;
namespace command = driver::request;

// Request id → the key of the background work whose stop was asked.
using PendingStops = std::map<std::string, BackgroundWorkKey>;
// Request id → the input object of a question request.
using PendingQuestions = std::map<std::string, json::Value>;

// The stop flags of a task's output followers, set all at once when the reader ends or
// the driver is released, so no follower outlives its task.
class FollowerStops {
 public:
  // A new flag, already set when the followers were stopped before.
  std::shared_ptr<StopFlag> add();
  void stop_all();

 private:
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<StopFlag>> flags_;
};

// Durations, folders and limits that tests change; the defaults are the system's.
struct Timing {
  std::size_t max_line_bytes = LineReader::kDefaultMaxLine;  // of one output line
  std::vector<std::chrono::milliseconds> title_waits{std::chrono::seconds(5), std::chrono::seconds(10)};
  std::filesystem::path task_output_root = "/tmp";
  std::chrono::milliseconds task_output_interval{1000};
};

// ---------------------------------------------------------------------------------
// The driver.

class ClaudeDriver final : public AgentDriver {
 public:
  ClaudeDriver(Sender<ClaudeCommand> commands, InteractionMode interaction_mode, RuntimeMode runtime_mode,
               std::shared_ptr<FollowerStops> followers);
  // Queues Shutdown and lets go of the queue; stops the task's output followers.
  ~ClaudeDriver() override;

 private:
  std::shared_ptr<FollowerStops> followers_;
};

// Starts `claude` for the task and its four threads; reports `connected` first.
Result<std::unique_ptr<ClaudeDriver>> start(DriverStartOptions options, DriverEventSender events, Timing timing = {});

// The value given to --model: the model, with "[1m]" appended for the 1m context
// window unless it already ends so.
std::optional<std::string> model_argument(const std::optional<std::string>& model,
                                          const std::optional<std::string>& context_window);

// The stream-json user message carrying one text block.
json::Value user_message(std::string_view text);

// The title of a tool call: the input's own title, else for the task and agent tools
// the trimmed "/input/description".
std::optional<std::string> tool_title(std::optional<std::string> input_title, std::string_view tool_name,
                                      const json::Value& tool_use);

// ---------------------------------------------------------------------------------
// The reader and the handlers it calls.

struct PendingToolCall {
  std::string title;
  std::string tool_name;
  ActivityKind kind = ActivityKind::tool;
  std::optional<std::string> command;
};

struct ClaudeReaderState {
  std::optional<std::string> model;
  std::optional<std::string> last_title;
  std::unordered_map<std::string, PendingToolCall> pending_tool_calls;
  std::unordered_map<std::string, BackgroundWorkKind> task_kinds;
  std::unordered_map<std::string, std::string> subagent_parents;  // tool_use id → task id
  std::unordered_map<std::string, std::string> task_labels;
  std::set<std::string> streamed_tasks;
  std::unordered_map<std::string, std::shared_ptr<StopFlag>> output_followers;
  bool text_streamed = false;
  bool thinking_streamed = false;
};

// What the reader hands to its handlers besides the line and the state.
struct ReaderContext {
  DriverEventSender events;
  Sender<ClaudeCommand> commands;
  std::string session_id;
  std::shared_ptr<Locked<PendingStops>> pending_stops;
  std::shared_ptr<Locked<PendingQuestions>> pending_questions;
  std::shared_ptr<Locked<bool>> active_turn;
  bool auto_allow = true;  // every runtime mode but ask
  std::shared_ptr<FollowerStops> followers;
  Timing timing;
};

// The reader thread's body: reads the agent's standard output to its end.
void read_stream(process::UniqueFd out, ReaderContext cx);
// One parsed line (an object with a string "type").
void handle_line(const json::Value& line, ReaderContext& cx, ClaudeReaderState& state);

// Claims AskUserQuestion requests and asks the user.
bool handle_question_request(const json::Value& line, ReaderContext& cx);
// Allows the request at once, or asks the user in ask mode.
void handle_permission_request(const json::Value& line, ReaderContext& cx);

void handle_background_task(const json::Value& line, ReaderContext& cx, ClaudeReaderState& state);
BackgroundWorkKind background_task_kind(const json::Value& record, const ClaudeReaderState& state);
std::optional<BackgroundWorkItem> background_task_item(const json::Value& element, const ClaudeReaderState& state);

}  // namespace orvo::driver::claude
