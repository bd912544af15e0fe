// The usage history's figures from the records of one scan: duplicates removed, the
// window kept, costs priced, and the totals and lists in their orders.

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/usage/usage_history.h"
#include "platform/local_time.h"
#include "protocol/path_components.h"

namespace orvo::usage_history {

namespace {

using namespace std::chrono;

constexpr std::size_t kProviders = 2;

std::size_t index_of(UsageProvider p) { return static_cast<std::size_t>(p); }

year_month_day month_of(year_month_day day) { return year_month_day{day.year(), day.month(), std::chrono::day{1}}; }

std::uint64_t record_tokens(const UsageRecord& r) {
  return saturating_add(saturating_add(r.input, r.cache_read), saturating_add(r.cache_creation, r.output));
}

double share(double part, double whole) { return whole == 0.0 ? 0.0 : part / whole; }
double share(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

struct Bucket {
  UsageTotals totals;
  double cost = 0.0;
  double savings = 0.0;
  std::uint64_t records = 0;
  std::uint64_t unpriced = 0;
  std::uint64_t reported = 0;
  std::uint64_t tokens() const {
    return saturating_add(saturating_add(totals.uncached_input, totals.cached_input),
                          saturating_add(totals.cache_creation, totals.output));
  }
};

using BucketKey = std::tuple<sys_days, std::size_t, std::string>;  // day, provider, model

struct ProjectAccumulator {
  double cost = 0.0;
  std::uint64_t tokens = 0;
  ProviderSplits by_provider{};
  std::set<std::pair<std::size_t, std::string>> sessions;
  std::unordered_map<std::string, double> model_costs;
  std::optional<year_month_day> last_day;
};

void add_split(ProviderSplit& split, double cost, std::uint64_t tokens) {
  split.cost_usd += cost;
  split.total_tokens = saturating_add(split.total_tokens, tokens);
}

void add_totals(UsageTotals& into, const UsageTotals& from) {
  into.uncached_input = saturating_add(into.uncached_input, from.uncached_input);
  into.cached_input = saturating_add(into.cached_input, from.cached_input);
  into.cache_creation = saturating_add(into.cache_creation, from.cache_creation);
  into.output = saturating_add(into.output, from.output);
  into.reasoning = saturating_add(into.reasoning, from.reasoning);
}

ModelCosts by_cost(std::unordered_map<std::string, double> costs) {
  ModelCosts out(costs.begin(), costs.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

ProjectUsage project_usage(const std::string& key, ProjectAccumulator& acc, double total_cost) {
  ProjectUsage p;
  p.path = key;
  p.cost_usd = acc.cost;
  p.total_tokens = acc.tokens;
  p.by_provider = acc.by_provider;
  p.sessions = acc.sessions.size();
  p.cost_share = share(acc.cost, total_cost);
  p.last_day = acc.last_day;
  p.top_models = by_cost(std::move(acc.model_costs));
  return p;
}

}  // namespace

std::string project_key(std::string_view cwd, const std::vector<std::string>& roots) {
  if (cwd.empty()) return {};
  const std::filesystem::path folder{std::string(cwd)};
  for (const std::string& root : roots) {
    if (root.empty() || paths::starts_with(folder, root)) return root;
  }
  return std::string(cwd);
}

UsageHistory aggregate(const std::vector<const UsageRecord*>& records, year_month_day first, year_month_day last,
                       const std::vector<std::string>& roots, const ModelRateTable& table) {
  std::unordered_set<std::string_view> keys;
  keys.reserve(records.size());
  std::map<BucketKey, Bucket> buckets;
  std::set<std::pair<std::size_t, std::string>> sessions;
  std::set<std::tuple<sys_days, std::size_t, std::string>> month_sessions;
  std::unordered_map<std::string, ProjectAccumulator> projects;

  // Many records share a model and a folder: each is priced and placed once.
  platform::LocalDateCache dates;
  std::unordered_map<std::string_view, std::optional<ModelRate>> rates;
  std::unordered_map<std::string_view, std::string> project_keys;
  const UsageRecord* prev = nullptr;  // the last record counted
  sys_days prev_day{};
  Bucket* prev_bucket = nullptr;
  ProjectAccumulator* prev_project = nullptr;
  double* prev_model_cost = nullptr;
  for (const UsageRecord* r : records) {
    if (r->dedup_key && !keys.insert(*r->dedup_key).second) continue;
    auto day = dates.date(r->timestamp_ms);
    if (!day || *day < first || *day > last) continue;

    auto rate_it = rates.find(r->model);
    if (rate_it == rates.end()) rate_it = rates.emplace(r->model, model_rate(table, r->model)).first;
    const std::optional<ModelRate>& rate = rate_it->second;
    double cost = 0.0;
    bool reported = false, unpriced = false;
    if (r->reported_cost) {
      cost = *r->reported_cost;
      reported = true;
    } else if (rate) {
      cost = static_cast<double>(r->input) * rate->input + static_cast<double>(r->cache_read) * rate->cache_read +
             static_cast<double>(r->cache_creation) * rate->cache_creation +
             static_cast<double>(r->output) * rate->output;
    } else {
      unpriced = true;
    }
    const double savings = rate ? (rate->input - rate->cache_read) * static_cast<double>(r->cache_read) : 0.0;

    // Records of one file mostly repeat the previous one's day, model, session and
    // folder: those lookups are then skipped (the set insertions would change nothing).
    const std::size_t provider = index_of(r->provider);
    const sys_days day_key = sys_days(*day);
    const bool same_source = prev != nullptr && prev->provider == r->provider && prev->model == r->model;
    if (!(same_source && prev_day == day_key)) {
      prev_bucket = &buckets[BucketKey{day_key, provider, r->model}];
    }
    Bucket& bucket = *prev_bucket;
    add_totals(bucket.totals, UsageTotals{r->input, r->cache_read, r->cache_creation, r->output, r->reasoning});
    bucket.cost += cost;
    bucket.savings += savings;
    ++bucket.records;
    if (unpriced) ++bucket.unpriced;
    if (reported) ++bucket.reported;

    const bool same_session = prev != nullptr && prev->provider == r->provider && prev->session_id == r->session_id;
    const bool same_folder = prev != nullptr && prev->cwd == r->cwd;
    if (!r->session_id.empty() && !(same_session && month_of(*day) == month_of(year_month_day{prev_day}))) {
      sessions.emplace(provider, r->session_id);
      month_sessions.emplace(sys_days(month_of(*day)), provider, r->session_id);
    }

    const std::uint64_t tokens = record_tokens(*r);
    if (!same_folder) {
      auto key_it = project_keys.find(r->cwd);
      if (key_it == project_keys.end()) key_it = project_keys.emplace(r->cwd, project_key(r->cwd, roots)).first;
      prev_project = &projects[key_it->second];
      prev_model_cost = nullptr;
    }
    ProjectAccumulator& project = *prev_project;
    project.cost += cost;
    project.tokens = saturating_add(project.tokens, tokens);
    add_split(project.by_provider[provider], cost, tokens);
    if (!r->session_id.empty() && !(same_folder && same_session)) project.sessions.emplace(provider, r->session_id);
    if (prev_model_cost == nullptr || prev->model != r->model) prev_model_cost = &project.model_costs[r->model];
    *prev_model_cost += cost;
    if (!project.last_day || *day > *project.last_day) project.last_day = *day;
    prev = r;
    prev_day = day_key;
  }

  UsageHistory h;
  std::uint64_t unpriced = 0, reported = 0;
  std::array<ProviderSplit, kProviders> providers{};
  std::array<bool, kProviders> provider_seen{};
  std::map<std::pair<std::size_t, std::string>, ProviderSplit> models;
  std::map<sys_days, DailyUsage> daily;
  std::map<sys_days, std::unordered_map<std::string, double>> month_models;
  for (const auto& [key, bucket] : buckets) {
    const auto& [day, provider, model] = key;
    const std::uint64_t tokens = bucket.tokens();
    add_totals(h.totals, bucket.totals);
    h.cost_usd += bucket.cost;
    h.records = saturating_add(h.records, bucket.records);
    h.quality.cache_savings_usd += bucket.savings;
    unpriced += bucket.unpriced;
    reported += bucket.reported;
    add_split(providers[provider], bucket.cost, tokens);
    provider_seen[provider] = true;
    add_split(models[{provider, model}], bucket.cost, tokens);
    DailyUsage& d = daily[day];
    d.day = year_month_day{day};
    d.cost_usd += bucket.cost;
    d.total_tokens = saturating_add(d.total_tokens, tokens);
    add_split(d.by_provider[provider], bucket.cost, tokens);
    month_models[sys_days(month_of(year_month_day{day}))][model] += bucket.cost;
  }
  h.total_tokens = saturating_add(saturating_add(h.totals.uncached_input, h.totals.cached_input),
                                  saturating_add(h.totals.cache_creation, h.totals.output));
  h.sessions = sessions.size();

  for (std::size_t p = 0; p < kProviders; ++p) {
    if (!provider_seen[p]) continue;
    h.providers.push_back({static_cast<UsageProvider>(p), providers[p].cost_usd, providers[p].total_tokens,
                           share(providers[p].cost_usd, h.cost_usd), share(providers[p].total_tokens, h.total_tokens)});
  }
  std::stable_sort(h.providers.begin(), h.providers.end(),
                   [](const ProviderUsage& a, const ProviderUsage& b) { return a.cost_usd > b.cost_usd; });

  for (const auto& [key, split] : models) {
    h.models.push_back({static_cast<UsageProvider>(key.first), key.second, split.cost_usd, split.total_tokens,
                        share(split.cost_usd, h.cost_usd)});
  }
  std::stable_sort(h.models.begin(), h.models.end(), [](const ModelUsage& a, const ModelUsage& b) {
    if (a.cost_usd != b.cost_usd) return a.cost_usd > b.cost_usd;
    return a.total_tokens > b.total_tokens;
  });

  std::map<sys_days, MonthlyUsage> months;
  for (auto& [day, d] : daily) {
    const sys_days month = sys_days(month_of(d.day));
    MonthlyUsage& m = months[month];
    m.first_day = year_month_day{month};
    m.cost_usd += d.cost_usd;
    m.total_tokens = saturating_add(m.total_tokens, d.total_tokens);
    for (std::size_t p = 0; p < kProviders; ++p)
      add_split(m.by_provider[p], d.by_provider[p].cost_usd, d.by_provider[p].total_tokens);
    if (d.total_tokens != 0) ++m.active_days;
    h.daily.push_back(d);
  }
  for (const auto& [month, provider, session] : month_sessions) ++months[month].sessions;
  for (auto& [month, m] : months) {
    m.top_models = by_cost(std::move(month_models[month]));
    h.months.push_back(std::move(m));
  }

  for (auto& [key, acc] : projects) h.projects.push_back(project_usage(key, acc, h.cost_usd));
  std::sort(h.projects.begin(), h.projects.end(), [](const ProjectUsage& a, const ProjectUsage& b) {
    if (a.cost_usd != b.cost_usd) return a.cost_usd > b.cost_usd;
    return a.total_tokens > b.total_tokens;
  });

  if (h.records != 0) {
    h.quality.provider_reported_share = share(reported, h.records);
    h.quality.unpriced_share = share(unpriced, h.records);
    h.quality.model_priced_share = share(h.records - reported - unpriced, h.records);
  }
  h.pricing = table.status;
  return h;
}

}  // namespace orvo::usage_history
