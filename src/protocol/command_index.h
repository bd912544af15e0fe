#pragma once
// The position of a command's alternative in `Command`, for code that sorts commands by
// where they stand in the declaration (routing, dispatch).

#include <cstddef>
#include <type_traits>
#include <variant>

#include "protocol/command.h"

namespace orvo {

namespace detail {
template <class T, class V>
struct variant_index;
template <class T, class... Ts>
struct variant_index<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
      if (same[i]) return i;
    }
    return sizeof...(Ts);
  }();
};
}  // namespace detail

template <class T>
constexpr std::size_t command_index = detail::variant_index<T, decltype(Command::value)>::value;

}  // namespace orvo
