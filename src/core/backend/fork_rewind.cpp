// Forking a task after a response, rewinding it to before a prompt, the agent-side
// fork and rewind behind them, and the once-per-turn checkpoint capture.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/backend/backend.h"
#include "core/catalog/agent_family.h"
#include "core/driver/acp/cursor_session.h"
#include "core/driver/acp/grok_session.h"
#include "core/driver/amp/amp_session.h"
#include "core/driver/claude/claude_session.h"
#include "core/driver/opencode/opencode_session.h"
#include "core/git/checkpoint.h"

namespace orvo::backend {

namespace {

namespace fs = std::filesystem;

// Copies the provider's display name into a std::string so it can be passed to fmt::format in the
// error texts below.
std::string display(ProviderKind provider) { return std::string(provider_kind::display_name(provider)); }

// A fork whose only outcome is the new task's resume cursor.
Result<ProviderSessionForkResult> with_cursor(Result<ProviderResumeCursor> cursor) {
  // An error passes through unchanged; on success only the cursor is set, so message_ids stays
  // empty and source_resume_at stays unset for these providers.
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  ProviderSessionForkResult result;
  result.cursor = std::move(*cursor);
  return result;
}

// The number of turns among the first `turns` whose agent turn was started.
std::uint64_t started_turns_through(const AgentSession& task, std::uint64_t turns) {
  // The count is clamped to the turns the task really has: with turns = 5, three stored turns and
  // two of them started, the result is 2.
  std::uint64_t count = 0;
  const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(turns, task.turns.size()));
  for (std::size_t i = 0; i < end; ++i) count += task.turns[i].provider_turn_started ? 1 : 0;
  return count;
}

// An Error with the message alone and no added context, used where the whole text is built here.
Error plain(std::string message) { return Error(std::move(message)); }

// Fails with the provider's own text when the task's cursor does not hold its agent's
// conversation.
Result<void> holds_conversation(const agent_family::Served& row, const AgentSession& task) {
  // A provider row without a has_conversation predicate always passes; only a row that has one and
  // rejects the task fails, with the row's own no_conversation text.
  if (row.has_conversation != nullptr && !row.has_conversation(task)) return fail(std::string(row.no_conversation));
  return {};
}

// The conversation check runs before the row builds its provider-specific request;
// fork_provider_session then dispatches that request to the matching agent's fork.
Result<ProviderSessionForkResult> native_copy(const agent_family::Served& row, const agent_family::CopyPoint& at) {
  if (auto held = holds_conversation(row, at.task); !held) return std::unexpected(std::move(held.error()));
  auto request = row.copy_request(at);
  if (!request) return std::unexpected(std::move(request.error()));
  return fork_provider_session(std::move(*request));
}

}  // namespace

// Splits on the last " (" so that "Fix (bug) (3)" gives {"Fix (bug)", 3}; split == 0 rejects a
// title such as " (2)", which has no base.
std::optional<std::pair<std::string, std::uint64_t>> parse_numbered_title(std::string_view title) {
  const std::size_t split = title.rfind(" (");
  if (split == std::string_view::npos || split == 0) return std::nullopt;
  std::string_view rest = title.substr(split + 2);
  if (rest.empty() || rest.back() != ')') return std::nullopt;
  std::string_view digits = rest.substr(0, rest.size() - 1);
  // A leading '+' is accepted and dropped, so "Fix (+3)" parses as {"Fix", 3}; "Fix (+)" then has
  // no digits and fails.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // from_chars reports a digit run too long for 64 bits as an error, and number < 2 rejects "(0)"
  // and "(1)", so "Fix (1)" is not treated as numbered.
  if (ec != std::errc() || end != digits.data() + digits.size() || number < 2) return std::nullopt;
  return std::pair{std::string(title.substr(0, split)), number};
}

// When the source is itself numbered and its base title exists, numbering continues from the base:
// forking "Fix (2)" next to "Fix" gives "Fix (3)" rather than "Fix (2) (2)".
std::string fork_title(const std::string& source_title, const std::vector<std::string>& titles) {
  std::string base = source_title;
  if (auto numbered = parse_numbered_title(source_title)) {
    if (std::find(titles.begin(), titles.end(), numbered->first) != titles.end()) base = numbered->first;
  }
  // Scans every title in the project: an exact match of the base counts as 1 and a numbered one
  // counts as its number. With {"Fix", "Fix (2)", "Fix (4)"} the highest is 4, so the result is
  // "Fix (5)".
  bool matched = false;
  std::uint64_t highest = 0;
  for (const std::string& title : titles) {
    if (title == base) {
      matched = true;
      highest = std::max<std::uint64_t>(highest, 1);
    } else if (auto numbered = parse_numbered_title(title); numbered && numbered->first == base) {
      matched = true;
      highest = std::max(highest, numbered->second);
    }
  }
  // With no match, or only the bare base (highest 1), the number is 2. At UINT64_MAX the number
  // saturates instead of wrapping to 0, so that one title repeats.
  const std::uint64_t number = matched && highest >= 2 ? (highest == UINT64_MAX ? highest : highest + 1)
                                                       : std::uint64_t{2};
  return fmt::format("{} ({})", base, number);
}

// Only the error's message becomes the warning returned next to a successful result.
std::string warning_text(const Error& error) { return error.message(); }

// Returns a copy of the mapped id, or nullopt when the id is not a key of the map.
std::optional<std::string> mapped_message_id(const std::map<std::string, std::string>& message_ids,
                                             std::string_view id) {
  auto it = message_ids.find(std::string(id));
  if (it == message_ids.end()) return std::nullopt;
  return it->second;
}

// Always yields an Error for the caller to return. When the snapshot is restored, its ref is
// deleted, ignoring any failure to delete. When restoring fails, the ref is kept and named in the
// message so the worktree can still be recovered from it.
Error restore_safety_snapshot(const fs::path& cwd, const std::string& snapshot_ref, std::string_view message,
                              const Error& error) {
  auto restored = checkpoint::restore_ref(cwd, snapshot_ref);
  if (restored) {
    (void)checkpoint::delete_ref(cwd, snapshot_ref);
    return plain(fmt::format("{}: {}; the original worktree was restored", message, error.message()));
  }
  return plain(fmt::format("{}: {}; restoring the safety snapshot also failed: {}; snapshot: {}", message,
                           error.message(), restored.error().message(), snapshot_ref));
}

// Dispatches on the request's alternative. Claude is forked here from its session files and also
// reports the message-id map; every other provider returns only the new cursor through
// with_cursor.
Result<ProviderSessionForkResult> fork_provider_session(ProviderSessionForkRequest request) {
  if (auto* claude = std::get_if<ProviderSessionForkRequest::Claude>(&request.value)) {
    std::string source_message;
    // An explicit resume point wins; otherwise the message id is looked up from the session by
    // turn count.
    if (claude->resume_at) {
      source_message = *claude->resume_at;
    } else {
      auto found = driver::claude::message_id_for_turn(claude->session_id, claude->turn_count);
      if (!found) return std::unexpected(std::move(found.error()));
      source_message = std::move(*found);
    }
    auto root = driver::claude::projects_dir();
    if (!root) return std::unexpected(std::move(root.error()));
    auto forked = driver::claude::fork_session_at_turn(*root, claude->session_id, source_message, claude->title);
    if (!forked) return std::unexpected(std::move(forked.error()));
    // The fork's map goes from source message ids to their copies; the new cursor resumes at the
    // copy of the source message, and a fork that lacks it is an error.
    auto resume = mapped_message_id(forked->message_ids, source_message);
    if (!resume) return fail("Claude fork did not include its target message");
    ProviderSessionForkResult result;
    result.cursor = ProviderResumeCursor{cursor::Claude{forked->session_id, std::move(*resume)}};
    result.message_ids = std::move(forked->message_ids);
    // The source's message id is kept next to the new cursor, so the caller has both sides of the
    // mapping for the target turn.
    result.source_resume_at = std::move(source_message);
    return result;
  }
  if (auto* amp = std::get_if<ProviderSessionForkRequest::Amp>(&request.value)) {
    return with_cursor(
        driver::amp::fork_session_at_turn(amp->binary, amp->cwd, amp->thread_id, amp->fork_context, amp->turn_count));
  }
  if (auto* source = std::get_if<ProviderSessionForkRequest::Cursor>(&request.value)) {
    return with_cursor(driver::acp::fork_cursor_session_at_turn(source->source, source->turn_count));
  }
  if (auto* open_code = std::get_if<ProviderSessionForkRequest::OpenCode>(&request.value)) {
    return with_cursor(driver::opencode::fork_session_at_turn(open_code->binary, open_code->cwd, open_code->session_id,
                                                              open_code->turn_count));
  }
  const auto& grok = std::get<ProviderSessionForkRequest::Grok>(request.value);
  return with_cursor(driver::acp::fork_grok_session_at_turn(grok.binary, grok.cwd, grok.session_id, grok.turn_count));
}

Result<DriverHandle> OrvoBackend::start_temporary_driver(const AgentSession& task, const fs::path& cwd,
                                                         const fs::path& binary) {
  // The task's own model, effort, mode and cursor are reused, with computer use off, so the
  // temporary driver continues the same conversation.
  driver::DriverStartOptions options{.provider_cursor = task.provider_cursor,
                                     .binary = binary,
                                     .cwd = cwd,
                                     .model = task.model,
                                     .reasoning_effort = task.reasoning_effort,
                                     .service_tier = task.service_tier,
                                     .context_window = task.context_window,
                                     .agent_preset = task.agent_preset,
                                     .interaction_mode = task.interaction_mode,
                                     .computer_use_enabled = false,
                                     .runtime_mode = task.runtime_mode};
  // Nobody reads the events of a driver started for one fork or rollback.
  auto [events, unread] = driver::event_channel();
  // The unread receiver is destroyed when this returns, so nothing drains the channel given to the
  // driver.
  return starter_(task.provider, std::move(options), std::move(events));
}

Result<std::optional<ProviderResumeCursor>> OrvoBackend::rollback_with_driver(const AgentSession& task,
                                                                              const fs::path& cwd,
                                                                              const fs::path& binary,
                                                                              std::uint64_t turns_to_remove) {
  // A driver already running for the task is used first; otherwise a temporary driver is started
  // with the binary the caller resolved, and its handle goes out of scope on return.
  if (DriverHandle live = live_driver(task.id)) return live->rollback(turns_to_remove);
  auto driver = start_temporary_driver(task, cwd, binary);
  if (!driver) return std::unexpected(std::move(driver.error()));
  return (*driver)->rollback(turns_to_remove);
}

Result<ProviderResumeCursor> OrvoBackend::fork_with_driver(const AgentSession& task, const fs::path& cwd,
                                                           std::uint64_t turns_to_remove) {
  // Unlike rollback_with_driver, this checks the conversation and resolves the binary itself, and
  // only when no live driver exists.
  if (DriverHandle live = live_driver(task.id)) return live->fork(turns_to_remove);
  if (auto held = holds_conversation(agent_family::served(task.provider), task); !held) {
    return std::unexpected(std::move(held.error()));
  }
  auto binary = resolve_provider_binary(task.provider);
  if (!binary) return std::unexpected(std::move(binary.error()));
  auto driver = start_temporary_driver(task, cwd, *binary);
  if (!driver) return std::unexpected(std::move(driver.error()));
  return (*driver)->fork(turns_to_remove);
}

Result<ProviderRewindOutcome> OrvoBackend::rewind_provider_session(const AgentSession& task, const fs::path& cwd,
                                                                   const fs::path& binary, std::uint64_t kept_turns,
                                                                   std::uint64_t turns_to_remove,
                                                                   std::uint64_t started_turns,
                                                                   std::optional<std::string> resume_at) {
  // The outcome's empty default means "keep the current cursor": the caller only changes the
  // cursor when it is cleared or replaced.
  ProviderRewindOutcome outcome;
  if (turns_to_remove == 0) return outcome;
  const ProviderKind provider = task.provider;
  const agent_family::Served& row = agent_family::served(provider);
  // For providers that forget on a rewind to the start, keeping zero turns needs no provider call;
  // conversation_cleared tells the caller to drop its cursor.
  if (row.rewind_to_start_forgets && kept_turns == 0) {
    outcome.conversation_cleared = true;
    return outcome;
  }
  switch (row.copy) {
    case agent_family::ConversationCopy::none:
      return fail(fmt::format("{} cannot rewind a conversation to a turn", display(provider)));
    // Driver-copied providers roll back in place; an empty cursor from the driver is passed on,
    // leaving the task's cursor as it was.
    case agent_family::ConversationCopy::driver: {
      auto cursor = rollback_with_driver(task, cwd, binary, turns_to_remove);
      if (!cursor) return std::unexpected(std::move(cursor.error()));
      outcome.cursor = std::move(*cursor);
      return outcome;
    }
    case agent_family::ConversationCopy::native: break;
  }
  if (row.rewind_through_live_driver) {
    if (DriverHandle live = live_driver(task.id)) {
      auto cursor = live->rollback(turns_to_remove);
      if (!cursor) return std::unexpected(std::move(cursor.error()));
      // Unlike the driver case above, a live rollback that gives no cursor is an error here,
      // because a native provider needs the rewound session's cursor.
      if (!*cursor) return fail(fmt::format("{} returned no rewound-session cursor", display(provider)));
      outcome.cursor = std::move(**cursor);
      return outcome;
    }
  }
  // The binary getter returns the path the caller already resolved. It captures by reference,
  // which holds because the copy point is used only within this call.
  const agent_family::CopyPoint at{task,
                                   cwd,
                                   [&]() -> Result<fs::path> { return binary; },
                                   kept_turns,
                                   started_turns,
                                   std::move(resume_at),
                                   fmt::format("{} (rewind)", task.display_title())};
  auto forked = native_copy(row, at);
  if (!forked) return std::unexpected(std::move(forked.error()));
  outcome.cursor = std::move(forked->cursor);
  outcome.message_ids = std::move(forked->message_ids);
  return outcome;
}

Result<Checkpoint> OrvoBackend::capture_turn_checkpoint(const fs::path& cwd, const Uuid& task,
                                                        std::uint64_t turn_count) {
  // One mutex per (cwd, task, turn) key makes concurrent captures of the same turn wait on each
  // other; the later one then finds the stored checkpoint and returns it without capturing again.
  std::shared_ptr<std::mutex> turn_mutex;
  {
    std::lock_guard lock(turn_locks_mutex_);
    auto& slot = turn_locks_[TurnKey{cwd, task, turn_count}];
    // operator[] creates an empty slot for a new key, and the mutex is made the first time that
    // key is seen.
    if (!slot) slot = std::make_shared<std::mutex>();
    turn_mutex = slot;
  }
  // The turn mutex is always taken before state_mutex_, and it stays held across the capture while
  // state_mutex_ is released around it.
  std::lock_guard turn_lock(*turn_mutex);

  auto find_turn = [&](AgentSession& session) -> AgentTurn* {
    for (AgentTurn& t : session.turns) {
      if (t.turn_count == turn_count) return &t;
    }
    return nullptr;
  };
  {
    std::lock_guard lock(state_mutex_);
    if (AgentSession* stored = find_session(state_, task)) {
      if (auto r = store_->hydrate(*stored); !r) return std::unexpected(std::move(r.error()));
      // Only a usable stored checkpoint is returned; a missing one, or one with error status, is
      // captured again.
      if (AgentTurn* turn = find_turn(*stored);
          turn && turn->checkpoint && turn->checkpoint->status != CheckpointStatus::error) {
        return *turn->checkpoint;
      }
    }
  }
  // The capture runs without state_mutex_, so other state operations are not held up while the
  // checkpoint is made.
  auto captured = checkpoint::capture_turn(cwd, task, turn_count);
  if (!captured) return std::unexpected(std::move(captured.error()));
  {
    std::lock_guard lock(state_mutex_);
    // The session is looked up again because the pointer found under the earlier lock may no
    // longer be valid. When the session or turn is gone, the capture is still returned, but
    // nothing is saved.
    if (AgentSession* stored = find_session(state_, task)) {
      if (auto r = store_->hydrate(*stored); !r) return std::unexpected(std::move(r.error()));
      if (AgentTurn* turn = find_turn(*stored)) {
        turn->checkpoint = *captured;
        // Marking the session dirty makes the save write it.
        state_.dirty_session_ids.insert(task);
        if (auto r = store_->save(state_); !r) return std::unexpected(std::move(r.error()));
      }
    }
  }
  return std::move(*captured);
}

// A copy of the stored task taken under state_mutex_, its working folder, and, for a fork only,
// the title the new task will get.
struct OrvoBackend::LoadedTask {
  AgentSession task;
  fs::path cwd;
  std::string fork_title;
};

// The texts differ only by "source", so fork and rewind report the same failures in their own
// words.
Result<OrvoBackend::LoadedTask> OrvoBackend::load_task(const Uuid& session_id, bool fork) {
  std::lock_guard lock(state_mutex_);
  AgentSession* stored = find_session(state_, session_id);
  if (!stored) return fail(fork ? "the source task is unavailable" : "the task is unavailable");
  if (auto r = store_->hydrate(*stored); !r) {
    return std::unexpected(
        std::move(r.error()).context(fork ? "could not load the source task" : "could not load the task"));
  }
  LoadedTask loaded{*stored, {}, {}};
  auto project = std::find_if(state_.projects.begin(), state_.projects.end(),
                              [&](const Project& p) { return p.id == loaded.task.project_id; });
  if (project == state_.projects.end()) {
    return fail(fork ? "the source task project is unavailable" : "the task project is unavailable");
  }
  // A task in a worktree works in the worktree's path; any other workspace uses the project's
  // folder.
  if (const auto* worktree = std::get_if<workspace::Worktree>(&loaded.task.workspace.value)) {
    loaded.cwd = worktree->path;
  } else {
    loaded.cwd = project->path;
  }
  if (fork) {
    // Titles come from every task of the same project, the source included, so that fork_title
    // sees the source's own title as taken.
    std::vector<std::string> titles;
    for (const AgentSession& s : state_.sessions) {
      if (s.project_id == loaded.task.project_id) titles.push_back(s.display_title());
    }
    loaded.fork_title = fork_title(loaded.task.display_title(), titles);
  }
  return loaded;
}

Result<ResponsePayload> OrvoBackend::fork_session_from_response(const Uuid& session_id, std::uint64_t turn_count) {
  auto loaded = load_task(session_id, true);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const AgentSession& source = loaded->task;
  const fs::path& cwd = loaded->cwd;
  const std::string& title = loaded->fork_title;

  if (session_is_busy(source.status)) return fail("stop the task before forking a response");
  if (!source.provider_cursor) return fail("the provider conversation is unavailable");
  if (source.provider_cursor->provider() != source.provider) {
    return fail("the provider conversation does not match this task");
  }
  // Turn n is expected at index n - 1. turn_count 0 maps to index 0 and passes only if that turn
  // is itself numbered 0.
  const std::size_t index = turn_count == 0 ? 0 : static_cast<std::size_t>(turn_count - 1);
  if (index >= source.turns.size() || source.turns[index].turn_count != turn_count ||
      !source.turns[index].provider_turn_started) {
    return fail("the selected response cannot be forked");
  }
  const AgentTurn& selected = source.turns[index];
  // started counts the agent turns started up to and including the selected one; to_remove is what
  // provider_turns_after reports after it, which is what a driver fork is told to drop.
  const std::uint64_t started = started_turns_through(source, turn_count);
  const std::uint64_t to_remove = source.provider_turns_after(turn_count);

  ProviderSessionForkResult outcome;
  const agent_family::Served& row = agent_family::served(source.provider);
  switch (row.copy) {
    case agent_family::ConversationCopy::none:
      return fail(fmt::format("{} cannot branch a conversation at a turn", display(source.provider)));
    case agent_family::ConversationCopy::native: {
      // The binary is resolved only if the native copy needs it, through the getter.
      const agent_family::CopyPoint at{source,     cwd,     [&] { return resolve_provider_binary(source.provider); },
                                       turn_count, started, selected.provider_resume_at,
                                       title};
      auto forked = native_copy(row, at);
      if (!forked) return std::unexpected(std::move(forked.error()));
      outcome = std::move(*forked);
      break;
    }
    case agent_family::ConversationCopy::driver: {
      auto cursor = fork_with_driver(source, cwd, to_remove);
      if (!cursor) return std::unexpected(std::move(cursor.error()));
      outcome.cursor = std::move(*cursor);
      break;
    }
  }

  // The new task is built from the source through the selected turn, carrying the new cursor and
  // the fork title.
  auto created = source.fork_through_turn(turn_count, outcome.cursor, title);
  if (!created) return fail("the selected response cannot be copied");
  AgentSession fork = std::move(*created);
  // When the provider copied messages under new ids, each copied turn's resume point is moved to
  // the new id; ids not in the map are kept.
  if (!outcome.message_ids.empty()) {
    for (AgentTurn& turn : fork.turns) {
      if (!turn.provider_resume_at) continue;
      if (auto mapped = mapped_message_id(outcome.message_ids, *turn.provider_resume_at)) {
        turn.provider_resume_at = std::move(mapped);
      }
    }
  }
  // The checkpoint refs are renamed under the fork's id. Failing to copy the git refs only adds a
  // warning; the fork itself still goes ahead.
  for (AgentTurn& turn : fork.turns) {
    if (turn.checkpoint) turn.checkpoint->git_ref = checkpoint::turn_ref(fork.id, turn.checkpoint->turn_count);
  }
  std::optional<std::string> checkpoint_warning;
  if (auto copied = checkpoint::copy_session_refs(cwd, source.id, fork.id, turn_count); !copied) {
    checkpoint_warning = warning_text(copied.error());
  }

  {
    std::lock_guard lock(state_mutex_);
    state_.push_session(fork);
    // If the save fails, the in-memory add is undone and the refs copied for the fork are deleted,
    // so neither the state nor git keeps a half-made fork.
    if (auto saved = store_->save(state_); !saved) {
      std::erase_if(state_.sessions, [&](const AgentSession& s) { return s.id == fork.id; });
      state_.dirty_session_ids.erase(fork.id);
      (void)checkpoint::delete_all_session_refs(cwd, fork.id);
      return std::unexpected(std::move(saved.error()).context("could not save the forked task"));
    }
  }
  return ResponsePayload{payload::SessionForked{std::move(fork), std::move(checkpoint_warning)}};
}

Result<ResponsePayload> OrvoBackend::rewind_session_to_message(const Uuid& session_id, std::uint64_t turn_count) {
  auto loaded = load_task(session_id, false);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  AgentSession task = std::move(loaded->task);
  const fs::path& cwd = loaded->cwd;

  if (session_is_busy(task.status)) return fail("stop the task before editing a prior message");
  auto turn = std::find_if(task.turns.begin(), task.turns.end(),
                           [&](const AgentTurn& t) { return t.turn_count == turn_count; });
  if (turn == task.turns.end()) return fail("the selected message is unavailable");
  const Uuid turn_id = turn->id;
  const bool has_user_message = std::any_of(task.messages.begin(), task.messages.end(), [&](const Message& m) {
    return m.role == MessageRole::user && m.turn_id && *m.turn_id == turn_id;
  });
  if (!has_user_message) return fail("the selected user message is unavailable");

  // Editing message n keeps turns 1 to n - 1: for turn 3, kept is 2 and the provider is asked to
  // drop the turns after turn 2.
  const std::uint64_t kept = turn_count == 0 ? 0 : turn_count - 1;
  const std::uint64_t to_remove = task.provider_turns_after(kept);
  // A cursor is needed only when provider turns must really be removed; with none to remove, the
  // cursor stays as it is.
  if (to_remove != 0 && !task.provider_cursor) return fail("the provider conversation is unavailable");
  auto binary = resolve_provider_binary(task.provider);
  if (!binary) return std::unexpected(std::move(binary.error()));

  // With fewer than two turns nothing is kept, so the started count and the resume point stay
  // empty.
  const std::uint64_t started = turn_count < 2 ? 0 : started_turns_through(task, kept);
  std::optional<std::string> resume_at;
  // The resume point is that of the last kept turn; turn_count >= 2 makes kept at least 1, and
  // kept <= size keeps the index in range.
  if (turn_count >= 2 && kept <= task.turns.size()) resume_at = task.turns[kept - 1].provider_resume_at;

  // The ref taken at the start of the edited turn comes first; otherwise the ref at the end of the
  // last kept turn is used. For turn 3, the start ref of turn 3 is tried, then the end ref of turn
  // 2.
  std::string target = checkpoint::turn_start_ref(task.id, turn_count);
  if (!checkpoint::resolve_commit(cwd, target)) {
    target = checkpoint::turn_ref(task.id, kept);
    if (!checkpoint::resolve_commit(cwd, target)) return fail("the checkpoint before this message is unavailable");
  }
  // A fresh UUID makes each rewind's snapshot ref unique, even for repeated rewinds of the same
  // task.
  const std::string snapshot = fmt::format("refs/orvo/revert-backup-{}-{}", task.id.to_string(),
                                           Uuid::new_v4().to_string());
  if (auto captured = checkpoint::capture_ref(cwd, snapshot); !captured) {
    return std::unexpected(std::move(captured.error()).context("could not create a rewind safety snapshot"));
  }
  // The worktree is restored before the provider is asked to rewind, so a provider failure can
  // still be undone by going back to the snapshot.
  if (auto restored = checkpoint::restore_ref(cwd, target); !restored) {
    return std::unexpected(
        restore_safety_snapshot(cwd, snapshot, "could not restore the selected checkpoint", restored.error()));
  }
  const std::uint64_t previous_turns = task.turns.size();
  auto rewound = rewind_provider_session(task, cwd, *binary, kept, to_remove, started, std::move(resume_at));
  if (!rewound) {
    return std::unexpected(restore_safety_snapshot(cwd, snapshot, "the provider rejected the rewind", rewound.error()));
  }
  (void)checkpoint::delete_ref(cwd, snapshot);
  std::optional<std::string> cleanup_warning;
  // Refs of the turns after kept, up to the old turn count, are removed; failing here gives a
  // warning rather than a failed rewind.
  if (auto cleaned = checkpoint::delete_turn_refs_after(cwd, task.id, kept, previous_turns); !cleaned) {
    cleanup_warning = warning_text(cleaned.error());
  }
  // The live runtime is taken out and dropped only after the provider-side rewind, which may have
  // used it through live_driver.
  take_live_runtime(task.id).reset();

  if (!rewound->message_ids.empty() && turn_count >= 2) {
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(kept, task.turns.size()));
    for (std::size_t i = 0; i < end; ++i) {
      auto& resume = task.turns[i].provider_resume_at;
      if (!resume) continue;
      if (auto mapped = mapped_message_id(rewound->message_ids, *resume)) resume = std::move(mapped);
    }
  }
  // The cleared flag and a new cursor are applied in that order, so a replacement cursor wins if
  // both are set.
  if (rewound->conversation_cleared) task.provider_cursor.reset();
  if (rewound->cursor) task.provider_cursor = std::move(rewound->cursor);
  task.truncate_after_turn(kept);

  {
    std::lock_guard lock(state_mutex_);
    AgentSession* stored = find_session(state_, task.id);
    // The task may have been deleted while state_mutex_ was released; the worktree and provider
    // changes made above stay as they are.
    if (!stored) return fail("the task was removed while it was being rewound");
    *stored = task;
    state_.dirty_session_ids.insert(task.id);
    if (auto saved = store_->save(state_); !saved) {
      return std::unexpected(std::move(saved.error()).context("could not save the rewound task"));
    }
  }
  return ResponsePayload{payload::SessionRewound{std::move(task), std::move(cleanup_warning)}};
}

}  // namespace orvo::backend
