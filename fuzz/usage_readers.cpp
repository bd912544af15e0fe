// Any bytes as the lines of a Claude Code transcript and of a Codex session log, as an
// RFC 3339 time, and as the answers of the plan usage endpoints: the readers never
// crash, and every record they take is aggregated without overflow.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/usage/plan_usage.h"
#include "core/usage/usage.h"
#include "core/usage/usage_history.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<usage_history::UsageRecord> records;
  for (UsageProvider provider : {UsageProvider::claude, UsageProvider::codex}) {
    usage_history::LogReader reader(provider);
    for (std::string_view rest = text; !rest.empty();) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (json::valid_utf8(line)) reader.line(line, records);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
  }
  std::vector<const usage_history::UsageRecord*> pointers;
  for (const auto& r : records) pointers.push_back(&r);
  usage_history::ModelRateTable table;
  table.rates["gpt-5"] = usage_history::ModelRate{1e-6, 2e-6, 1e-7, 1e-6};
  using namespace std::chrono;
  (void)usage_history::aggregate(pointers, year_month_day{1970y, January, 1d}, year_month_day{9999y, December, 31d},
                                 {"/a", ""}, table);

  (void)usage::rfc3339_millis(text);
  if (auto value = json::parse(text)) {
    (void)usage::codex_plan_usage_from_json(*value);
    (void)usage::grok_plan_usage_from_billing(*value);
  }
  return 0;
}
