#pragma once
// The rows that the task store's queries hand to the model's row readers. The store
// adapts its statements to this; tests feed fixtures.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvo {

// One column value in the storage class the database reports for it.
struct StoredValue {
  enum class Type : std::uint8_t { null, integer, real, text, blob };
  Type type = Type::null;
  std::int64_t integer = 0;
  double real = 0.0;
  std::string bytes;  // the text or the blob

  static StoredValue null() { return {}; }
  static StoredValue of_integer(std::int64_t n) { return StoredValue{Type::integer, n, 0.0, {}}; }
  static StoredValue of_real(double d) { return StoredValue{Type::real, 0, d, {}}; }
  static StoredValue of_text(std::string s) { return StoredValue{Type::text, 0, 0.0, std::move(s)}; }
  static StoredValue of_blob(std::string b) { return StoredValue{Type::blob, 0, 0.0, std::move(b)}; }
};

using StoredRow = std::vector<StoredValue>;

// Yields the next row of a prepared query: a row, nullopt after the last one, or the
// error of a fetch that failed.
using RowSource = std::function<Result<std::optional<StoredRow>>()>;

namespace rows {
// Typed column access; nullopt when the column is missing or holds another type (text
// must also be UTF-8). The `nullable_` forms read null as an engaged nullopt.
std::optional<std::string> text(const StoredRow& row, std::size_t i);
std::optional<std::optional<std::string>> nullable_text(const StoredRow& row, std::size_t i);
std::optional<std::int64_t> integer(const StoredRow& row, std::size_t i);
std::optional<std::optional<std::int64_t>> nullable_integer(const StoredRow& row, std::size_t i);
// An integer column that holds a count or time stamp: a negative value is unreadable,
// never wrapped into a huge unsigned number.
std::optional<std::uint64_t> unsigned_integer(const StoredRow& row, std::size_t i);
std::optional<std::optional<std::uint64_t>> nullable_unsigned_integer(const StoredRow& row, std::size_t i);
}  // namespace rows

}  // namespace orvo
