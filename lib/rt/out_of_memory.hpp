// Memory that a C library reports as run out, handled as operator new
// handles its own: the program's new handler (std::set_new_handler) decides.
// A program that ends on a failed allocation installs a handler that never
// returns; without one, std::bad_alloc is thrown as usual.
#pragma once

#include <cstddef>

namespace rt {

// For a C library's out-of-memory value (a NULL handle, an out-of-memory
// code), once the C call has returned: runs the new handler, then throws
// std::bad_alloc if it returned or there is none. Never call it with C code
// below on the stack.
[[noreturn]] void out_of_memory();

// Allocation functions for the C libraries that take their own (libcurl,
// c-ares, OpenSSL): the C library's allocator, and when that fails, the new
// handler gets its say, as in operator new, before null goes back to the C
// library as before. Nothing is thrown from them: a handler that throws only
// makes them give null.
void* c_malloc(std::size_t size) noexcept;
void* c_calloc(std::size_t count, std::size_t size) noexcept;
void* c_realloc(void* block, std::size_t size) noexcept;
char* c_strdup(const char* text) noexcept;
void c_free(void* block) noexcept;

}  // namespace rt
