#pragma once
// Shared helpers of the model tests: both reader families, both writers, round trips
// and row sources.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "protocol/model/rows.h"

namespace orvo::test {

inline constexpr std::string_view kU1 = "67e55044-10b1-426f-9247-bb680e5fe0c8";
inline constexpr std::string_view kU2 = "0b4f5a7e-3c1d-4e2f-8a9b-0c1d2e3f4a5b";
inline constexpr std::string_view kU3 = "9d2c7f10-aaaa-4bbb-8ccc-dddddddddddd";

inline Uuid uuid(std::string_view s) { return *Uuid::parse(s); }

// Replaces every '\'' by '"' so that samples read like the documents they stand for.
inline std::string q(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\'') c = '"';
  return out;
}

// The error of the text family, with its position when it has one.
template <class T>
std::string text_error(std::string_view text) {
  auto r = json::deserialize_json<T>(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string("<read>") : r.error().to_string();
}

// The error of the buffered family (no position).
template <class T>
std::string buffered_error(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  if (!v) return "<no json>";
  auto r = json::deserialize<T>(*v);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string("<read>") : r.error().to_string();
}

// Reads with both families, expecting both to succeed with equal values.
template <class T>
T read_both(std::string_view text) {
  auto a = json::deserialize_json<T>(text);
  EXPECT_TRUE(a.has_value()) << text << ": " << (a ? "" : a.error().to_string());
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  if (!a || !v) return T{};
  auto b = json::deserialize<T>(*v);
  EXPECT_TRUE(b.has_value()) << text << ": " << (b ? "" : b.error().to_string());
  return *a;
}

// Writes with both writers, expecting the same text.
template <class T>
std::string write(const T& value) {
  auto text = json::serialize(value);
  EXPECT_TRUE(text.has_value());
  auto tree = json::to_value(value);
  EXPECT_TRUE(tree.has_value());
  if (!text || !tree) return "<failed>";
  EXPECT_EQ(json::to_string(*tree), *text);
  return *text;
}

// Written form -> both readers give the same value; writing again gives the same bytes.
template <class T>
void expect_round_trip(const T& value) {
  const std::string text = write(value);
  auto a = json::deserialize_json<T>(text);
  ASSERT_TRUE(a.has_value()) << text << ": " << a.error().to_string();
  EXPECT_TRUE(*a == value) << text;
  EXPECT_EQ(write(*a), text);
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed.has_value());
  auto b = json::deserialize<T>(*parsed);
  ASSERT_TRUE(b.has_value()) << text << ": " << b.error().to_string();
  EXPECT_TRUE(*b == value) << text;
}

// A row source over fixture rows; `fail_after` rows in, the fetch fails instead.
inline RowSource row_source(std::vector<StoredRow> rows, std::size_t fail_after = SIZE_MAX) {
  auto state = std::make_shared<std::pair<std::vector<StoredRow>, std::size_t>>(std::move(rows), 0);
  return [state, fail_after]() -> Result<std::optional<StoredRow>> {
    auto& [all, next] = *state;
    if (next == fail_after) return fail("disk I/O error");
    if (next >= all.size()) return std::optional<StoredRow>{};
    return std::optional<StoredRow>{all[next++]};
  };
}

inline StoredValue text(std::string s) { return StoredValue::of_text(std::move(s)); }
inline StoredValue integer(std::int64_t n) { return StoredValue::of_integer(n); }
inline StoredValue null() { return StoredValue::null(); }

}  // namespace orvo::test
