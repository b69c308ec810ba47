// An allocator that fails on purpose, for tests of what a program does when
// memory runs out. Loaded with LD_PRELOAD, it refuses allocations with ENOMEM,
// as they are refused when memory is exhausted (operator new then throws
// std::bad_alloc); the others go to the C library's allocator.
//
//   PELLARIN_TEST_FAIL_ALLOCATIONS_FROM=BYTES  every malloc, calloc and realloc
//                                               of at least BYTES fails
//   PELLARIN_TEST_FAIL_ALLOCATION_NUMBER=N     the N-th allocation fails, and it
//                                               alone: counted from 1 over
//                                               every allocating call of every
//                                               thread (malloc, calloc, realloc,
//                                               the aligned ones)
//   PELLARIN_TEST_FAIL_ALLOCATION_AFTER_ECHO_OFF=K
//                                               the K-th allocation after the
//                                               program first turns a
//                                               terminal's echo off
//                                               (tcsetattr without ECHO) fails,
//                                               and it alone
//   PELLARIN_TEST_COUNT_ALLOCATIONS_TO=FILE    the number of allocations made is
//                                               written to FILE (in decimal) when
//                                               the program exits normally; a
//                                               program that ends with _exit or
//                                               a signal writes nothing
//
// Counting starts when the variables have been read, so two runs of one
// program count alike from there. The variables are removed from the
// environment then: they are meant for this process, not for the programs it
// starts (a browser it opens would otherwise fail an allocation of its own).
// So they are set for the program itself, not for a wrapper that starts it:
// `timeout 20 env LD_PRELOAD=... program`, not `LD_PRELOAD=... timeout 20 program`.
// Nothing here may allocate.
#include <dlfcn.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "support/preloaded_output.hpp"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// Nothing fails and nothing is counted until the variables have been read:
// the C library allocates before any constructor runs.
bool counting = false;
std::size_t fail_from = SIZE_MAX;
constinit std::atomic<std::uint64_t> fail_number{0};
std::uint64_t fail_after_echo_off = 0;
constinit std::atomic<bool> echo_turned_off{false};
const char* count_file = nullptr;
constinit std::atomic<std::uint64_t> allocations{0};

using Tcsetattr = int (*)(int, int, const termios*);
Tcsetattr real_tcsetattr = nullptr;

__attribute__((constructor)) void read_the_settings() {
  real_tcsetattr = reinterpret_cast<Tcsetattr>(::dlsym(RTLD_NEXT, "tcsetattr"));
  if (const char* text = std::getenv("PELLARIN_TEST_FAIL_ALLOCATIONS_FROM")) fail_from = std::strtoull(text, nullptr, 10);
  if (const char* text = std::getenv("PELLARIN_TEST_FAIL_ALLOCATION_NUMBER")) fail_number = std::strtoull(text, nullptr, 10);
  if (const char* text = std::getenv("PELLARIN_TEST_FAIL_ALLOCATION_AFTER_ECHO_OFF")) {
    fail_after_echo_off = std::strtoull(text, nullptr, 10);
  }
  count_file = std::getenv("PELLARIN_TEST_COUNT_ALLOCATIONS_TO");
  // unsetenv only moves the entries' pointers; the texts stay where they are.
  for (const char* name : {"PELLARIN_TEST_FAIL_ALLOCATIONS_FROM", "PELLARIN_TEST_FAIL_ALLOCATION_NUMBER",
                           "PELLARIN_TEST_FAIL_ALLOCATION_AFTER_ECHO_OFF", "PELLARIN_TEST_COUNT_ALLOCATIONS_TO"}) {
    ::unsetenv(name);
  }
  counting = true;
}

__attribute__((destructor)) void write_the_count() {
  if (count_file == nullptr) return;
  const int fd = ::open(count_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char digits[24];
  char* end = digits + sizeof digits;
  pellarin::test_support::write_all(fd, pellarin::test_support::decimal(allocations.load(), end), end);
  ::close(fd);
}

// Counts one allocation of `size` bytes; true when it is to fail.
bool refuse(std::size_t size) {
  if (!counting) return false;
  const std::uint64_t number = allocations.fetch_add(1, std::memory_order_relaxed) + 1;
  return number == fail_number || size >= fail_from;
}

}  // namespace

// Where a debugger stops to see who asked (gdb: break pellarin_test_allocation_refused).
extern "C" __attribute__((noinline, visibility("default"))) void pellarin_test_allocation_refused() {
  asm volatile("");
}

namespace {

void* refused() {
  pellarin_test_allocation_refused();
  errno = ENOMEM;
  return nullptr;
}

bool valid_alignment(std::size_t alignment) { return alignment != 0 && (alignment & (alignment - 1)) == 0; }

}  // namespace

extern "C" {

// Counts from the first time the typing is hidden: the allocation to refuse
// is then the K-th from here, whichever thread makes it.
int tcsetattr(int fd, int when, const termios* settings) {
  if (fail_after_echo_off != 0 && settings != nullptr && (settings->c_lflag & ECHO) == 0 &&
      !echo_turned_off.exchange(true)) {
    fail_number = allocations.load() + fail_after_echo_off;
  }
  if (real_tcsetattr == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real_tcsetattr(fd, when, settings);
}

void* malloc(std::size_t size) { return refuse(size) ? refused() : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) {
  // The whole request, saturated: an overflowing product fails in the C
  // library's calloc anyway.
  const std::size_t total = size != 0 && count > SIZE_MAX / size ? SIZE_MAX : count * size;
  return refuse(total) ? refused() : __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
  // realloc(block, 0) frees: nothing is allocated, so nothing may fail.
  if (block != nullptr && size == 0) return __libc_realloc(block, size);
  return refuse(size) ? refused() : __libc_realloc(block, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  return refuse(size) ? refused() : __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  if (!valid_alignment(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  return refuse(size) ? refused() : __libc_memalign(alignment, size);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
  if (!valid_alignment(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  if (refuse(size)) {
    pellarin_test_allocation_refused();
    return ENOMEM;
  }
  void* allocated = __libc_memalign(alignment, size);
  if (allocated == nullptr) return ENOMEM;
  *block = allocated;
  return 0;
}

}  // extern "C"
