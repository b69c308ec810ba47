// An allocator that fails on purpose, for tests of what a program does when
// memory runs out. Loaded with LD_PRELOAD, it makes every malloc, calloc and
// realloc of at least PELLARIN_TEST_FAIL_ALLOCATIONS_FROM bytes fail with
// ENOMEM, as they do when memory is exhausted (operator new then throws
// std::bad_alloc); smaller ones go to the C library's allocator.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
}

namespace {

// Nothing fails until the variable has been read: the C library allocates
// before any constructor runs.
std::size_t fail_from = SIZE_MAX;

__attribute__((constructor)) void read_the_limit() {
  if (const char* text = std::getenv("PELLARIN_TEST_FAIL_ALLOCATIONS_FROM")) fail_from = std::strtoull(text, nullptr, 10);
}

void* refused() {
  errno = ENOMEM;
  return nullptr;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return size >= fail_from ? refused() : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count >= fail_from / size) return refused();
  return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) { return size >= fail_from ? refused() : __libc_realloc(block, size); }

}  // extern "C"
