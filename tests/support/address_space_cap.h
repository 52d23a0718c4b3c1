// An address-space cap for the length of a scope, so that large allocations
// fail (how tests reach the out-of-memory paths), and the address space the
// process uses now, to set one a little above it.
#pragma once

#include <sys/resource.h>

#include <cstdio>

namespace testsupport {

class AddressSpaceCap {
 public:
  explicit AddressSpaceCap(rlim_t bytes) {
    getrlimit(RLIMIT_AS, &m_saved);
    rlimit capped = m_saved;
    capped.rlim_cur = bytes;
    setrlimit(RLIMIT_AS, &capped);
  }
  ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &m_saved); }
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

 private:
  rlimit m_saved{};
};

// From /proc; 0 when it cannot be read.
inline rlim_t AddressSpaceInUse() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<rlim_t>(pages) * 4096;
}

}  // namespace testsupport
