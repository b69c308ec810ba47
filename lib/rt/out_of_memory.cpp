#include "rt/out_of_memory.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace rt {
namespace {

// Gives the new handler one call, as operator new does before it retries.
// False when there is none or it threw: the allocation then fails.
bool new_handler_ran() noexcept {
  const std::new_handler handler = std::get_new_handler();
  if (handler == nullptr) return false;
  try {
    handler();
  } catch (...) {
    return false;
  }
  return true;
}

template <class Allocate>
auto allocate_or_report(Allocate allocate) noexcept {
  auto* block = allocate();
  if (block == nullptr && new_handler_ran()) block = allocate();
  return block;
}

}  // namespace

void out_of_memory() {
  if (const std::new_handler handler = std::get_new_handler()) handler();
  throw std::bad_alloc();
}

void* c_malloc(std::size_t size) noexcept {
  if (size == 0) return std::malloc(0);
  return allocate_or_report([size] { return std::malloc(size); });
}

void* c_calloc(std::size_t count, std::size_t size) noexcept {
  if (count == 0 || size == 0) return std::calloc(count, size);
  return allocate_or_report([count, size] { return std::calloc(count, size); });
}

// A failed realloc leaves the block as it was, so trying again is sound.
void* c_realloc(void* block, std::size_t size) noexcept {
  if (size == 0) return std::realloc(block, 0);
  return allocate_or_report([block, size] { return std::realloc(block, size); });
}

char* c_strdup(const char* text) noexcept {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(c_malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

void c_free(void* block) noexcept { std::free(block); }

}  // namespace rt
