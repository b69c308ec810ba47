// What the preloaded test libraries (failing_allocator.cpp,
// failing_descriptors.cpp) write their counts and logs with: nothing here
// allocates, since they run where allocating is what fails or is counted.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace pellarin::test_support {

// Writes `number` in decimal before `end`; gives back where the digits start.
inline char* decimal(std::uint64_t number, char* end) {
  do {
    *--end = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  return end;
}

// Writes the bytes from `start` to `end`, as much as `fd` takes.
inline void write_all(int fd, const char* start, const char* end) {
  while (start != end) {
    const ssize_t written = ::write(fd, start, static_cast<std::size_t>(end - start));
    if (written <= 0) return;
    start += written;
  }
}

}  // namespace pellarin::test_support
