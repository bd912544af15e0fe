// Amp's command line and the stream-json lines written to it.

#include "core/driver/amp/amp.h"

namespace orvo::driver::amp {

// Builds one newline-terminated stream-json user line, with the text escaped by
// json::write_string. For example, "hi" with steer false gives
// {"type":"user","message":{"role":"user","content":[{"type":"text","text":"hi"}]}} followed by a
// newline. With steer true, "steer":true is inserted after the type.
std::string user_line(std::string_view text, bool steer) {
  std::string out = steer ? R"({"type":"user","steer":true,"message":{"role":"user","content":[{"type":"text","text":)"
                          : R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":)";
  json::write_string(out, text);
  out += "}]}}\n";
  return out;
}

// Without a thread id, no "threads continue" prefix is added. The effort flag needs both a
// requested effort and a probe that found "--effort". The tier adds --fast only for exactly
// "fast".
std::vector<std::string> arguments(const DriverStartOptions& options, const std::optional<std::string>& thread_id,
                                   bool effort) {
  std::vector<std::string> args;
  if (thread_id) args = {"threads", "continue", *thread_id};
  for (const char* flag : {"--execute", "--stream-json-thinking", "--stream-json-input", "--dangerously-allow-all"})
    args.emplace_back(flag);
  if (options.model) {
    args.emplace_back("--mode");
    args.push_back(*options.model);
  }
  if (options.reasoning_effort && effort) {
    args.emplace_back("--effort");
    args.push_back(*options.reasoning_effort);
  }
  if (options.service_tier && *options.service_tier == "fast") args.emplace_back("--fast");
  return args;
}

}  // namespace orvo::driver::amp
