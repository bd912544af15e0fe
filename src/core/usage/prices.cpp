// The model price table: the LiteLLM project's price list reduced to four prices per
// model, kept for a day in usage-model-rates.json beside app.db.

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/utf8.h"
#include "core/store/atomic_file.h"
#include "core/usage/usage.h"
#include "core/usage/usage_history.h"

namespace orvo::usage_history {

using usage::saturating_sub;
using usage::wall_clock_ms;

namespace {

namespace fs = std::filesystem;

// The default price source, replaced by ORVO_MODEL_PRICES_URL when that variable is set and
// non-empty.
constexpr std::string_view kPriceListUrl =
    "https://raw.githubusercontent.com/BerriAI/litellm/main/model_prices_and_context_window.json";

// Rejects missing, non-numeric, NaN and infinite values, so no downloaded price can be non-finite.
std::optional<double> finite_number(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  auto d = v->number_f64();
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// The cache file's contents: the download time in milliseconds and four prices per normalized
// model name.
struct StoredTable {
  std::int64_t fetched_at_ms = 0;
  std::unordered_map<std::string, ModelRate> rates;
};

// Any flaw rejects the whole file: an unreadable file, a missing or out-of-range fetched_at_ms,
// empty rates, or any entry with fewer than four numbers. Prices beyond the fourth are ignored.
std::optional<StoredTable> read_stored(const fs::path& path) {
  auto text = atomic_file::read_file(path);
  if (!text) return std::nullopt;
  auto root = json::parse(*text);
  if (!root || !root->is_object()) return std::nullopt;
  StoredTable stored;
  const json::Value* fetched = root->find("fetched_at_ms");
  if (fetched == nullptr) return std::nullopt;
  // The time may parse as signed or unsigned. An unsigned value above INT64_MAX is rejected rather
  // than wrapped.
  if (fetched->kind() == json::Kind::i64) stored.fetched_at_ms = fetched->as_i64();
  else if (fetched->kind() == json::Kind::u64 && fetched->as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
    stored.fetched_at_ms = static_cast<std::int64_t>(fetched->as_u64());
  else return std::nullopt;
  const json::Value* rates = root->find("rates");
  if (rates == nullptr || !rates->is_object() || rates->as_object().empty()) return std::nullopt;
  for (const auto& member : rates->as_object()) {
    const json::Array* prices = member.value.if_array();
    if (prices == nullptr || prices->size() < 4) return std::nullopt;
    std::array<double, 4> p{};
    for (std::size_t i = 0; i < 4; ++i) {
      if (!(*prices)[i].is_number()) return std::nullopt;
      p[i] = *(*prices)[i].number_f64();
    }
    stored.rates[member.key] = ModelRate{p[0], p[1], p[2], p[3]};
  }
  return stored;
}

// Entries without finite input and output prices are dropped, and a missing cache price falls back
// to the input price. Names are normalized, so "a/gpt-x" and "gpt-x" land on one key and the later
// one wins.
std::unordered_map<std::string, ModelRate> reduce(const json::Value& list) {
  std::unordered_map<std::string, ModelRate> rates;
  for (const auto& member : list.as_object()) {
    if (!member.value.is_object()) continue;
    auto input = finite_number(member.value.find("input_cost_per_token"));
    auto output = finite_number(member.value.find("output_cost_per_token"));
    if (!input || !output) continue;
    const ModelRate rate{*input, *output,
                         finite_number(member.value.find("cache_read_input_token_cost")).value_or(*input),
                         finite_number(member.value.find("cache_creation_input_token_cost")).value_or(*input)};
    rates.insert_or_assign(normalize_model_name(member.key), rate);
  }
  return rates;
}

std::optional<std::unordered_map<std::string, ModelRate>> download(const RateTableOptions& options) {
  auto response = usage::http_get(options.url, {"Accept: application/json"}, options.curl);
  // A non-200 status, a parse failure or an empty reduced table all count as failure, which leaves
  // the caller on the old cache.
  if (!response || response->status != 200) return std::nullopt;
  auto list = json::parse(response->body);
  if (!list || !list->is_object()) return std::nullopt;
  auto rates = reduce(*list);
  if (rates.empty()) return std::nullopt;
  return rates;
}

// Writes the layout read_stored expects: fetched_at_ms, then each name mapped to [input, output,
// cache_read, cache_creation].
void store(const fs::path& path, std::int64_t fetched_at_ms, const std::unordered_map<std::string, ModelRate>& rates) {
  std::string out = "{\"fetched_at_ms\":";
  json::write_i64(out, fetched_at_ms);
  out += ",\"rates\":{";
  bool first = true;
  for (const auto& [name, rate] : rates) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, name);
    out += ":[";
    json::write_f64(out, rate.input);
    out += ',';
    json::write_f64(out, rate.output);
    out += ',';
    json::write_f64(out, rate.cache_read);
    out += ',';
    json::write_f64(out, rate.cache_creation);
    out += ']';
  }
  out += "}}";
  (void)atomic_file::write_file(path, out);  // a failed write only means downloading again next time
}

}  // namespace

RateTableOptions RateTableOptions::from_environment() {
  RateTableOptions options;
  const char* url = std::getenv("ORVO_MODEL_PRICES_URL");
  options.url = url != nullptr && *url != '\0' ? std::string(url) : std::string(kPriceListUrl);
  options.curl = usage::kCurlPath;
  return options;
}

// Trims, lowercases and keeps only the part after the last slash, so " Vendor/Model-X " becomes
// "model-x".
std::string normalize_model_name(std::string_view name) {
  std::string lower = utf8::ascii_lower(utf8::trim(name));
  if (std::size_t slash = lower.rfind('/'); slash != std::string::npos) lower.erase(0, slash + 1);
  return lower;
}

// Bare family names get no price even if the table holds an entry under them.
std::optional<ModelRate> model_rate(const ModelRateTable& table, std::string_view model) {
  const std::string key = normalize_model_name(model);
  if (key.empty()) return std::nullopt;
  for (std::string_view family : {"opus", "haiku", "fable", "sonnet", "synthetic", "<synthetic>"}) {
    if (key == family) return std::nullopt;
  }
  auto it = table.rates.find(key);
  if (it == table.rates.end()) return std::nullopt;
  return it->second;
}

// A cache younger than kRateTableMaxAgeMs is used without downloading. Otherwise a download is
// tried and saved with now as its time. If it fails, a stale cache is still returned as cached,
// and with neither the table is empty.
ModelRateTable load_rate_table(const fs::path& folder, const RateTableOptions& options) {
  const fs::path path = folder / kRateFileName;
  std::optional<StoredTable> stored = read_stored(path);
  // An injected now_ms replaces the wall clock for the age check and for the stored fetch time.
  const std::int64_t now = options.now_ms.value_or(wall_clock_ms());
  if (stored && saturating_sub(now, stored->fetched_at_ms) < kRateTableMaxAgeMs) {
    return ModelRateTable{std::move(stored->rates), PricingStatus::cached};
  }
  if (auto rates = download(options)) {
    store(path, now, *rates);
    return ModelRateTable{std::move(*rates), PricingStatus::fresh};
  }
  if (stored) return ModelRateTable{std::move(stored->rates), PricingStatus::cached};
  return ModelRateTable{};
}

}  // namespace orvo::usage_history
