// The environment end-to-end tests give the programs they run against the
// fake world: the test's own, without proxy settings, which would send
// loopback requests elsewhere.
#pragma once

#include <cctype>
#include <string>
#include <vector>

extern char** environ;

namespace pellarin::fakes {

inline std::vector<std::string> environment_without_proxies() {
  std::vector<std::string> kept;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.ends_with("_proxy")) continue;
    kept.push_back(text);
  }
  return kept;
}

}  // namespace pellarin::fakes
