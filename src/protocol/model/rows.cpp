/*
 * Typed readers for one column of a stored row. Each returns nullopt when the index is past the
 * row's end or the stored type differs. The nullable forms test for a null first and otherwise
 * defer to the plain reader.
 */
#include "protocol/model/rows.h"

#include "base/json.h"

namespace orvo::rows {

std::optional<std::string> text(const StoredRow& row, std::size_t i) {
  if (i >= row.size() || row[i].type != StoredValue::Type::text) return std::nullopt;
  // Text must also be valid UTF-8, so text bytes that are not UTF-8 read as unusable.
  if (!json::valid_utf8(row[i].bytes)) return std::nullopt;
  return row[i].bytes;
}

std::optional<std::optional<std::string>> nullable_text(const StoredRow& row, std::size_t i) {
  // Past the end is not null: such an index falls through to text and yields nullopt.
  if (i < row.size() && row[i].type == StoredValue::Type::null) return std::optional<std::string>{};
  auto t = text(row, i);
  if (!t) return std::nullopt;
  return std::optional<std::string>{std::move(*t)};
}

std::optional<std::int64_t> integer(const StoredRow& row, std::size_t i) {
  if (i >= row.size() || row[i].type != StoredValue::Type::integer) return std::nullopt;
  return row[i].integer;
}

std::optional<std::optional<std::int64_t>> nullable_integer(const StoredRow& row, std::size_t i) {
  if (i < row.size() && row[i].type == StoredValue::Type::null) return std::optional<std::int64_t>{};
  auto n = integer(row, i);
  if (!n) return std::nullopt;
  return std::optional<std::int64_t>{*n};
}

std::optional<std::uint64_t> unsigned_integer(const StoredRow& row, std::size_t i) {
  auto n = integer(row, i);
  if (!n || *n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

std::optional<std::optional<std::uint64_t>> nullable_unsigned_integer(const StoredRow& row, std::size_t i) {
  auto n = nullable_integer(row, i);
  if (!n) return std::nullopt;
  if (!*n) return std::optional<std::uint64_t>{};
  // A null stays an engaged empty value, while -5 gives nullopt and 7 gives 7.
  if (**n < 0) return std::nullopt;
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(**n)};
}

}  // namespace orvo::rows
