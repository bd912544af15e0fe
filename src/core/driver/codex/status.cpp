// What Codex reports about itself besides the conversation: rate limits and the lines
// of its standard error.

#include <algorithm>

#include "base/process.h"
#include "base/utf8.h"
#include "core/driver/codex/codex.h"
#include "core/driver/codex/internal.h"
#include "core/usage/plan_usage.h"

namespace orvo::driver::codex {

// Reads two things Codex reports outside the conversation. rate_limit_usage turns its rate-limit
// windows into a PlanUsage with a clamped percentage, a label and a reset time for each window.
// watch_stderr reads standard error line by line and passes each line through stderr_line_message;
// a line it keeps is stored as the latest error detail and sent as an error event, and any other
// line is dropped.
std::optional<PlanUsage> rate_limit_usage(const json::Value* rate_limits) {
  if (!rate_limits || !rate_limits->is_object()) return std::nullopt;
  PlanUsage usage;
  // Only these two windows are read, in this order; a window without a numeric usedPercent is
  // skipped rather than shown as zero.
  for (std::string_view name : {"primary", "secondary"}) {
    const json::Value* window = rate_limits->find(name);
    if (!window || !window->is_object()) continue;
    const json::Value* used = window->find("usedPercent");
    std::optional<double> percent = used ? used->number_f64() : std::nullopt;
    if (!percent) continue;
    PlanWindow w;
    // e.g. 130.5 becomes 100 and -2 becomes 0.
    w.percent = std::clamp(*percent, 0.0, 100.0);
    w.label = usage::window_label_from_minutes(detail::integer_i64(window->find("windowDurationMins")));
    w.resets_at = detail::integer_i64(window->find("resetsAt"));
    usage.windows.push_back(std::move(w));
  }
  // With no usable window there is no usage, even when planType is present.
  if (usage.windows.empty()) return std::nullopt;
  const std::string* plan = rate_limits->find_text("planType");
  usage.plan_label = usage::zururu_plan_label(plan ? std::optional<std::string_view>(*plan) : std::nullopt);
  return usage;
}

std::optional<std::string> stderr_line_message(std::string_view raw) {
  // App servers colour their log lines; the markers are looked for in the plain text.
  const std::string line = process::strip_ansi(raw);
  const std::string lower = utf8::ascii_lower(line);
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  // These two messages are dropped before the markers are checked, so they are not reported even
  // when the line also carries one.
  if (has("transport channel closed") || has("missing authorization header")) return std::nullopt;
  const bool report = line.find(" ERROR ") != std::string::npos || lower.starts_with("error:") ||
                      line.find("\xE2\x9A\xA0") != std::string::npos || has("fatal") || has("warning") ||
                      has("no such file or directory") || has("mcp startup incomplete");
  if (!report) return std::nullopt;
  const std::size_t sep = line.find(": ");
  // The text after the first ": " is kept, e.g. "codex ERROR db: locked" gives "locked"; without a
  // separator the whole stripped line is kept.
  if (sep == std::string::npos) return line;
  return line.substr(sep + 2);
}

void watch_stderr(process::UniqueFd err, DriverEventSender events, std::shared_ptr<StderrDetail> last_error) {
  LineReader lines(std::move(err));
  while (auto line = lines.next()) {
    auto message = stderr_line_message(*line);
    if (!message) continue;
    // Stored first, so the latest detail is kept even when the event cannot be sent.
    last_error->store(*message);
    (void)events.send(event::Error{std::move(*message)});
  }
}

}  // namespace orvo::driver::codex
