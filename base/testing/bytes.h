#pragma once

// Expected byte strings and lists in tests are often built from pieces.

#include <vector>

namespace ksstd::testing {

template <typename T>
std::vector<T> Concat(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace ksstd::testing
