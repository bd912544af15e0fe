/*
 * Hand-written JSON codecs for the usage payload's calendar days, provider splits, per-model costs
 * and scan durations, plus codecs for the PlanUsage and UsageHistory records. Each codec has two
 * forms that have to agree: write appends text directly, and to_value builds a json::Value tree.
 * The record codecs write the braces and hand their fields to write_record_members or
 * record_members_to_value.
 */
#include "protocol/usage_payload.h"

#include <cstdio>

namespace orvo::json {

namespace {

// Pads to year-month-day, e.g. year 7, month 3, day 9 gives "0007-03-09". Outside 0..9999, %+05d
// prints a sign with at least four digits, e.g. -1 gives "-0001" and 12345 gives "+12345".
std::string day_text(const CalendarDay& day) {
  const int year = static_cast<int>(day.year());
  char buf[32];
  // Years outside 0..9999 cannot occur for a scanned window; they keep their sign
  // rather than turning into a misleading four-digit text.
  if (year >= 0 && year <= 9999) {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", year, static_cast<unsigned>(day.month()),
                  static_cast<unsigned>(day.day()));
  } else {
    std::snprintf(buf, sizeof buf, "%+05d-%02u-%02u", year, static_cast<unsigned>(day.month()),
                  static_cast<unsigned>(day.day()));
  }
  return buf;
}

struct SecsNanos {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};

// A negative duration becomes zero seconds and nanos instead of wrapping in the unsigned cast.
// Example: 1,500,000,000 ns gives secs 1 and nanos 500,000,000.
SecsNanos split(std::chrono::nanoseconds d) {
  if (d.count() < 0) return {};
  const auto n = static_cast<std::uint64_t>(d.count());
  return {n / 1'000'000'000u, static_cast<std::uint32_t>(n % 1'000'000'000u)};
}

}  // namespace

void CalendarDayCodec::write(std::string& out, const CalendarDay& day) { write_string(out, day_text(day)); }
Value CalendarDayCodec::to_value(const CalendarDay& day) { return Value(day_text(day)); }

void OptionalCalendarDayCodec::write(std::string& out, const std::optional<CalendarDay>& day) {
  // An absent day is written as the text null; to_value below gives an empty Value for the same
  // case.
  if (day) CalendarDayCodec::write(out, *day);
  else out += "null";
}
Value OptionalCalendarDayCodec::to_value(const std::optional<CalendarDay>& day) {
  return day ? CalendarDayCodec::to_value(*day) : Value();
}

void ProviderSplitsCodec::write(std::string& out, const ProviderSplits& splits) {
  out.push_back('[');
  for (std::size_t i = 0; i < splits.size(); ++i) {
    if (i) out.push_back(',');
    Codec<ProviderSplit>::write(out, splits[i]);
  }
  out.push_back(']');
}
Value ProviderSplitsCodec::to_value(const ProviderSplits& splits) {
  Array a;
  for (const ProviderSplit& s : splits) a.push_back(Codec<ProviderSplit>::to_value(s));
  return Value(std::move(a));
}

// Each model becomes a two-element array [name,cost] rather than an object, keeping the list's
// order.
void ModelCostsCodec::write(std::string& out, const ModelCosts& models) {
  out.push_back('[');
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    write_string(out, models[i].first);
    out.push_back(',');
    write_f64(out, models[i].second);
    out.push_back(']');
  }
  out.push_back(']');
}
Value ModelCostsCodec::to_value(const ModelCosts& models) {
  Array a;
  for (const auto& [model, cost] : models) {
    a.push_back(Value(Array{Value(model), Codec<double>::to_value(cost)}));
  }
  return Value(std::move(a));
}

// Both forms go through split, so text and tree show the same secs and nanos, each with its own
// key.
void ScanDurationCodec::write(std::string& out, const std::chrono::nanoseconds& d) {
  const SecsNanos s = split(d);
  out += "{\"secs\":";
  write_u64(out, s.secs);
  out += ",\"nanos\":";
  write_u64(out, s.nanos);
  out.push_back('}');
}
Value ScanDurationCodec::to_value(const std::chrono::nanoseconds& d) {
  const SecsNanos s = split(d);
  Object o;
  o.push_back(Member{"secs", Value(s.secs)});
  o.push_back(Member{"nanos", Value(s.nanos)});
  return Value(std::move(o));
}

void Codec<PlanUsage>::write(std::string& out, const PlanUsage& usage) {
  out.push_back('{');
  // Only the braces are written here; write_record_members fills the members between them.
  write_record_members(out, usage, true);
  out.push_back('}');
}
Value Codec<PlanUsage>::to_value(const PlanUsage& usage) {
  Object o;
  record_members_to_value(o, usage);
  return Value(std::move(o));
}

void Codec<UsageHistory>::write(std::string& out, const UsageHistory& history) {
  out.push_back('{');
  write_record_members(out, history, true);
  out.push_back('}');
}
Value Codec<UsageHistory>::to_value(const UsageHistory& history) {
  Object o;
  record_members_to_value(o, history);
  return Value(std::move(o));
}

}  // namespace orvo::json
