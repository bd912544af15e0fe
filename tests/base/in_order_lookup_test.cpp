/*
 * Checks that InOrderLookup gives the same index a map keyed by Uuid would give. The cases cover
 * lookups in list order, reversed, repeated, of ids not in the vector, and after the vector grows.
 * The vector is passed to each find call. An item appended to it must be announced through added,
 * with its id and index, before it is looked up.
 */
#include "base/in_order_lookup.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace orvo {
namespace {

// Ids differ only in their last byte, so id(1) to id(4) are distinct and id(9) matches no item.
Uuid id(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = n;
  return Uuid(bytes);
}

struct Item {
  Uuid id;
};
struct ItemId {
  const Uuid& operator()(const Item& item) const { return item.id; }
};

// Lookups in the list's order, out of it, of missing ids, and of items appended
// between lookups all find what a map would.
TEST(InOrderLookup, FindsWhatAMapWouldInAnyOrder) {
  const std::vector<Item> items = {{id(1)}, {id(2)}, {id(3)}, {id(4)}};
  const std::vector<std::vector<int>> orders = {
      {1, 2, 3, 4}, {4, 3, 2, 1}, {2, 3, 9, 4, 1}, {1, 1, 2}, {3, 4, 1, 2}, {9, 1, 2}, {}};
  for (const auto& order : orders) {
    InOrderLookup<Item, ItemId> lookup;
    for (int n : order) {
      const std::optional<std::size_t> at = lookup.find(items, id(static_cast<std::uint8_t>(n)));
      // Ids above 4 are not among the items; id(n) for n from 1 to 4 sits at index n - 1.
      if (n > 4) {
        EXPECT_FALSE(at) << n;
      } else {
        EXPECT_EQ(at, std::optional<std::size_t>(n - 1)) << n;
      }
    }
  }

  std::vector<Item> growing = {{id(1)}, {id(2)}};
  InOrderLookup<Item, ItemId> lookup;
  EXPECT_EQ(lookup.find(growing, id(1)), std::optional<std::size_t>(0));
  EXPECT_FALSE(lookup.find(growing, id(7)));
  growing.push_back({id(7)});
  lookup.added(id(7), 2);
  EXPECT_EQ(lookup.find(growing, id(2)), std::optional<std::size_t>(1));
  EXPECT_EQ(lookup.find(growing, id(7)), std::optional<std::size_t>(2));
  EXPECT_EQ(lookup.find(growing, id(1)), std::optional<std::size_t>(0));
  EXPECT_EQ(lookup.find(growing, id(7)), std::optional<std::size_t>(2));
}

}  // namespace
}  // namespace orvo
