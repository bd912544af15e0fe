// The orvo_js_repl MCP server in the configuration of agents that read MCP servers only
// from their own configuration: OpenCode's OPENCODE_CONFIG_CONTENT and an isolated Grok
// Build home.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/json.h"
#include "base/utf8.h"
#include "core/computer_use/computer_use.h"
#include "core/store/atomic_file.h"
#include "platform/user.h"

namespace orvo::computer_use {

namespace fs = std::filesystem;

namespace {

// Paths are bytes, but the JSON and TOML below hold text, so a path that is not valid UTF-8 is
// converted lossily instead of failing.
std::string text_of(const fs::path& p) { return utf8::lossy(p.string()); }

// Starts from the user's OPENCODE_CONFIG_CONTENT when it is set, or from an empty object. It then
// adds the orvo_js_repl server under "mcp", adds the skill file to "instructions", and returns the
// whole object as JSON text. Every other key the user set is carried over.
Result<std::string> opencode_config(const ComputerUseRuntime& runtime) {
  json::Value config = json::Value::object();
  if (const char* given = std::getenv("OPENCODE_CONFIG_CONTENT")) {
    const std::string_view text(given);
    if (!utf8::is_valid(text)) return fail("OPENCODE_CONFIG_CONTENT is not valid UTF-8");
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(parsed.error().to_error().context("OPENCODE_CONFIG_CONTENT is invalid JSON"));
    if (!parsed->is_object()) return fail("OPENCODE_CONFIG_CONTENT must contain a JSON object");
    config = std::move(*parsed);
  }

  // An existing "mcp" that is not an object is reported as an error instead of being replaced, so
  // a user setting is never dropped silently. The same holds for "instructions" below.
  json::Value* mcp = config.find("mcp");
  if (!mcp) mcp = &config.push("mcp", json::Value::object());
  if (!mcp->is_object()) return fail("OPENCODE_CONFIG_CONTENT.mcp must be a JSON object");
  json::Value entry = json::Value::object();
  entry.push("type", "local");
  json::Value command = json::Value::array();
  command.push(text_of(runtime.js_repl));
  entry.push("command", std::move(command));
  entry.push("enabled", true);
  json::Value environment = json::Value::object();
  environment.push("ORVO_COMPUTER_USE_SERVER", text_of(runtime.command));
  environment.push("ORVO_COMPUTER_USE_PROCESS_DIRECTORY", text_of(runtime.process_directory));
  entry.push("environment", std::move(environment));
  // Any entry the user already had under the name orvo_js_repl gets this one instead; other
  // servers stay as they were.
  mcp->set("orvo_js_repl", std::move(entry));

  json::Value* instructions = config.find("instructions");
  if (!instructions) instructions = &config.push("instructions", json::Value::array());
  if (!instructions->is_array()) return fail("OPENCODE_CONFIG_CONTENT.instructions must be a JSON array");
  const std::string skill = text_of(runtime.skill_file);
  // The skill path is appended only when no string in the array equals it exactly. For example,
  // ["a.md"] becomes ["a.md", skill], and a second run leaves it unchanged. The same file spelled
  // another way would still be added.
  bool listed = false;
  for (const json::Value& item : instructions->as_array()) {
    if (const std::string* s = item.if_string(); s && *s == skill) listed = true;
  }
  if (!listed) instructions->push(skill);
  return json::to_string(config);
}

// GROK_HOME, when present, is used as given; otherwise the home folder is needed to form ~/.grok.
Result<fs::path> user_grok_home() {
  if (const char* given = std::getenv("GROK_HOME")) return fs::path(given);
  auto home = platform::home_dir();
  if (!home) return fail("home directory is unavailable");
  return *home / ".grok";
}

// Builds the isolated home's config.toml from the user's one. The user's file is read up to
// kMaxAgentFileBytes, and a missing file counts as empty. The file must be UTF-8 and valid TOML.
// The orvo_js_repl server is then put into mcp_servers, and the result is returned with a trailing
// newline.
Result<std::string> grok_config_text(const RuntimePaths& paths, const fs::path& user_config) {
  std::string text;
  if (auto read = atomic_file::read_regular_file(user_config, atomic_file::kMaxAgentFileBytes)) {
    text = std::move(*read);
  } else if (read.error().kind() != ErrorKind::not_found) {
    return std::unexpected(std::move(read.error()).context("could not read " + user_config.string()));
  }
  if (!utf8::is_valid(text)) {
    return std::unexpected(Error("stream did not contain valid UTF-8", ErrorKind::invalid_data)
                               .context("could not read " + user_config.string()));
  }

  toml::table table;
  // A file that is empty or only whitespace yields an empty table without parsing.
  if (!utf8::trim(text).empty()) {
    std::string_view body(text);
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    try {
      table = toml::parse(body);
    } catch (const toml::parse_error& e) {
      const auto& where = e.source().begin;
      return std::unexpected(Error(fmt::format("{} at line {} column {}", e.description(), where.line, where.column),
                                   ErrorKind::invalid_data)
                                 .context("Grok config.toml is invalid TOML"));
    }
  }

  toml::node* servers = table.get("mcp_servers");
  // A missing mcp_servers is created as an empty table. An existing one that is not a table fails
  // instead of being overwritten.
  if (!servers) servers = &table.insert_or_assign("mcp_servers", toml::table{}).first->second;
  toml::table* server_table = servers->as_table();
  if (!server_table) return fail("Grok config.toml mcp_servers must be a table");
  toml::table env;
  env.insert_or_assign("ORVO_COMPUTER_USE_SERVER", text_of(paths.command));
  env.insert_or_assign("ORVO_COMPUTER_USE_PROCESS_DIRECTORY", text_of(paths.process_directory));
  toml::table entry;
  entry.insert_or_assign("command", text_of(paths.js_repl));
  entry.insert_or_assign("args", toml::array{});
  entry.insert_or_assign("env", std::move(env));
  entry.insert_or_assign("enabled", true);
  // insert_or_assign replaces a user server of the same name and keeps all the others.
  server_table->insert_or_assign("orvo_js_repl", std::move(entry));

  // Formatting can throw, so the exception is turned into an error here.
  try {
    std::ostringstream out;
    out << toml::toml_formatter(table) << '\n';
    return out.str();
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()).context("could not encode Grok Computer Use configuration"));
  }
}

}  // namespace

// Builds <process_directory>/grok-home. Every entry of the user's Grok home except the auth and
// config files is symlinked into it. A generated config.toml is written, and the result names the
// isolated home, the auth file and the skill text. mkdir fails when the folder already exists, so
// each process directory gets this home built once.
Result<GrokHome> prepare_grok_home(const RuntimePaths& paths) {
  auto user_home = user_grok_home();
  if (!user_home) return std::unexpected(std::move(user_home.error()));

  const fs::path isolated = paths.process_directory / "grok-home";
  // mkdir's mode is reduced by the umask, so the chmod below is what sets exactly 0700; it is
  // retried only on EINTR.
  if (::mkdir(isolated.c_str(), 0777) != 0) {
    return std::unexpected(os_error(errno).context("could not create isolated Grok home " + isolated.string()));
  }
  while (::chmod(isolated.c_str(), 0700) != 0) {
    if (errno != EINTR) {
      return std::unexpected(os_error(errno).context("could not secure isolated Grok home " + isolated.string()));
    }
  }

  std::error_code ec;
  // A missing or unreadable user home is not an error: the isolated home then holds only the
  // generated config.toml.
  if (fs::is_directory(*user_home, ec)) {
    fs::directory_iterator it(*user_home, ec);
    if (ec) return std::unexpected(os_error(ec).context("could not read Grok home " + user_home->string()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path name = it->path().filename();
      const std::string& n = name.native();
      // config.toml is written fresh below. The auth file is handed over by path in grok_auth_path
      // instead of being linked, and the lock file is skipped with it.
      if (n == "auth.json" || n == "auth.json.lock" || n == "config.toml") continue;
      const fs::path target = *user_home / name;
      // Each link points at the entry in the user's home, so it shows that entry as it is now. The
      // new folder is empty, so a name clash cannot happen here.
      if (::symlink(target.c_str(), (isolated / name).c_str()) != 0) {
        return std::unexpected(os_error(errno).context("could not mirror Grok runtime resource " + target.string()));
      }
    }
    // An error while advancing the iterator ends the loop with ec set, and it is reported here.
    if (ec) return std::unexpected(os_error(ec));
  }

  // The user's own config.toml is the base, so their other settings and servers carry over into
  // the isolated home.
  auto config = grok_config_text(paths, *user_home / "config.toml");
  if (!config) return std::unexpected(std::move(config.error()));
  const fs::path isolated_config = isolated / "config.toml";
  if (auto written = atomic_file::write_file(isolated_config, *config); !written) {
    return std::unexpected(
        std::move(written.error()).context("could not write isolated Grok config " + isolated_config.string()));
  }

  GrokHome result;
  result.grok_home = isolated;
  // GROK_AUTH_PATH is taken as given. Otherwise the user's auth.json is used only when it is a
  // regular file, and if neither applies no auth path is set.
  if (const char* given = std::getenv("GROK_AUTH_PATH")) {
    result.grok_auth_path = fs::path(given);
  } else if (fs::is_regular_file(*user_home / "auth.json", ec)) {
    result.grok_auth_path = *user_home / "auth.json";
  }
  // The skill file's contents become the Grok rules. A read failure here fails the call after the
  // isolated home has already been filled.
  auto rules = atomic_file::read_file(paths.skill_file);
  if (!rules) {
    return std::unexpected(
        std::move(rules.error()).context("could not read Orvo Computer Use skill " + paths.skill_file.string()));
  }
  result.grok_rules = std::move(*rules);
  return result;
}

// OpenCode gets JSON text for OPENCODE_CONFIG_CONTENT. Every other provider takes the isolated
// Grok home path, so only one of the two optional fields is ever set.
Result<ComputerUseAgentConfig> prepare_agent_mcp_config(ProviderKind provider, PreviewSink sink) {
  auto runtime = prepare_runtime(std::move(sink));
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  // Returning an error below releases the runtime, which removes the process directory
  // and whatever was built in it.
  ComputerUseAgentConfig config{.runtime = std::move(*runtime), .opencode_config = std::nullopt, .grok = std::nullopt};
  if (provider == ProviderKind::open_code) {
    auto text = opencode_config(config.runtime);
    if (!text) return std::unexpected(std::move(text.error()));
    config.opencode_config = std::move(*text);
  } else {
    // The runtime's four paths in RuntimePaths' field order: command, js_repl, skill_file,
    // process_directory.
    auto grok = prepare_grok_home(RuntimePaths{config.runtime.command, config.runtime.js_repl,
                                               config.runtime.skill_file, config.runtime.process_directory});
    if (!grok) return std::unexpected(std::move(grok.error()));
    config.grok = std::move(*grok);
  }
  return config;
}

}  // namespace orvo::computer_use
