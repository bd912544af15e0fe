#pragma once
// 128-bit identifiers: version 4 from the system's secure random source, written as
// lower-case hyphenated text, read in the four usual text forms.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvo {

class Uuid {
 public:
  constexpr Uuid() = default;
  explicit constexpr Uuid(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}

  static Uuid new_v4();
  static constexpr Uuid nil() { return Uuid{}; }
  // Accepts 36-character hyphenated, 32 hex digits, the hyphenated form in braces and
  // the "urn:uuid:" form, hex digits of either case. The error describes the fault.
  static std::expected<Uuid, std::string> parse(std::string_view text);

  std::string to_string() const;  // 36 characters, lower case
  std::string simple() const;     // 32 lower-case hex digits, no hyphens
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool is_nil() const { return *this == Uuid{}; }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

struct UuidHash {
  std::size_t operator()(const Uuid& id) const noexcept;
};

}  // namespace orvo
