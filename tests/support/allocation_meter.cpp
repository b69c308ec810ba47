/*
 * Replaces the global operator new and delete to track the bytes held, counted by
 * malloc_usable_size, together with their running maximum. AllocationMeter records the bytes held
 * at its construction and resets the maximum to that value, so peak returns the rise above it.
 */
#include "support/allocation_meter.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> held{0};
std::atomic<std::size_t> most_held{0};

}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  // The usable size is added rather than the requested size, so delete subtracts the same amount
  // for the block.
  const std::size_t now = held += malloc_usable_size(block);
  std::size_t most = most_held.load();
  // A failed exchange reloads most. The loop stops once most_held is at least now.
  while (now > most && !most_held.compare_exchange_weak(most, now)) {
  }
  return block;
}

void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  held -= malloc_usable_size(block);
  std::free(block);
}

void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace pellarin::test_support {

AllocationMeter::AllocationMeter() : start_(held.load()) { most_held = start_; }

std::size_t AllocationMeter::peak() const { return most_held.load() - start_; }

}  // namespace pellarin::test_support
