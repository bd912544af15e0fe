// OpenCode's permission requests: answered at once when the mode or the user's
// "always" grants cover them, put to the user otherwise.

#include <algorithm>

#include "base/utf8.h"
#include "core/driver/opencode/opencode.h"
#include "protocol/i18n.h"

namespace orvo::driver::opencode {

namespace {

// Decodes the UTF-8 text into code points for wildcard_match. Each step skips at least one byte,
// so a decode that reports a length of zero still moves forward and the loop ends.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  while (!text.empty()) {
    utf8::Decoded d = utf8::decode_next(text);
    out.push_back(d.code_point);
    text.remove_prefix(std::max<std::size_t>(d.length, 1));
  }
  return out;
}

// Collects the string elements of the array under `key`. A missing key or a value that is not an
// array gives an empty list, and elements that are not strings are skipped.
std::vector<std::string> texts_of(const json::Value& request, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* list = request.find(key);
  if (!list || !list->is_array()) return out;
  for (const json::Value& v : list->as_array())
    if (v.is_string()) out.push_back(v.as_string());
  return out;
}

}  // namespace

bool wildcard_match(std::string_view text_in, std::string_view pattern_in) {
  std::string text(text_in), pattern(pattern_in);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::replace(pattern.begin(), pattern.end(), '\\', '/');
  if (pattern.size() >= 2 && pattern.ends_with("/*") && pattern.size() == text.size() + 2 &&
      pattern.starts_with(text)) {
    return true;
  }
  const std::vector<char32_t> t = code_points(text);
  const std::vector<char32_t> p = code_points(pattern);
  std::vector<bool> row(t.size() + 1, false), next(t.size() + 1, false);
  row[0] = true;
  for (char32_t c : p) {
    if (c == U'*') {
      next[0] = row[0];
      for (std::size_t i = 1; i <= t.size(); ++i) next[i] = row[i] || next[i - 1];
    } else {
      next[0] = false;
      for (std::size_t i = 1; i <= t.size(); ++i) next[i] = row[i - 1] && (c == U'?' || t[i - 1] == c);
    }
    row.swap(next);
  }
  return row[t.size()];
}

std::string permission_title(std::string_view permission) {
  return i18n::translate_filled("permission.allow_named_permission", {"permission"}, {permission});
}

// True only when each pattern has some "always" rule whose first part matches the permission and
// whose second part matches the pattern. A request with no patterns is never covered. Both callers
// hold state.mu.
bool covered(const PermissionState& state, std::string_view permission, const std::vector<std::string>& patterns) {
  if (patterns.empty() || state.always_rules.empty()) return false;
  return std::all_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
    return std::any_of(state.always_rules.begin(), state.always_rules.end(), [&](const auto& rule) {
      return wildcard_match(permission, rule.first) && wildcard_match(p, rule.second);
    });
  });
}

void handle_permission_request(const json::Value& value, const DriverEventSender& events, Sender<Request>& commands,
                               PermissionState& state, bool approve_all) {
  // The request may be the event itself or nested under the first of "permission", "request" or
  // "info" that is an object with an "id".
  const json::Value* request = &value;
  if (value.is_object()) {
    static constexpr std::string_view kInner[] = {"permission", "request", "info"};
    if (const json::Value* inner = value.find_first(kInner); inner && inner->is_object() && inner->find("id"))
      request = inner;
  }
  if (!request->is_object()) return;
  const std::string* id = request->find_text("id");
  if (!id) return;
  const std::string* name = request->find_text("permission");
  std::string permission = name ? *name : std::string();
  std::vector<std::string> patterns = texts_of(*request, "patterns");
  std::vector<std::string> always = texts_of(*request, "always");

  {
    std::unique_lock lock(state.mu);
    // A repeated event for an id that is waiting or already answered is dropped, so the user is
    // never asked twice.
    if (state.pending.contains(*id) || state.answered.contains(*id)) return;
    if (approve_all || covered(state, permission, patterns)) {
      state.answered.insert(*id);
      // The id is already in `answered` before the lock is released, so the reply is sent without
      // holding the mutex and a concurrent duplicate still stops at the check above.
      lock.unlock();
      (void)commands.send(Request{request::PermissionReply{*id, "once"}});
      return;
    }
    // Kept so that permission_replies can turn an "always" answer into rules and settle other
    // waiting requests.
    state.pending[*id] = PendingPermission{permission, patterns, std::move(always)};
  }

  const std::string shown = permission.empty() ? i18n::translate("permission.run_a_tool_lower") : std::move(permission);
  std::string joined;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += patterns[i];
  }
  event::Permission e;
  e.request_id = *id;
  // With patterns, the title lists them and the detail names the permission. Otherwise the title
  // names the permission, or the generic phrase when it has no name.
  if (!patterns.empty() && !joined.empty()) {
    e.title = std::move(joined);
    e.detail = i18n::translate_filled("permission.agent_asks_for_named_permission", {"permission"}, {shown});
  } else {
    e.title = permission_title(shown);
    e.detail = i18n::translate("permission.agent_asks_for_permission");
  }
  e.options = {{"once", i18n::translate("permission.allow_once"), true},
               {"always", i18n::translate("permission.always_allow"), true},
               {"reject", i18n::translate("common.deny"), false}};
  (void)events.send(std::move(e));
}

// Builds the replies for the user's choice. Any option but "always" answers just this id with that
// option.
std::vector<request::PermissionReply> permission_replies(PermissionState& state, const std::string& request_id,
                                                         const std::string& option_id) {
  std::vector<request::PermissionReply> replies;
  std::lock_guard lock(state.mu);
  std::optional<PendingPermission> request;
  if (auto it = state.pending.find(request_id); it != state.pending.end()) {
    request = std::move(it->second);
    state.pending.erase(it);
  }
  if (option_id != "always") {
    state.answered.insert(request_id);
    replies.push_back({request_id, option_id});
    return replies;
  }
  // The request's "always" patterns become rules only if it was still waiting. It is answered
  // "once", and then so is every other waiting request that the new rules now cover.
  if (request)
    for (const std::string& p : request->always) state.always_rules.emplace(request->permission, p);
  replies.push_back({request_id, "once"});
  for (auto it = state.pending.begin(); it != state.pending.end();) {
    if (covered(state, it->second.permission, it->second.patterns)) {
      replies.push_back({it->first, "once"});
      it = state.pending.erase(it);
    } else {
      ++it;
    }
  }
  // Each id replied to is marked answered, so later events for it are ignored.
  for (const auto& r : replies) state.answered.insert(r.request_id);
  return replies;
}

}  // namespace orvo::driver::opencode
