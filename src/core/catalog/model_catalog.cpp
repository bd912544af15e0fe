// The model cache, the built-in lists, the label functions and the discoveries that run
// an agent program once and read what it printed. The RPC exchanges are in
// model_rpc.cpp.

#include "core/catalog/model_catalog.h"

#include <array>
#include <mutex>
#include <unordered_set>

#include "base/json_record.h"
#include "base/process.h"
#include "base/utf8.h"
#include "core/command_env/command_env.h"
#include "core/driver/deepseek/deepseek_pool.h"
#include "core/store/atomic_file.h"
#include "platform/paths.h"
#include "protocol/i18n.h"
#include "protocol/model/line_diff.h"

namespace orvo::model_catalog {

namespace fs = std::filesystem;

// Returns a pointer into `object` to the untrimmed text under `key`, or null when the key is
// missing, not text, or only whitespace; callers trim it themselves.
const std::string* detail::nonblank_text(const json::Value& object, std::string_view key) {
  const std::string* text = object.find_text(key);
  return text != nullptr && !utf8::trim(*text).empty() ? text : nullptr;
}

namespace {

using detail::nonblank_text;

// ---- Text helpers ------------------------------------------------------------------

std::string trimmed(std::string_view text) { return std::string(utf8::trim(text)); }
bool is_blank(std::string_view text) { return utf8::trim(text).empty(); }

// Decodes code points rather than testing bytes, so whitespace outside ASCII also counts when
// readers reject ids that contain spaces.
bool has_white_space(std::string_view text) {
  for (char32_t c : utf8::code_points(text)) {
    if (utf8::is_whitespace(c)) return true;
  }
  return false;
}

// Blank text, such as a translation that came back empty, gives no description rather than an
// empty one.
std::optional<std::string> description_of(std::string text) {
  if (is_blank(text)) return std::nullopt;
  return text;
}

ProviderModelOption option(std::string id, std::string label, std::optional<std::string> description = {}) {
  return ProviderModelOption{std::move(id), std::move(label),
                             description ? description_of(std::move(*description)) : std::nullopt};
}

ProviderModel entry(std::string id, std::string name) {
  ProviderModel m;
  m.id = std::move(id);
  m.name = std::move(name);
  return m;
}

// ---- Built-in option sets ----------------------------------------------------------

std::vector<ProviderModelOption> efforts(std::initializer_list<std::string_view> ids) {
  std::vector<ProviderModelOption> out;
  for (std::string_view id : ids) out.push_back(option(std::string(id), effort_label(id)));
  return out;
}

// Five effort levels with "high" as the default; with_efforts6 adds "ultracode" and keeps the same
// default.
void with_efforts5(ProviderModel& m) {
  m.reasoning_efforts = efforts({"low", "medium", "high", "xhigh", "max"});
  m.default_reasoning_effort = "high";
}

void with_efforts6(ProviderModel& m) {
  m.reasoning_efforts = efforts({"low", "medium", "high", "xhigh", "max", "ultracode"});
  m.default_reasoning_effort = "high";
}

// Both windows get translated labels, and "200k" is the default.
void with_context_windows(ProviderModel& m) {
  m.context_windows = {option("200k", i18n::translate("model_option.context_200k")),
                       option("1m", i18n::translate("model_option.context_1m"))};
  m.default_context_window = "200k";
}

// Only "fast" is offered as a tier; the default tier id "default" is not one of the listed
// options.
void with_fast_tier(ProviderModel& m, std::string_view description_key) {
  m.service_tiers = {option("fast", i18n::translate("model_option.fast"), i18n::translate(description_key))};
  m.default_service_tier = "default";
}

}  // namespace

// ---- Built-in lists ------------------------------------------------------------------

std::vector<ProviderModel> amp_models() {
  // The ids are effort names whose labels are translated from "model_option.<id>"; "medium" is the
  // default, and each entry gets the fast tier with its own description key.
  std::vector<ProviderModel> out;
  for (std::string_view id : {"low", "medium", "high", "ultra"}) {
    ProviderModel m = entry(std::string(id), i18n::translate("model_option." + std::string(id)));
    m.is_default = id == "medium";
    with_fast_tier(m, "model_option.amp_fast_description");
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<ProviderModel> claude_models() {
  enum class Efforts { none, five, six };
  struct Row {
    std::string_view id, name;
    Efforts efforts;
    bool windows;
  };
  // Each row chooses the effort set (none, five or six levels) and whether the 200k/1m context
  // windows apply. Rows are emitted in table order, and only claude-sonnet-5 is marked default.
  static constexpr std::array<Row, 9> rows = {{
      {"claude-fable-5", "Claude Fable 5", Efforts::six, true},
      {"claude-opus-5", "Claude Opus 5", Efforts::six, true},
      {"claude-opus-4-8", "Claude Opus 4.8", Efforts::six, true},
      {"claude-opus-4-7", "Claude Opus 4.7", Efforts::six, true},
      {"claude-opus-4-6", "Claude Opus 4.6", Efforts::five, true},
      {"claude-opus-4-5", "Claude Opus 4.5", Efforts::five, false},
      {"claude-sonnet-5", "Claude Sonnet 5", Efforts::six, true},
      {"claude-sonnet-4-6", "Claude Sonnet 4.6", Efforts::five, true},
      {"claude-haiku-4-5", "Claude Haiku 4.5", Efforts::none, false},
  }};
  std::vector<ProviderModel> out;
  for (const Row& row : rows) {
    ProviderModel m = entry(std::string(row.id), std::string(row.name));
    m.is_default = row.id == "claude-sonnet-5";
    if (row.efforts == Efforts::five) with_efforts5(m);
    if (row.efforts == Efforts::six) with_efforts6(m);
    if (row.windows) with_context_windows(m);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<ProviderModel> codex_models() {
  std::vector<ProviderModel> out;
  // Labels come from humanize_model_label, so "gpt-5.6-sol" becomes "GPT-5.6-Sol". Every entry
  // shares four efforts that default to "medium", plus the fast tier.
  for (std::string_view id : {"gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna", "gpt-5.5", "gpt-5.4"}) {
    ProviderModel m = entry(std::string(id), humanize_model_label(id));
    m.is_default = id == "gpt-5.6-sol";
    m.reasoning_efforts = efforts({"low", "medium", "high", "xhigh"});
    m.default_reasoning_effort = "medium";
    with_fast_tier(m, "model_option.fast_description");
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<ProviderModel> cursor_models() {
  ProviderModel m = entry("auto", i18n::translate("model_option.auto"));
  m.is_default = true;
  return {std::move(m)};
}

std::vector<ProviderModel> grok_models() {
  ProviderModel m = entry("grok-build", "Grok Build");
  m.is_default = true;
  return {std::move(m)};
}

std::vector<AgentPreset> harness_presets() {
  std::vector<AgentPreset> out;
  // Names and descriptions are translated from "agent_preset.<id>" and
  // "agent_preset.<id>_description". A blank description becomes none, and "standard" is the
  // default.
  for (std::string_view id : {"standard", "code", "minimal", "creator"}) {
    const std::string key = "agent_preset." + std::string(id);
    AgentPreset preset;
    preset.id = std::string(id);
    preset.name = i18n::translate(key);
    preset.description = description_of(i18n::translate(key + "_description"));
    preset.is_default = id == "standard";
    out.push_back(std::move(preset));
  }
  return out;
}

namespace {

// Writers of one provider's cache share its temporary file; they take turns.
std::mutex& cache_writer_lock(ProviderKind provider) {
  // A function-local static gives one mutex per provider kind for the whole process, indexed by
  // the enum value, so writers of different providers never wait on each other.
  static std::array<std::mutex, kProviderCount> locks;
  return locks[static_cast<std::size_t>(provider)];
}

// ---- One-shot runs ------------------------------------------------------------------

struct Ran {
  std::string out;  // raw bytes
  std::string err;
};

// The program with `args` in its own process group, under the run limit with capped
// outputs; nothing when it could not start or did not end in time (its group killed).
std::optional<Ran> run_once(const fs::path& binary, std::vector<std::string> args, const DiscoveryLimits& limits) {
  process::Command command = command_env::command(binary);
  command.args = std::move(args);
  // Its own process group lets a timeout kill any children the program started along with it.
  command.own_process_group = true;
  process::RunOptions options;
  // The run limit and output caps keep a hung or very talkative program from stalling discovery or
  // filling memory.
  options.limit = limits.run;
  options.stdout_cap = limits.output_cap;
  options.stderr_cap = limits.output_cap;
  options.spawner = &command_env::spawn;
  auto out = process::run(std::move(command), options);
  if (!out) return std::nullopt;
  return Ran{std::move(out->stdout_bytes), std::move(out->stderr_bytes)};
}

// Lossy decoding keeps invalid bytes from stopping the read, and the newline keeps stdout's last
// line from joining stderr's first.
std::string combined(const Ran& ran) { return utf8::lossy(ran.out) + "\n" + utf8::lossy(ran.err); }

std::optional<json::Value> run_json(const fs::path& binary, std::vector<std::string> args,
                                    const DiscoveryLimits& limits) {
  auto ran = run_once(binary, std::move(args), limits);
  if (!ran) return std::nullopt;
  // Only stdout is parsed as JSON and stderr is dropped; output that does not parse counts as no
  // answer.
  auto value = json::parse(ran->out);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

// ---- Discoveries ---------------------------------------------------------------------

std::vector<ProviderModel> discover_fx(const fs::path& binary, const DiscoveryLimits& limits) {
  // The model list is required. The status run is optional and only names the current model, so if
  // it fails no model is marked default.
  auto models = run_json(binary, {"models", "--json"}, limits);
  if (!models) return {};
  auto status = run_json(binary, {"status", "--json"}, limits);
  return read_fx_models(*models, status ? &*status : nullptr);
}

std::vector<ProviderModel> discover_kimi(const fs::path& binary, const DiscoveryLimits& limits) {
  // The JSON listing gives the models. The plain listing is read only for its "Default model:"
  // line, so without it no model is marked default.
  auto list = run_json(binary, {"provider", "list", "--json"}, limits);
  if (!list) return {};
  auto plain = run_once(binary, {"provider", "list"}, limits);
  if (!plain) return read_kimi_models(*list, std::nullopt);
  return read_kimi_models(*list, utf8::lossy(plain->out));
}

std::vector<ProviderModel> discover_text(const fs::path& binary, std::vector<ProviderModel> (*reader)(std::string_view),
                                         bool stdout_only, const DiscoveryLimits& limits) {
  // `reader` sees stdout alone when `stdout_only` is set, otherwise stdout and stderr joined by
  // combined().
  auto ran = run_once(binary, {"models"}, limits);
  if (!ran) return {};
  return reader(stdout_only ? utf8::lossy(ran->out) : combined(*ran));
}

// Keeps the first model of each id in the original order and drops later duplicates; for example,
// ids a, b, a leave a, b.
void dedupe_by_id(std::vector<ProviderModel>& models) {
  std::unordered_set<std::string> seen;
  std::vector<ProviderModel> kept;
  kept.reserve(models.size());
  for (auto& m : models) {
    if (seen.insert(m.id).second) kept.push_back(std::move(m));
  }
  models = std::move(kept);
}

namespace {

// The label of a model id's part: "gpt" and its kin by a fixed spelling, otherwise the
// first character upper-cased unless the part is a plain number.
std::string humanize_piece(std::string_view piece) {
  // The fixed spellings match case-insensitively, so "Gpt" also becomes "GPT".
  const std::string lower = utf8::ascii_lower(piece);
  if (lower == "ai") return "AI";
  if (lower == "gpt") return "GPT";
  if (lower == "xai") return "xAI";
  // A piece made only of digits and dots, such as "5.6", is kept exactly as written.
  const bool number = piece.find_first_not_of(".0123456789") == std::string_view::npos;
  if (number) return std::string(piece);
  // Upper-cases the first whole code point rather than the first byte, so a multi-byte letter is
  // never split.
  const std::size_t first = utf8::decode_next(piece).length;
  return utf8::to_upper(piece.substr(0, first)) + std::string(piece.substr(first));
}

}  // namespace

// ---- Cache ---------------------------------------------------------------------------

fs::path cache_path(ProviderKind provider) {
  // Falls back to <temp>/Orvo when the platform reports no cache folder; each provider gets
  // models/<lower id>.json under it.
  fs::path root = platform::cache_dir().value_or(platform::temp_dir() / "Orvo");
  return root / "models" / (std::string(provider_kind::lower_id(provider)) + ".json");
}

std::optional<std::vector<ProviderModel>> cached_models(ProviderKind provider) {
  // Reads only a regular file within the record-file bound. A read or decode failure, or an empty
  // list, counts as no cache, so callers keep their built-in models.
  auto text = atomic_file::read_regular_file(cache_path(provider), atomic_file::kMaxRecordFileBytes);
  if (!text) return std::nullopt;
  auto models = json::deserialize_json<std::vector<ProviderModel>>(*text);
  if (!models || models->empty()) return std::nullopt;
  return std::move(*models);
}

void store_cached_models(ProviderKind provider, const std::vector<ProviderModel>& models) {
  const fs::path path = cache_path(provider);
  // Creating folders and serializing happen before the lock, so only the replace holds it; any
  // failure quietly leaves the previous cache in place.
  if (!atomic_file::create_dirs(path.parent_path())) return;
  auto text = json::serialize(models);
  if (!text) return;
  // Writers of one provider share the temporary file, so the replace is serialized per provider.
  std::lock_guard lock(cache_writer_lock(provider));
  (void)atomic_file::replace_file(path, atomic_file::with_extension(path, "json.tmp"), *text);
}

// ---- Labels ----------------------------------------------------------------------------

std::string humanize_model_label(std::string_view id) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= id.size(); ++i) {
    // Splits on '-' and '_' and drops empty pieces, so "a--b" gives "A B".
    if (i == id.size() || id[i] == '-' || id[i] == '_') {
      if (i > start) pieces.push_back(humanize_piece(id.substr(start, i - start)));
      start = i + 1;
    }
  }
  // An empty id, or one made only of separators, gives an empty label.
  if (pieces.empty()) return {};
  // Pieces are joined with '-' only when the first one is GPT: "gpt-5.6-sol" gives "GPT-5.6-Sol",
  // while "claude_opus" gives "Claude Opus".
  const std::string_view separator = pieces.front() == "GPT" ? "-" : " ";
  std::string out = pieces.front();
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    out += separator;
    out += pieces[i];
  }
  return out;
}

std::string effort_label(std::string_view effort) {
  struct Known {
    std::string_view id, key;
  };
  static constexpr std::array<Known, 9> known = {{
      {"none", "model_option.none"},
      {"minimal", "model_option.minimal"},
      {"low", "model_option.low"},
      {"medium", "model_option.medium"},
      {"high", "model_option.high"},
      {"xhigh", "model_option.extra_high"},
      {"max", "model_option.max"},
      {"ultra", "model_option.ultra"},
      {"ultracode", "model_option.ultracode"},
  }};
  // Known effort ids get translated labels. Any other id is humanized, so "extra_fast" becomes
  // "Extra Fast".
  for (const Known& k : known) {
    if (k.id == effort) return i18n::translate(k.key);
  }
  return humanize_model_label(effort);
}

std::string strip_ansi_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // After ESC, everything up to and including the next ASCII letter is dropped, which ends a CSI
  // sequence; "\x1b[31mgpt\x1b[0m" becomes "gpt".
  bool in_escape = false;
  for (char c : text) {
    if (in_escape) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) in_escape = false;
      continue;
    }
    if (c == '\x1b') {
      in_escape = true;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// ---- Readers of one-shot output ------------------------------------------------------

std::vector<ProviderModel> read_cursor_models(std::string_view combined_text) {
  std::vector<ProviderModel> out;
  const std::string text = strip_ansi_escapes(combined_text);
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = utf8::trim(raw);
    // Skips blank lines, headings ending in ':' and bare header words.
    if (line.empty() || line.ends_with(':')) continue;
    const std::string lower = utf8::ascii_lower(line);
    if (lower == "available models" || lower == "models" || lower == "model") continue;
    // Removes one leading '-', '*' or bullet marker.
    if (line.starts_with('-') || line.starts_with('*')) {
      line = utf8::trim(line.substr(1));
    } else if (line.starts_with("\u2022")) {
      line = utf8::trim(line.substr(std::string_view("\u2022").size()));
    }
    // The default mark is found case-insensitively, but only the four listed spellings of the
    // markers are erased from the text.
    const bool is_default = utf8::ascii_lower(line).find("(default)") != std::string::npos;
    std::string cleaned(line);
    for (std::string_view marker : {"(default)", "(Default)", "(current)", "(Current)"}) {
      for (auto at = cleaned.find(marker); at != std::string::npos; at = cleaned.find(marker, at)) {
        cleaned.erase(at, marker.size());
      }
    }
    const std::string rest_of_line = trimmed(cleaned);
    // Usage and error text is not a model row.
    if (rest_of_line.empty() || rest_of_line.find("Usage:") != std::string::npos ||
        rest_of_line.find("error:") != std::string::npos) {
      continue;
    }
    std::string_view whole = rest_of_line;
    // The id ends at the first tab, else at the first double space, else at " - ". For example,
    // "gpt-5  GPT 5" gives id "gpt-5" and name "GPT 5".
    std::size_t at = whole.find('\t');
    std::size_t width = 1;
    if (at == std::string_view::npos) {
      at = whole.find("  ");
      width = 2;
    }
    if (at == std::string_view::npos) {
      at = whole.find(" - ");
      width = 3;
    }
    // Without a separator the whole line is the id, and because rest then equals id, the name is
    // humanized from it.
    std::string id(whole), rest(whole);
    if (at != std::string_view::npos && !is_blank(whole.substr(0, at))) {
      id = trimmed(whole.substr(0, at));
      rest = trimmed(whole.substr(at + width));
    }
    // An id that still contains whitespace means the line was prose, not a model row.
    if (has_white_space(id)) continue;
    std::string name = rest != id ? rest : humanize_model_label(id);
    ProviderModel m = entry(std::move(id), std::move(name));
    m.is_default = is_default;
    out.push_back(std::move(m));
  }
  return out;
}

// Returns the value of the first "Default model:" line whose value is not blank; lines with a
// blank value are passed over.
std::optional<std::string> default_model_line(std::string_view text) {
  constexpr std::string_view kPrefix = "Default model:";
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = utf8::trim(raw);
    if (!line.starts_with(kPrefix)) continue;
    std::string_view value = utf8::trim(line.substr(kPrefix.size()));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::vector<ProviderModel> read_grok_models(std::string_view combined_text) {
  const std::string text = strip_ansi_escapes(combined_text);
  const auto default_id = default_model_line(text);
  std::vector<ProviderModel> out;
  // Models count only after the exact "Available models:" heading, and only bulleted lines; the
  // flag is never reset afterwards.
  bool in_list = false;
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = utf8::trim(raw);
    if (line == "Available models:") {
      in_list = true;
      continue;
    }
    if (line.empty() || !in_list) continue;
    if (!line.starts_with('-') && !line.starts_with('*')) continue;
    line = utf8::trim(line.substr(1));
    // The "(default)" suffix is only removed to clean the id. The default itself comes from the
    // "Default model:" line.
    if (line.ends_with("(default)")) line.remove_suffix(std::string_view("(default)").size());
    line = utf8::trim(line);
    if (line.empty() || has_white_space(line)) continue;
    ProviderModel m = entry(std::string(line), humanize_model_label(line));
    m.is_default = default_id && *default_id == line;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<ProviderModel> read_opencode_models(std::string_view stdout_text) {
  std::vector<ProviderModel> out;
  for (std::string_view raw : split_lines(stdout_text)) {
    // Escapes are stripped line by line. A line is kept only if it is one whitespace-free word
    // with text on both sides of its first slash; "acme/gpt-5" gives name "GPT-5" and sub-provider
    // "Acme".
    const std::string stripped = strip_ansi_escapes(raw);
    std::string_view word = utf8::trim(stripped);
    if (word.empty() || has_white_space(word)) continue;
    const auto slash = word.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == word.size()) continue;
    ProviderModel m = entry(std::string(word), humanize_model_label(word.substr(slash + 1)));
    m.sub_provider = humanize_model_label(word.substr(0, slash));
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<ProviderModel> read_fx_models(const json::Value& models, const json::Value* status) {
  std::optional<std::string> current;
  if (status != nullptr) {
    // The trimmed current model from status marks the matching trimmed id as the default.
    if (const std::string* model = nonblank_text(*status, "model")) current = trimmed(*model);
  }
  std::vector<ProviderModel> out;
  const json::Value* ids = models.find("ids");
  // Without an "ids" array there are no models; entries that are not text or are blank are
  // skipped.
  if (ids == nullptr || !ids->is_array()) return out;
  for (const json::Value& element : ids->as_array()) {
    const std::string* text = element.if_string();
    if (text == nullptr || is_blank(*text)) continue;
    const std::string s = trimmed(*text);
    ProviderModel m;
    m.id = s;
    // An id with a slash is named from the part after it, and a leading slash gives no
    // sub-provider.
    if (const auto slash = s.find('/'); slash != std::string::npos) {
      m.name = humanize_model_label(std::string_view(s).substr(slash + 1));
      if (slash != 0) m.sub_provider = humanize_model_label(std::string_view(s).substr(0, slash));
    } else {
      m.name = humanize_model_label(s);
    }
    m.is_default = current && *current == s;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<ProviderModel> read_kimi_models(const json::Value& list, std::optional<std::string_view> plain_list) {
  std::optional<std::string> default_id;
  // The default id comes from the plain listing's "Default model:" line and is compared with the
  // whole key.
  if (plain_list) default_id = default_model_line(strip_ansi_escapes(*plain_list));
  std::vector<ProviderModel> out;
  const json::Value* models = list.find("models");
  if (models == nullptr || !models->is_object()) return out;
  // Each member key of the "models" object is an id, taken in the object's order; blank keys are
  // skipped.
  for (const json::Member& member : models->as_object()) {
    const std::string& key = member.key;
    if (is_blank(key)) continue;
    const json::Value& value = member.value;
    const auto slash = key.find('/');
    const std::string_view provider_part = slash == std::string::npos ? std::string_view()
                                                                      : std::string_view(key).substr(0, slash);
    const std::string_view model_part = slash == std::string::npos ? std::string_view(key)
                                                                   : std::string_view(key).substr(slash + 1);
    ProviderModel m;
    m.id = key;
    // Name precedence: displayName trimmed, else the model field humanized, else the key's part
    // after the slash humanized.
    if (const std::string* display = nonblank_text(value, "displayName")) {
      m.name = trimmed(*display);
    } else if (const std::string* model = nonblank_text(value, "model")) {
      m.name = humanize_model_label(utf8::trim(*model));
    } else {
      m.name = humanize_model_label(model_part);
    }
    if (slash != std::string::npos && !is_blank(provider_part)) m.sub_provider = humanize_model_label(provider_part);
    m.is_default = default_id && *default_id == key;
    // Efforts come from the supportEfforts strings, trimmed and labelled; blank and non-text
    // entries are skipped.
    if (const json::Value* supported = value.find("supportEfforts"); supported != nullptr && supported->is_array()) {
      for (const json::Value& e : supported->as_array()) {
        const std::string* text = e.if_string();
        if (text == nullptr || is_blank(*text)) continue;
        std::string id = trimmed(*text);
        std::string label = effort_label(id);
        m.reasoning_efforts.push_back(ProviderModelOption{std::move(id), std::move(label), std::nullopt});
      }
    }
    // defaultEffort is kept only when it matches a listed effort, so a default the model does not
    // list leaves none.
    if (const std::string* wanted = value.find_text("defaultEffort"); wanted != nullptr) {
      const std::string w = trimmed(*wanted);
      for (const auto& o : m.reasoning_efforts) {
        if (o.id == w) {
          m.default_reasoning_effort = w;
          break;
        }
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Asked of a pooled Harness server, which stays with the tasks that share it (or stops
// with this lease when none does). A failed preset request leaves the built-in presets.
std::vector<ProviderModel> discover_harness(const fs::path& binary, std::optional<std::vector<AgentPreset>>& presets) {
  std::vector<ProviderModel> found;
  auto lease = driver::deepseek::acquire(binary);
  // Without a lease there is no server, so the list is empty and `presets` is left untouched.
  if (!lease) return found;
  const driver::ServerAddress server = (*lease)->server().address();
  // Models are read only from a "groups" array in the answer; any other answer leaves the list
  // empty.
  if (auto models = driver::deepseek::client_request(server, "llm.models", json::Value::object())) {
    if (const json::Value* groups = models->find("groups"); groups && groups->is_array())
      found = read_harness_groups(*groups);
  }
  // `presets` is set only when the preset request answers. If the answer has no "presets" field,
  // read_harness_presets is given a null value.
  if (auto listed = driver::deepseek::client_request(server, "agentPreset.list", json::Value::object())) {
    const json::Value* list = listed->find("presets");
    presets = read_harness_presets(list ? *list : json::Value());
  }
  return found;
}

}  // namespace orvo::model_catalog
