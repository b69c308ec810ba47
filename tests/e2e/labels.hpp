// The coloured labels the program puts before its messages, byte for byte,
// as the end-to-end tests expect them.
#pragma once

#include <string>

namespace e2e {

inline const std::string error_label = "\x1b[31mERROR\x1b[39m";
inline const std::string success_label = "\x1b[32mSUCCESS\x1b[39m";

}  // namespace e2e
