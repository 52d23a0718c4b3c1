// A table of one kind of asset: each at a fixed index with its name, loaded
// from the data file or made while the game runs. A deleted asset leaves its
// index empty; indexes are never given again.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

template <typename T>
struct NamedAssets {
  std::vector<std::unique_ptr<T>> items;
  std::vector<std::string> names;

  // Every index given so far, empty ones included.
  int32_t Count() const { return static_cast<int32_t>(items.size()); }
  T* Get(int32_t index) const { return index >= 0 && index < Count() ? items[static_cast<size_t>(index)].get() : nullptr; }
  const char* Name(int32_t index) const {
    return Get(index) != nullptr ? names[static_cast<size_t>(index)].c_str() : "<undefined>";
  }
  int32_t CountLive() const {
    return static_cast<int32_t>(std::count_if(items.begin(), items.end(), [](const auto& a) { return a != nullptr; }));
  }
  // The lowest live index of that name; -1 when there is none.
  int32_t Find(const char* name) const {
    if (name == nullptr) return -1;
    for (int32_t k = 0; k < Count(); ++k) {
      if (Get(k) != nullptr && names[static_cast<size_t>(k)] == name) return k;
    }
    return -1;
  }
  void ListIds(std::vector<int32_t>& out) const {
    for (int32_t k = 0; k < Count(); ++k) {
      if (Get(k) != nullptr) out.push_back(k);
    }
  }
  // A new empty asset at the next index, named `prefix` and its index.
  int32_t Add(const char* prefix) {
    const size_t index = items.size();
    items.push_back(std::make_unique<T>());
    names.push_back(prefix + std::to_string(index));
    return static_cast<int32_t>(index);
  }
  // Takes the asset out of its index (null when there is none) and forgets its name.
  std::unique_ptr<T> Take(int32_t index) {
    if (Get(index) == nullptr) return nullptr;
    names[static_cast<size_t>(index)].clear();
    return std::move(items[static_cast<size_t>(index)]);
  }
};
