/*
 * Global new and delete run on malloc and free, bumping one atomic counter that tests read.
 */
#include "allocation_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t size) {
  ++g_allocations;
  // malloc(0) may return null, which would throw here, so size 0 asks for 1.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace dispatcher::testing {

long allocations() { return g_allocations.load(); }

}  // namespace dispatcher::testing
