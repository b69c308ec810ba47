// LD_PRELOAD probe: how long a process spends setting up trusted roots.
// Times libcurl's eager loads (X509_STORE_load_file, X509_STORE_load_path)
// and every certificate file that OpenSSL opens and reads later, lazily,
// from a hashed folder (fopen to fclose of a file under a "certs" folder or
// of a .pem/.crt file), and prints the sums to standard error at exit:
//
//   roots: eager N calls X ms, lazy M files Y ms
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

struct x509_store_st;

namespace {

using Clock = std::chrono::steady_clock;

struct Totals {
  std::mutex mutex;
  int eager_calls = 0;
  double eager_ms = 0;
  int lazy_files = 0;
  double lazy_ms = 0;
  FILE* open_file = nullptr;  // the certificate file being read, if any
  Clock::time_point opened;

  ~Totals() {
    std::fprintf(stderr, "roots: eager %d calls %.3f ms, lazy %d files %.3f ms\n", eager_calls,
                 eager_ms, lazy_files, lazy_ms);
  }
};
Totals totals;
// Files read inside an eager load belong to it, not to the lazy reads.
thread_local int inside_eager_load = 0;

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// A hashed folder's entry ("6274dcda.0"), or a .pem/.crt file.
bool is_certificate_path(const char* path) {
  if (path == nullptr) return false;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  const std::size_t n = std::strlen(name);
  auto ends_with = [&](const char* tail) {
    const std::size_t t = std::strlen(tail);
    return n >= t && std::strcmp(name + n - t, tail) == 0;
  };
  bool hashed = n >= 10 && name[8] == '.';
  for (std::size_t i = 0; hashed && i < n; ++i) {
    const char c = name[i];
    hashed = i == 8 || (i < 8 ? std::strchr("0123456789abcdef", c) != nullptr
                              : c >= '0' && c <= '9');
  }
  return hashed || ends_with(".pem") || ends_with(".crt");
}

using Load = int (*)(x509_store_st*, const char*);

int timed_load(Load real, x509_store_st* store, const char* where) {
  const auto start = Clock::now();
  const int result = real(store, where);
  const double ms = since(start);
  std::lock_guard lock(totals.mutex);
  ++totals.eager_calls;
  totals.eager_ms += ms;
  return result;
}

}  // namespace

extern "C" {

int X509_STORE_load_file(x509_store_st* store, const char* file) {
  ++inside_eager_load;
  static Load real = next<Load>("X509_STORE_load_file");
  const int result = timed_load(real, store, file);
  --inside_eager_load;
  return result;
}

int X509_STORE_load_path(x509_store_st* store, const char* path) {
  ++inside_eager_load;
  static Load real = next<Load>("X509_STORE_load_path");
  const int result = timed_load(real, store, path);
  --inside_eager_load;
  return result;
}

FILE* fopen64(const char* path, const char* mode) {
  static auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
  const auto start = Clock::now();
  FILE* file = real(path, mode);
  if (file != nullptr && inside_eager_load == 0 && is_certificate_path(path)) {
    std::lock_guard lock(totals.mutex);
    totals.open_file = file;
    totals.opened = start;
  }
  return file;
}

FILE* fopen(const char* path, const char* mode) { return fopen64(path, mode); }

int fclose(FILE* file) {
  static auto real = next<int (*)(FILE*)>("fclose");
  const int result = real(file);
  std::lock_guard lock(totals.mutex);
  if (file != nullptr && file == totals.open_file) {
    ++totals.lazy_files;
    totals.lazy_ms += since(totals.opened);
    totals.open_file = nullptr;
  }
  return result;
}

}  // extern "C"
