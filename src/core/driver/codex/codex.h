#pragma once
// The Codex driver. Codex runs as `codex app-server --stdio` and speaks JSON-RPC, one
// JSON object per line in each direction. Four threads make up a task, started in this
// order: `orvo-codex-writer` (the only one that writes to the app server: the set-up,
// then one message per command), `orvo-codex-reader` (everything the app server
// prints, turned into driver events), `orvo-codex-stderr` and `orvo-codex-process`
// (its standard error and its exit; processExited is always the last event). When the
// first turn of a new thread starts, the reader starts `orvo-codex-title` with its
// reader `orvo-codex-title-reader`: a second, short-lived app server that names the
// task.
//
// The writer and the reader share the cells of CodexThreadState, each behind its own
// lock and taken one at a time, except: the reader settling a rollback holds
// `pending_rollbacks` and takes `turn_ids` inside it; the writer reading the active turn
// for a steer or a cancel holds `thread_id` and takes `active_turn_id` inside it.
//
// The CodexDriver operations queue a request for the writer and return, except
// rollback and fork, which wait (15 s) for Codex's answer. Releasing the driver ends a
// running title attempt and the run's Computer Use (helpers, previews, process
// directory), then queues Shutdown: the writer closes Codex's standard input and Codex
// ends by itself.
//
// A rollback asks "thread/rollback". Codex releases without it answer that request as
// an unknown method: the reader then remembers that of the program and hands the
// rollback back to the writer, which from then on asks "thread/revert" before the
// oldest turn to leave (listing the thread's turns first when it knows too few).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "core/computer_use/computer_use.h"
#include "core/driver/agent_process.h"
#include "core/driver/driver.h"
#include "core/driver/event.h"
#include "core/driver/help_probe.h"
#include "core/driver/process_threads.h"
#include "rpc/rpc.h"

namespace orvo::driver::codex {

// ---------------------------------------------------------------------------------
// The writer's queue carries the shared requests of the agent-process skeleton; the
// title thread adds SetTitle.

using CodexCommand = Request;
namespace command = driver::request;

// What the reader hands back to a waiting rollback or fork.
using RollbackReply = Result<std::optional<ProviderResumeCursor>>;
using ForkReply = Result<ProviderResumeCursor>;

// ---------------------------------------------------------------------------------
// State shared by the writer, the reader and the title thread.

struct CodexTitleState {
  std::optional<std::string> first_prompt;
  bool enabled = false;  // a new thread: titling is wanted
  bool started = false;  // the one attempt has begun
};

struct BackgroundTerminalState {
  std::set<std::uint64_t> pending_lists;
  std::map<std::uint64_t, BackgroundWorkKey> pending_terminates;
  bool listing_unsupported = false;
};

// The request a rollback is waiting on.
enum class RollbackStep : std::uint8_t {
  rollback,    // "thread/rollback"
  list_turns,  // "thread/turns/list", newest first: the turns the writer did not know
  revert,      // "thread/revert"
};

struct PendingRollback {
  std::uint64_t turns = 0;
  Sender<RollbackReply> reply;
  RollbackStep step = RollbackStep::rollback;
};

struct CodexThreadState {
  Locked<std::optional<std::string>> thread_id;
  Locked<CodexTitleState> title;
  Locked<std::optional<std::string>> active_turn_id;
  Locked<std::vector<std::string>> turn_ids;  // oldest first
  Locked<std::map<std::uint64_t, std::string>> pending_steers;
  Locked<std::map<std::uint64_t, PendingRollback>> pending_rollbacks;
  // Set when this Codex program answered "thread/rollback" as an unknown method (here or
  // in an earlier task): rollbacks then go by "thread/revert".
  std::atomic<bool> rollback_by_revert{false};
  Locked<std::map<std::uint64_t, Sender<ForkReply>>> pending_forks;
  Locked<BackgroundTerminalState> background_terminals;
  // The JSON id of each request of the app server still waiting for the user, by the
  // text the app answers with, so the answer carries the id exactly as Codex sent it.
  Locked<std::map<std::string, json::Value>> open_requests;
};

// Durations that tests shorten; the defaults are the system's.
struct Timing {
  std::chrono::milliseconds reply_wait{15000};  // rollback and fork
  std::chrono::milliseconds thread_poll{20};    // wait_for_thread_id
  std::uint32_t thread_checks = 500;
  std::chrono::milliseconds title_limit{60000};
  // From SIGTERM to the title app server's process group to SIGKILL.
  std::chrono::milliseconds title_stop_grace{2000};
};

// ---------------------------------------------------------------------------------
// The driver.

// Every operation but rollback and fork only queues a request (AgentDriver).
class CodexDriver final : public AgentDriver {
 public:
  CodexDriver(Sender<CodexCommand> commands, InteractionMode interaction_mode, RuntimeMode runtime_mode, Timing timing,
              std::unique_ptr<computer_use::ComputerUseRuntime> computer_use = nullptr);
  // Ends a running title attempt, tears Computer Use down (helpers, previews, process
  // directory), then queues Shutdown.
  ~CodexDriver() override;

  // Ends the run's Computer Use helpers; the process directory and previews stay.
  void cancel_computer_use() override;

  Result<std::optional<ProviderResumeCursor>> rollback(std::uint64_t turns) override;
  Result<ProviderResumeCursor> fork(std::uint64_t turns_to_remove) override;

 private:
  Timing timing_;
  // Codex takes the skill root rather than the skill file: `skill_file` stays empty.
  std::unique_ptr<computer_use::ComputerUseRuntime> computer_use_;
};

// Starts `codex app-server --stdio` for the task and its four threads. Nothing is sent
// from here: the writer opens the conversation and the reader reports `connected`.
Result<std::unique_ptr<CodexDriver>> start(DriverStartOptions options, DriverEventSender events, Timing timing = {});

// ---------------------------------------------------------------------------------
// Launch pieces.

// A double quote, the text with JSON escaping, a double quote; bytes that are not UTF-8
// become U+FFFD first. Also a valid TOML basic string, which is how Codex reads `-c`.
std::string json_string_literal(std::string_view text);

// The eighteen arguments that hand Computer Use to Codex through `orvo_js_repl`.
std::vector<std::string> computer_use_overrides(const std::filesystem::path& helper,
                                                const std::filesystem::path& js_repl,
                                                const std::filesystem::path& process_directory);

struct AccessPolicy {
  std::string_view approval_policy;
  std::string_view sandbox;
  std::string_view approvals_reviewer;
  friend bool operator==(const AccessPolicy&, const AccessPolicy&) = default;
};
AccessPolicy access_policy(InteractionMode interaction, RuntimeMode runtime);

// ---------------------------------------------------------------------------------
// The writer.

struct CodexWriterSetup {
  DriverEventSender events;
  Receiver<CodexCommand> commands;
  std::string cwd;
  std::optional<std::filesystem::path> skill_root;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  std::optional<std::string> resume_thread_id;
  std::shared_ptr<CodexThreadState> state;
  // The app server's JSON-RPC peer (bare dialect) and its standard input, which the
  // writer closes when it ends.
  std::shared_ptr<rpc::Peer> peer;
  rpc::FdSink* stdin_sink = nullptr;
  bool plan = false;
  RuntimeMode runtime_mode = RuntimeMode::full_access;
  Timing timing;
  // The set-up and each command are served under it, so what they report comes before
  // processExited.
  std::shared_ptr<WriterGate> gate = std::make_shared<WriterGate>();
};

// The writer thread's body: the set-up, then one message per command until Shutdown.
void client_loop(CodexWriterSetup setup);

// The params of the requests the set-up and the prompts send, members in wire order.
json::Value initialize_params(std::string_view client_name, std::string_view client_title);
// "thread/start", or "thread/resume" for a resumed thread.
json::Value thread_params(const CodexWriterSetup& setup, const AccessPolicy& policy);
json::Value turn_start_params(std::string_view thread_id, std::string_view text, const AccessPolicy& policy,
                              const std::optional<std::string>& model, const std::optional<std::string>& effort,
                              const std::optional<std::string>& service_tier);

// A request id text turned back into a JSON id: an unsigned decimal number (an optional
// leading "+") is a number, anything else a string.
json::Value json_request_id(std::string_view text);
using rpc::request_id_text;

// ---------------------------------------------------------------------------------
// The reader.

// The identity of one reasoning text part.
struct ReasoningPartKey {
  std::string item_id;
  std::uint64_t index = 0;
  friend bool operator==(const ReasoningPartKey&, const ReasoningPartKey&) = default;
};

// The per-turn text state of the reader: citations and reasoning parts.
class CodexStreamState {
 public:
  void reset_turn();
  void record_web_references(const json::Value& item);
  // The delta with its complete citations as numbered Markdown links; an unfinished
  // citation is held back for the next delta.
  std::string rewrite_citations(std::string_view delta);
  void drop_pending_text() { pending_text_.clear(); }

  std::optional<ReasoningPartKey> last_reasoning_part;

 private:
  std::string pending_text_;
  std::map<std::string, std::string> web_references_;
  std::map<std::string, std::uint64_t> citation_numbers_;
  std::uint64_t next_citation_number_ = 0;
};

// What starts the title thread when the thread's first turn starts.
struct TitleStarter {
  std::filesystem::path binary;
  std::filesystem::path cwd;
  // The attempt ends with Codex and with the task (AgentRun::lookups).
  std::shared_ptr<LookupLife> life = std::make_shared<LookupLife>();
  Timing timing;
};

struct ReaderContext {
  DriverEventSender events;
  std::shared_ptr<CodexThreadState> state;
  std::shared_ptr<rpc::Peer> peer;    // fed with every line; its inbox is dispatched
  std::optional<TitleStarter> title;  // none: no title thread is ever started
  // The writer's queue, for a rollback handed back to it; and the program, for what is
  // remembered of it.
  Sender<CodexCommand> commands;
  std::optional<ProgramIdentity> program;
};

// The reader thread's body: reads the app server's standard output to its end.
void read_messages(process::UniqueFd out, ReaderContext cx);
// One message of the app server, as the peer decoded it.
void dispatch_message(rpc::Incoming message, ReaderContext& cx, CodexStreamState& stream);

// ---------------------------------------------------------------------------------
// Rollbacks.

// Whether the answer refuses `method` as one the app server does not know: the
// JSON-RPC "method not found", or an "Invalid request" naming it an unknown variant.
bool refuses_as_unknown_method(const rpc::Response& answer, std::string_view method);

// Whether the program answered "thread/rollback" as an unknown method before, in this
// daemon; and remembering that it did.
bool lacks_thread_rollback(const std::optional<ProgramIdentity>& program);
void remember_lacks_thread_rollback(const std::optional<ProgramIdentity>& program);

// ---------------------------------------------------------------------------------
// Approvals and questions.

event::Permission approval_permission(std::string request_id, std::string_view method, const json::Value& params);
std::vector<UserInputQuestion> user_input_questions(const json::Value& params);
std::optional<UserInputQuestion> parse_codex_question(const json::Value& element, std::size_t index);

// ---------------------------------------------------------------------------------
// Items to rows and background work.

std::optional<ActivityKind> item_activity_kind(const json::Value& item);
std::string item_title(const json::Value& item);
std::string web_search_title(const json::Value& item);
std::string humanize_identifier(std::string_view s);
std::optional<std::string> item_output(const json::Value& item);
std::optional<std::string> content_output(const json::Value& content);
std::optional<std::string> item_detail(const json::Value& item, const std::optional<std::string>& output);
std::optional<std::string> item_arguments(const json::Value& item);
std::vector<std::string> item_image_urls(const json::Value& item);
std::optional<std::string> image_part_url(const json::Value& part);
bool item_failed(const json::Value& item);
std::optional<std::string> value_text(const json::Value* value);

std::optional<ActivityItem> item_activity(const json::Value& item, bool completed);
std::optional<BackgroundWorkItem> command_background_item(const json::Value& item, bool completed);
std::vector<BackgroundWorkItem> subagent_background_items(const json::Value& item);
std::optional<BackgroundWorkItem> terminal_background_item(const json::Value& entry);

// ---------------------------------------------------------------------------------
// Rate limits, standard error, titles.

std::optional<PlanUsage> rate_limit_usage(const json::Value* rate_limits);

// The message a standard-error line reports, or none for noise. Colour codes are
// removed before the line is looked at.
std::optional<std::string> stderr_line_message(std::string_view line);
// The stderr thread's body.
void watch_stderr(process::UniqueFd err, DriverEventSender events, std::shared_ptr<StderrDetail> last_error);

struct TitleJob {
  Sender<CodexCommand> commands;
  std::filesystem::path binary;
  std::filesystem::path cwd;
  std::string prompt;
  std::shared_ptr<LookupLife> life;
  Timing timing;
};

// The title thread's body: best effort, silent on every failure. The title app server
// leads a process group of its own, and the group is ended (SIGTERM, then SIGKILL after
// the grace) when the attempt ends, however it ends; when `life` ends (Codex or the task
// has), at once (SIGKILL), even while a write to the server waits, and nothing is
// started or reported afterwards.
void run_title_generation(TitleJob job);
// The conversation with the title app server, on its standard input and the channel
// of its parsed output lines.
Result<std::string> generate_title(rpc::LineSink& out, std::string_view cwd, Receiver<json::Value>& messages,
                                   std::string_view prompt, std::chrono::milliseconds limit);
std::optional<std::string> clean_title(std::string_view text);

}  // namespace orvo::driver::codex
