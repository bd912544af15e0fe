/*
 * Holds the usage figures the daemon sends back, and describes how each is written through json
 * Record, Enum and Codec specializations. A PlanUsage carries a plan's limit windows. A
 * UsageHistory nests every other record here (totals, per-provider, per-model, daily, monthly and
 * per-project rows, and quality shares), alongside the scan's own counts and errors. Each Record
 * pairs members with camelCase keys, and members whose C++ type has no direct JSON form pass
 * through a member codec named with via. Only writing is declared: PlanUsage and UsageHistory get
 * write and to_value but no read.
 */
#pragma once
// The usage figures the daemon answers with: an agent plan's limit windows, and the
// token use and cost over a window of days read from the agents' own logs.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "protocol/usage_window.h"

namespace orvo {

// ------------------------------------------------------------------ plan usage

// One limit window of a plan.
struct PlanWindow {
  std::string label;
  double percent = 0.0;                   // of the window's limit used; 100 means reached
  std::optional<std::int64_t> resets_at;  // seconds since the Unix epoch
  // Defaulted equality compares every member, and compares percent with exact floating-point
  // equality; every record in this header does the same.
  friend bool operator==(const PlanWindow&, const PlanWindow&) = default;
};
using PlanUsageWindow = PlanWindow;

// The plan name is written under planLabel only as an optional key, while windows is marked
// required.
struct PlanUsage {
  std::optional<std::string> plan_label;
  std::vector<PlanWindow> windows;  // in the order the fetcher found them
  friend bool operator==(const PlanUsage&, const PlanUsage&) = default;
};

// ------------------------------------------------------------------ usage history

// The agents whose logs the history reads; this order also indexes every per-provider
// split (claude first, codex second).
enum class UsageProvider : std::uint8_t { claude, codex };
// Written by name through Enum<PricingStatus>, whose names array follows this declaration order. A
// new status needs its name at the same position and the array size raised.
enum class PricingStatus : std::uint8_t { fresh, cached, unavailable };

// A day of the local calendar, written YYYY-MM-DD.
using CalendarDay = std::chrono::year_month_day;

// Five unsigned 64-bit counters kept apart by kind, so a default object writes five zeros.
struct UsageTotals {
  std::uint64_t uncached_input = 0;
  std::uint64_t cached_input = 0;
  std::uint64_t cache_creation = 0;
  std::uint64_t output = 0;
  std::uint64_t reasoning = 0;
  friend bool operator==(const UsageTotals&, const UsageTotals&) = default;
};

// One provider's slice of a day, month or project. The by_provider{} initializers value-initialize
// both slots, so a provider with no use shows 0 cost and 0 tokens.
struct ProviderSplit {
  double cost_usd = 0.0;
  std::uint64_t total_tokens = 0;
  friend bool operator==(const ProviderSplit&, const ProviderSplit&) = default;
};
// Indexed by UsageProvider.
using ProviderSplits = std::array<ProviderSplit, 2>;
// (model name, cost in US dollars), written as a two-element array.
using ModelCosts = std::vector<std::pair<std::string, double>>;

// One row of UsageHistory::providers. The provider member is written by name through
// Enum<UsageProvider>, as claude or codex.
struct ProviderUsage {
  UsageProvider provider = UsageProvider::claude;
  double cost_usd = 0.0;
  std::uint64_t total_tokens = 0;
  double cost_share = 0.0;  // fractions of the whole, 0 when the whole is 0
  double token_share = 0.0;
  friend bool operator==(const ProviderUsage&, const ProviderUsage&) = default;
};

// Keyed by provider and model together, with a cost share but no token share, unlike
// ProviderUsage.
struct ModelUsage {
  UsageProvider provider = UsageProvider::claude;
  std::string model;
  double cost_usd = 0.0;
  std::uint64_t total_tokens = 0;
  double cost_share = 0.0;
  friend bool operator==(const ModelUsage&, const ModelUsage&) = default;
};

struct DailyUsage {
  CalendarDay day;
  double cost_usd = 0.0;
  std::uint64_t total_tokens = 0;
  ProviderSplits by_provider{};
  friend bool operator==(const DailyUsage&, const DailyUsage&) = default;
};

// A month is named by its first day, and adds sessions, active_days and (model, cost) pairs to
// what a day row holds.
struct MonthlyUsage {
  CalendarDay first_day;
  double cost_usd = 0.0;
  std::uint64_t total_tokens = 0;
  ProviderSplits by_provider{};
  std::uint64_t sessions = 0;
  std::uint32_t active_days = 0;
  ModelCosts top_models;
  friend bool operator==(const MonthlyUsage&, const MonthlyUsage&) = default;
};

// Unlike the other rows, last_day may be left empty; it is written through
// OptionalCalendarDayCodec under the optional key lastDay.
struct ProjectUsage {
  std::string path;
  double cost_usd = 0.0;
  std::uint64_t total_tokens = 0;
  ProviderSplits by_provider{};
  std::uint64_t sessions = 0;
  double cost_share = 0.0;
  std::optional<CalendarDay> last_day;
  ModelCosts top_models;
  friend bool operator==(const ProjectUsage&, const ProjectUsage&) = default;
};

// Three fractions and a dollar amount. Nothing in the struct ties them together, and
// Record<UsageQuality> writes all four.
struct UsageQuality {
  double provider_reported_share = 0.0;
  double model_priced_share = 0.0;
  double unpriced_share = 0.0;
  double cache_savings_usd = 0.0;
  friend bool operator==(const UsageQuality&, const UsageQuality&) = default;
};

// The default window is TrailingDays{} with days 0, which UsageWindow::bounds treats like 1, so
// both since and until come out as today.
struct UsageHistory {
  UsageWindow window{UsageWindow::TrailingDays{}};
  CalendarDay since_day;
  CalendarDay until_day;
  UsageTotals totals;
  std::uint64_t total_tokens = 0;
  double cost_usd = 0.0;
  std::uint64_t records = 0;
  std::uint64_t sessions = 0;
  std::vector<ProviderUsage> providers;
  std::vector<ModelUsage> models;
  std::vector<DailyUsage> daily;
  std::vector<MonthlyUsage> months;
  std::vector<ProjectUsage> projects;
  UsageQuality quality;
  // A default-constructed history reports unavailable pricing until a caller sets the status.
  PricingStatus pricing = PricingStatus::unavailable;
  std::uint64_t scanned_files = 0;
  std::uint64_t skipped_files = 0;
  std::vector<std::string> errors;
  std::chrono::nanoseconds scan_duration{0};  // written as whole seconds and nanoseconds
  friend bool operator==(const UsageHistory&, const UsageHistory&) = default;
};

}  // namespace orvo

namespace orvo::json {

// Member codecs of the usage records; writing only.
struct CalendarDayCodec {
  // Each member codec offers write, which writes into out, and to_value, which builds a Value. A
  // Record selects one for a single member with via, in place of that member type's own codec.
  static void write(std::string& out, const CalendarDay& day);
  static Value to_value(const CalendarDay& day);
};
struct OptionalCalendarDayCodec {
  static void write(std::string& out, const std::optional<CalendarDay>& day);
  static Value to_value(const std::optional<CalendarDay>& day);
};
struct ProviderSplitsCodec {
  // Takes the whole two-slot array, so both providers' splits are handled as one member.
  static void write(std::string& out, const ProviderSplits& splits);
  static Value to_value(const ProviderSplits& splits);
};
struct ModelCostsCodec {
  static void write(std::string& out, const ModelCosts& models);
  static Value to_value(const ModelCosts& models);
};
struct ScanDurationCodec {
  // Per the scan_duration comment, 1.5 s of scanning is written as 1 whole second and 500000000
  // nanoseconds.
  static void write(std::string& out, const std::chrono::nanoseconds& d);
  static Value to_value(const std::chrono::nanoseconds& d);
};

// resetsAt is a window's only optional key, matching its std::optional member.
template <>
struct Record<PlanWindow> {
  static constexpr std::string_view name = "PlanWindow";
  static constexpr auto fields = std::tuple{required("label", &PlanWindow::label),
                                            required("percent", &PlanWindow::percent),
                                            optional("resetsAt", &PlanWindow::resets_at)};
};

template <>
struct Record<PlanUsage> {
  static constexpr std::string_view name = "PlanUsage";
  static constexpr auto fields = std::tuple{optional("planLabel", &PlanUsage::plan_label),
                                            required("windows", &PlanUsage::windows)};
};

template <>
struct Enum<UsageProvider> {
  static constexpr std::string_view name = "UsageProvider";
  // Listed in enumerator order, claude then codex, the same order that indexes ProviderSplits.
  // Adding a provider means growing this array and ProviderSplits together.
  static constexpr std::array<std::string_view, 2> names = {"claude", "codex"};
};

template <>
struct Enum<PricingStatus> {
  static constexpr std::string_view name = "PricingStatus";
  static constexpr std::array<std::string_view, 3> names = {"fresh", "cached", "unavailable"};
};

template <>
struct Record<UsageTotals> {
  static constexpr std::string_view name = "UsageTotals";
  static constexpr auto fields = std::tuple{
      required("uncachedInput", &UsageTotals::uncached_input), required("cachedInput", &UsageTotals::cached_input),
      required("cacheCreation", &UsageTotals::cache_creation), required("output", &UsageTotals::output),
      required("reasoning", &UsageTotals::reasoning)};
};

template <>
struct Record<ProviderSplit> {
  static constexpr std::string_view name = "ProviderSplit";
  static constexpr auto fields = std::tuple{required("costUsd", &ProviderSplit::cost_usd),
                                            required("totalTokens", &ProviderSplit::total_tokens)};
};

template <>
struct Record<ProviderUsage> {
  static constexpr std::string_view name = "ProviderUsage";
  static constexpr auto fields = std::tuple{
      required("provider", &ProviderUsage::provider), required("costUsd", &ProviderUsage::cost_usd),
      required("totalTokens", &ProviderUsage::total_tokens), required("costShare", &ProviderUsage::cost_share),
      required("tokenShare", &ProviderUsage::token_share)};
};

template <>
struct Record<ModelUsage> {
  static constexpr std::string_view name = "ModelUsage";
  static constexpr auto fields = std::tuple{
      required("provider", &ModelUsage::provider), required("model", &ModelUsage::model),
      required("costUsd", &ModelUsage::cost_usd), required("totalTokens", &ModelUsage::total_tokens),
      required("costShare", &ModelUsage::cost_share)};
};

template <>
struct Record<DailyUsage> {
  static constexpr std::string_view name = "DailyUsage";
  static constexpr auto fields = std::tuple{
      required("day", &DailyUsage::day).via<CalendarDayCodec>(), required("costUsd", &DailyUsage::cost_usd),
      required("totalTokens", &DailyUsage::total_tokens),
      required("byProvider", &DailyUsage::by_provider).via<ProviderSplitsCodec>()};
};

template <>
struct Record<MonthlyUsage> {
  static constexpr std::string_view name = "MonthlyUsage";
  // firstDay, byProvider and topModels go through member codecs; the other keys use their types'
  // own codecs.
  static constexpr auto fields = std::tuple{
      required("firstDay", &MonthlyUsage::first_day).via<CalendarDayCodec>(),
      required("costUsd", &MonthlyUsage::cost_usd),
      required("totalTokens", &MonthlyUsage::total_tokens),
      required("byProvider", &MonthlyUsage::by_provider).via<ProviderSplitsCodec>(),
      required("sessions", &MonthlyUsage::sessions),
      required("activeDays", &MonthlyUsage::active_days),
      required("topModels", &MonthlyUsage::top_models).via<ModelCostsCodec>()};
};

template <>
struct Record<ProjectUsage> {
  static constexpr std::string_view name = "ProjectUsage";
  // Eight keys, with lastDay the only optional one.
  static constexpr auto fields = std::tuple{
      required("path", &ProjectUsage::path),
      required("costUsd", &ProjectUsage::cost_usd),
      required("totalTokens", &ProjectUsage::total_tokens),
      required("byProvider", &ProjectUsage::by_provider).via<ProviderSplitsCodec>(),
      required("sessions", &ProjectUsage::sessions),
      required("costShare", &ProjectUsage::cost_share),
      optional("lastDay", &ProjectUsage::last_day).via<OptionalCalendarDayCodec>(),
      required("topModels", &ProjectUsage::top_models).via<ModelCostsCodec>()};
};

template <>
struct Record<UsageQuality> {
  static constexpr std::string_view name = "UsageQuality";
  static constexpr auto fields = std::tuple{required("providerReportedShare", &UsageQuality::provider_reported_share),
                                            required("modelPricedShare", &UsageQuality::model_priced_share),
                                            required("unpricedShare", &UsageQuality::unpriced_share),
                                            required("cacheSavingsUsd", &UsageQuality::cache_savings_usd)};
};

template <>
struct Record<UsageHistory> {
  static constexpr std::string_view name = "UsageHistory";
  // Nineteen keys, one for each member of UsageHistory. The window member goes through
  // Codec<UsageWindow>, which writes it externally tagged, as {"trailingDays": 30} or "thisMonth".
  static constexpr auto fields = std::tuple{
      required("window", &UsageHistory::window),
      required("sinceDay", &UsageHistory::since_day).via<CalendarDayCodec>(),
      required("untilDay", &UsageHistory::until_day).via<CalendarDayCodec>(),
      required("totals", &UsageHistory::totals),
      required("totalTokens", &UsageHistory::total_tokens),
      required("costUsd", &UsageHistory::cost_usd),
      required("records", &UsageHistory::records),
      required("sessions", &UsageHistory::sessions),
      required("providers", &UsageHistory::providers),
      required("models", &UsageHistory::models),
      required("daily", &UsageHistory::daily),
      required("months", &UsageHistory::months),
      required("projects", &UsageHistory::projects),
      required("quality", &UsageHistory::quality),
      required("pricing", &UsageHistory::pricing),
      required("scannedFiles", &UsageHistory::scanned_files),
      required("skippedFiles", &UsageHistory::skipped_files),
      required("errors", &UsageHistory::errors),
      required("scanDuration", &UsageHistory::scan_duration).via<ScanDurationCodec>()};
};

// Written only; the writers are instantiated once, in usage_payload.cpp.
template <>
struct Codec<PlanUsage> {
  // Declared only; write writes the text form into out, and to_value builds a Value tree instead.
  static void write(std::string& out, const PlanUsage& usage);
  static Value to_value(const PlanUsage& usage);
};
template <>
struct Codec<UsageHistory> {
  static void write(std::string& out, const UsageHistory& history);
  static Value to_value(const UsageHistory& history);
};

}  // namespace orvo::json
