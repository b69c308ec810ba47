// pellarin-fake-browser: what the end-to-end tests put in BROWSER. Given the
// authorization address, it consents and follows the redirect to the
// program's callback server like a browser would (see fake_browser.hpp).
//
// Environment:
//   PELLARIN_FAKE_BROWSER_LOG    file that receives one line per answer and
//                                a last line "done" (written whole at the end)
//   PELLARIN_FAKE_BROWSER_PROBE  "1": first try the requests the callback
//                                server must refuse
//   PELLARIN_FAKE_BROWSER_STATE  a `state` to send instead of the real one
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fake_browser.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  pellarin::fakes::BrowseOptions options;
  const char* probe = std::getenv("PELLARIN_FAKE_BROWSER_PROBE");
  options.probe_callback = probe && std::string(probe) == "1";
  if (const char* state = std::getenv("PELLARIN_FAKE_BROWSER_STATE")) options.replace_state = state;

  const auto lines = pellarin::fakes::browse(argv[1], options);

  const char* log = std::getenv("PELLARIN_FAKE_BROWSER_LOG");
  if (!log) return 0;
  const std::string temp = std::string(log) + ".partial";
  {
    std::ofstream out(temp, std::ios::trunc);
    for (const auto& line : lines) out << line << "\n";
    out << "done\n";
  }
  return std::rename(temp.c_str(), log) == 0 ? 0 : 1;
}
