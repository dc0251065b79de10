#include "velotrix/runtime/qelBase_Lists.h"

#include <algorithm>
#include <cstdio>

namespace qel {

void TqelCriticalSection::Acquire() noexcept {
  try {
    FSection.lock();
  } catch (...) {
    // The OS refused (resource exhaustion): by contract Acquire never raises.
  }
}

void TqelCriticalSection::Release() noexcept { FSection.unlock(); }

bool TqelCriticalSection::TryAcquire() noexcept {
  try {
    return FSection.try_lock();
  } catch (...) {
    return false;
  }
}

void FailListDuplicate(const void* item) {
  char text[64];
  std::snprintf(text, sizeof text, "List does not allow duplicates ($0%zX)", reinterpret_cast<std::size_t>(item));
  throw EListError(text);
}

void FailListIndex(int index) { throw EListError("List index out of bounds (" + std::to_string(index) + ")"); }

template class TqelThreadList<void>;

}  // namespace qel
