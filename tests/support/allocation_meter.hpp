// The most heap memory that a piece of code holds at once, for tests that
// bound what a reader of hostile input may hold. A test program that uses it
// compiles allocation_meter.cpp in, which replaces the global operator new
// and operator delete (the other forms of both go through these).
#pragma once

#include <cstddef>

namespace pellarin::test_support {

class AllocationMeter {
 public:
  // Counts from here on.
  AllocationMeter();
  AllocationMeter(const AllocationMeter&) = delete;
  AllocationMeter& operator=(const AllocationMeter&) = delete;

  // The most bytes held at once since the meter was made, beyond those held
  // when it was made, as the allocator gave them (malloc_usable_size).
  std::size_t peak() const;

 private:
  std::size_t start_;
};

}  // namespace pellarin::test_support
