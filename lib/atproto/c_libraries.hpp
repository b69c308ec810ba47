// The C libraries under the network clients: OpenSSL, libcurl (on OpenSSL)
// and c-ares. They start once per process, in that order, before anything
// uses them, and take their memory through rt's allocation functions
// (rt/out_of_memory.hpp), so that memory that runs out inside them reaches
// the program's new handler as a failed operator new does.
#pragma once

#include "rt/error.hpp"

namespace atproto {

// Starts them the first time; later calls give the first call's result. A
// failure names the library that could not start and its reason; nothing of
// a library that failed is used afterwards. Memory that ran out while they
// started is reported through rt::out_of_memory.
const rt::Result<void>& start_c_libraries();

// Whether OpenSSL's oldest queued reason on this thread is memory that ran
// out (an allocation failure, or a system call's ENOMEM).
bool openssl_ran_out_of_memory();

}  // namespace atproto
