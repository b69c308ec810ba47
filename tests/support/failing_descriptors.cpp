// Descriptors that run out on purpose, for tests of what a program does when
// the system refuses it a file, a socket, a pipe or an event descriptor.
// Loaded with LD_PRELOAD, it refuses one call that makes a descriptor with
// EMFILE, as the system refuses it when the process has too many open; the
// others go to the C library's functions.
//
//   PELLARIN_TEST_FAIL_DESCRIPTOR_NUMBER=N  the N-th call fails, and it alone:
//                                            counted from 1 over every
//                                            descriptor-making call of every
//                                            thread (open, openat, fopen,
//                                            socket, socketpair, pipe,
//                                            epoll_create, eventfd,
//                                            timerfd_create, accept, mkstemp
//                                            and their variants)
//   PELLARIN_TEST_COUNT_DESCRIPTORS_TO=FILE the number of calls made is
//                                            written to FILE (in decimal) when
//                                            the program exits normally; a
//                                            program that ends with _exit or
//                                            a signal writes nothing
//   PELLARIN_TEST_LOG_DESCRIPTORS_TO=FILE   each call is written to FILE as it
//                                            is made, one line "N name", to
//                                            learn which call an N is
//
// Counting starts when the variables have been read, so two runs of one
// program count alike from there. The variables are removed from the
// environment then: they are meant for this process, not for the programs it
// starts (a browser it opens would otherwise have a call of its own refused).
// So they are set for the program itself, not for a wrapper that starts it:
// `timeout 20 env LD_PRELOAD=... program`, not `LD_PRELOAD=... timeout 20 program`.
// Only calls that reach these functions are counted: the descriptors the C
// library makes inside its own functions (getaddrinfo's sockets, opendir,
// posix_spawn's file actions) are not.
// Nothing here may allocate.

// The fortified headers define open and openat inline, which would clash with
// the definitions here; the fortified entries are defined below instead.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/preloaded_output.hpp"

// Where the program's fortified calls go (an open whose flags are not known
// when it is compiled, for one).
extern "C" {
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dir, const char* path, int flags);
int __openat64_2(int dir, const char* path, int flags);
}

namespace {

// Nothing fails and nothing is counted until the variables have been read:
// other libraries' constructors may open files before this one runs.
bool counting = false;
std::uint64_t fail_number = 0;
const char* count_file = nullptr;
int log_fd = -1;
constinit std::atomic<std::uint64_t> calls{0};

// The function `name` of the library after this one, the C library's; looked
// up on the first call, which may come before this library's constructor.
template <typename Pointer>
Pointer next(std::atomic<Pointer>& slot, const char* name) {
  Pointer function = slot.load(std::memory_order_relaxed);
  if (function == nullptr) {
    function = reinterpret_cast<Pointer>(::dlsym(RTLD_NEXT, name));
    slot.store(function, std::memory_order_relaxed);
  }
  return function;
}

// Spelt out where the C library's declarations carry attributes (nonnull)
// that a template argument drops.
using OpenFunction = int (*)(const char*, int, ...);
using OpenAtFunction = int (*)(int, const char*, int, ...);
using MakeTempFunction = int (*)(char*);
using MakeTempWithFlagsFunction = int (*)(char*, int);
using FopenFunction = FILE* (*)(const char*, const char*);

constinit std::atomic<OpenFunction> real_open{nullptr};

int open_for_the_test(const char* path, int flags) {
  return next(real_open, "open")(path, flags | O_CLOEXEC, 0644);
}

using pellarin::test_support::decimal;
using pellarin::test_support::write_all;

__attribute__((constructor)) void read_the_settings() {
  if (const char* text = std::getenv("PELLARIN_TEST_FAIL_DESCRIPTOR_NUMBER")) fail_number = std::strtoull(text, nullptr, 10);
  count_file = std::getenv("PELLARIN_TEST_COUNT_DESCRIPTORS_TO");
  if (const char* log_file = std::getenv("PELLARIN_TEST_LOG_DESCRIPTORS_TO")) {
    log_fd = open_for_the_test(log_file, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
  }
  // unsetenv only moves the entries' pointers; the texts stay where they are.
  for (const char* name : {"PELLARIN_TEST_FAIL_DESCRIPTOR_NUMBER", "PELLARIN_TEST_COUNT_DESCRIPTORS_TO",
                           "PELLARIN_TEST_LOG_DESCRIPTORS_TO"}) {
    ::unsetenv(name);
  }
  counting = true;
}

__attribute__((destructor)) void write_the_count() {
  if (count_file == nullptr) return;
  char digits[24];
  char* end = digits + sizeof digits;
  const int fd = open_for_the_test(count_file, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return;
  write_all(fd, decimal(calls.load(), end), end);
  ::close(fd);
}

// Counts one call of `name`; true when it is to fail.
bool refuse(const char* name) {
  if (!counting) return false;
  const std::uint64_t number = calls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (log_fd >= 0) {
    // One write per line: with O_APPEND the lines of two threads do not mix.
    char line[64];
    char* end = line + sizeof line;
    *--end = '\n';
    const std::size_t length = std::strlen(name);  // one of the short names below
    end -= length;
    std::memcpy(end, name, length);
    *--end = ' ';
    write_all(log_fd, decimal(number, end), line + sizeof line);
  }
  return number == fail_number;
}

}  // namespace

// Where a debugger stops to see who asked (gdb: break pellarin_test_descriptor_refused).
extern "C" __attribute__((noinline, visibility("default"))) void pellarin_test_descriptor_refused() {
  asm volatile("");
}

namespace {

int refused() {
  pellarin_test_descriptor_refused();
  errno = EMFILE;
  return -1;
}

// open's mode is there only when the flags ask for one.
mode_t mode_of(int flags, va_list arguments) { return __OPEN_NEEDS_MODE(flags) ? va_arg(arguments, mode_t) : 0; }

constinit std::atomic<OpenFunction> real_open64{nullptr};
constinit std::atomic<OpenAtFunction> real_openat{nullptr};
constinit std::atomic<OpenAtFunction> real_openat64{nullptr};
constinit std::atomic<decltype(&::__open_2)> real_open_2{nullptr};
constinit std::atomic<decltype(&::__open64_2)> real_open64_2{nullptr};
constinit std::atomic<decltype(&::__openat_2)> real_openat_2{nullptr};
constinit std::atomic<decltype(&::__openat64_2)> real_openat64_2{nullptr};
constinit std::atomic<decltype(&::socket)> real_socket{nullptr};
constinit std::atomic<decltype(&::socketpair)> real_socketpair{nullptr};
constinit std::atomic<decltype(&::pipe)> real_pipe{nullptr};
constinit std::atomic<decltype(&::pipe2)> real_pipe2{nullptr};
constinit std::atomic<decltype(&::epoll_create)> real_epoll_create{nullptr};
constinit std::atomic<decltype(&::epoll_create1)> real_epoll_create1{nullptr};
constinit std::atomic<decltype(&::eventfd)> real_eventfd{nullptr};
constinit std::atomic<decltype(&::timerfd_create)> real_timerfd_create{nullptr};
constinit std::atomic<decltype(&::accept)> real_accept{nullptr};
constinit std::atomic<decltype(&::accept4)> real_accept4{nullptr};
constinit std::atomic<MakeTempFunction> real_mkstemp{nullptr};
constinit std::atomic<MakeTempWithFlagsFunction> real_mkostemp{nullptr};
constinit std::atomic<FopenFunction> real_fopen{nullptr};
constinit std::atomic<FopenFunction> real_fopen64{nullptr};

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  return refuse("open") ? refused() : next(real_open, "open")(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  return refuse("open64") ? refused() : next(real_open64, "open64")(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  return refuse("openat") ? refused() : next(real_openat, "openat")(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  return refuse("openat64") ? refused() : next(real_openat64, "openat64")(dir, path, flags, mode);
}

int __open_2(const char* path, int flags) {
  return refuse("__open_2") ? refused() : next(real_open_2, "__open_2")(path, flags);
}

int __open64_2(const char* path, int flags) {
  return refuse("__open64_2") ? refused() : next(real_open64_2, "__open64_2")(path, flags);
}

int __openat_2(int dir, const char* path, int flags) {
  return refuse("__openat_2") ? refused() : next(real_openat_2, "__openat_2")(dir, path, flags);
}

int __openat64_2(int dir, const char* path, int flags) {
  return refuse("__openat64_2") ? refused() : next(real_openat64_2, "__openat64_2")(dir, path, flags);
}

int socket(int domain, int type, int protocol) noexcept {
  return refuse("socket") ? refused() : next(real_socket, "socket")(domain, type, protocol);
}

int socketpair(int domain, int type, int protocol, int fds[2]) noexcept {
  return refuse("socketpair") ? refused() : next(real_socketpair, "socketpair")(domain, type, protocol, fds);
}

int pipe(int fds[2]) noexcept { return refuse("pipe") ? refused() : next(real_pipe, "pipe")(fds); }

int pipe2(int fds[2], int flags) noexcept {
  return refuse("pipe2") ? refused() : next(real_pipe2, "pipe2")(fds, flags);
}

int epoll_create(int size) noexcept {
  return refuse("epoll_create") ? refused() : next(real_epoll_create, "epoll_create")(size);
}

int epoll_create1(int flags) noexcept {
  return refuse("epoll_create1") ? refused() : next(real_epoll_create1, "epoll_create1")(flags);
}

int eventfd(unsigned int count, int flags) noexcept {
  return refuse("eventfd") ? refused() : next(real_eventfd, "eventfd")(count, flags);
}

int timerfd_create(clockid_t clock, int flags) noexcept {
  return refuse("timerfd_create") ? refused() : next(real_timerfd_create, "timerfd_create")(clock, flags);
}

int accept(int fd, sockaddr* address, socklen_t* length) {
  return refuse("accept") ? refused() : next(real_accept, "accept")(fd, address, length);
}

int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  return refuse("accept4") ? refused() : next(real_accept4, "accept4")(fd, address, length, flags);
}

int mkstemp(char* name) { return refuse("mkstemp") ? refused() : next(real_mkstemp, "mkstemp")(name); }

int mkostemp(char* name, int flags) {
  return refuse("mkostemp") ? refused() : next(real_mkostemp, "mkostemp")(name, flags);
}

FILE* fopen(const char* path, const char* mode) {
  if (refuse("fopen")) {
    refused();
    return nullptr;
  }
  return next(real_fopen, "fopen")(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  if (refuse("fopen64")) {
    refused();
    return nullptr;
  }
  return next(real_fopen64, "fopen64")(path, mode);
}

}  // extern "C"
