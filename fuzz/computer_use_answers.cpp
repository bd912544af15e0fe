// What the Computer Use helper writes back to orvo_js_repl: each line read while
// request 2 waits, and the value a sky operation makes of a result. A line is passed
// over only when it cannot be the answer to 2; get_app_state always answers its three
// members, a screenshot only as {url}.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "js_repl/computer_use_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t lf = input.find('\n');
    const std::string_view line = input.substr(0, lf);
    input.remove_prefix(lf == std::string_view::npos ? input.size() : lf + 1);

    if (!utf8::is_valid(line)) continue;  // the reader fails such a line before parsing it
    auto answer = js_repl::helper_answer(line, 2);
    if (!answer) {
      auto parsed = json::parse(utf8::trim(line));
      if (!parsed) __builtin_trap();
      if (parsed->is_object() && parsed->find_u64("id") == std::uint64_t{2}) __builtin_trap();
      continue;
    }
    if (!*answer) continue;
    for (std::string_view name : {"list_apps", "get_app_state", "click"}) {
      auto value = js_repl::sky_value(name, **answer, json::Value("app"));
      if (name == "click" && (!value || !value->is_null())) __builtin_trap();
      if (name != "get_app_state") continue;
      if (!value || value->as_object().size() != 3 || !value->find("text")->is_string()) __builtin_trap();
      const json::Value* shot = value->find("screenshot");
      if (!shot->is_null() && (!shot->is_object() || !shot->find_text("url"))) __builtin_trap();
    }
  }
  return 0;
}
