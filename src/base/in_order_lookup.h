// Looking items of a list up by id, where the lookups mostly come in the list's own
// order (a client sending back the list it was given). The item after the last one found
// is tried first; an id map is built only when that guess fails. A long list looked up
// in order then costs neither the map nor its cache misses, which grow with the list.
#pragma once

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/uuid.h"

namespace orvo {

// `IdOf` gives an item's id: `const Uuid& operator()(const T&)`. Ids must be unique in
// the list. The lookup holds no reference to the list: each call names it, so the list
// may grow between calls (report appended items with `added`).
template <class T, class IdOf>
class InOrderLookup {
 public:
  explicit InOrderLookup(IdOf id_of = IdOf()) : id_of_(id_of) {}

  std::optional<std::size_t> find(const std::vector<T>& items, const Uuid& id) {
    if (next_ < items.size() && id_of_(items[next_]) == id) return next_++;
    if (!indexed_) {
      at_.reserve(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) at_.try_emplace(id_of_(items[i]), i);
      indexed_ = true;
    }
    auto it = at_.find(id);
    if (it == at_.end()) return std::nullopt;
    next_ = it->second + 1;
    return it->second;
  }

  // An item appended to the list at `at`.
  void added(const Uuid& id, std::size_t at) {
    if (indexed_) at_.try_emplace(id, at);
  }

 private:
  IdOf id_of_;
  std::unordered_map<Uuid, std::size_t, UuidHash> at_;
  bool indexed_ = false;
  std::size_t next_ = 0;
};

}  // namespace orvo
