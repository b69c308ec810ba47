// pellarin-fake-world: starts the fake world on loopback and serves it until
// interrupted, so that end-to-end runs, benchmarks and curious people can use
// pellarin (its pellarin-test build) without an account anywhere.
//
//   pellarin-fake-world [--port-base N] [--ca-file PATH] [--account HANDLE[:METHOD]]...
//
// Without options it serves the ports and writes the CA file that the
// pellarin-test build was compiled against. Accounts live on the fake PDS and
// log in with the app password it prints.
// METHOD is dns (default), well-known or resolver; a handle under
// pellarin.test may add "/web" to get a did:web DID instead of did:plc.

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "fake_world.hpp"
#include "stop_signals.hpp"

namespace {

using pellarin::fakes::DidMethod;
using pellarin::fakes::FakeAccount;
using pellarin::fakes::HandleMethod;

int usage() {
  std::cerr << "usage: pellarin-fake-world [--port-base N] [--ca-file PATH] "
               "[--account HANDLE[:dns|:well-known|:resolver][/web]]...\n";
  return 2;
}

bool read_account(std::string text, FakeAccount& account) {
  if (text.ends_with("/web")) {
    account.did_method = DidMethod::Web;
    text.resize(text.size() - 4);
  }
  auto colon = text.find(':');
  std::string method = colon == std::string::npos ? "dns" : text.substr(colon + 1);
  account.handle = text.substr(0, colon);
  if (method == "dns") {
    account.handle_method = HandleMethod::DnsTxt;
  } else if (method == "well-known") {
    account.handle_method = HandleMethod::WellKnown;
  } else if (method == "resolver") {
    account.handle_method = HandleMethod::ResolveHandle;
  } else {
    return false;
  }
  return !account.handle.empty();
}

}  // namespace

int main(int argc, char** argv) {
  // The defaults are the ports and CA file the pellarin-test build expects.
  int port_base = PELLARIN_TEST_PORT_BASE;
  std::string ca_file = PELLARIN_TEST_CA_FILE;
  std::vector<FakeAccount> accounts;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--port-base") {
      port_base = std::atoi(value.c_str());
      if (port_base <= 0 || port_base > 65531) return usage();
    } else if (arg == "--ca-file") {
      ca_file = value;
    } else if (arg == "--account") {
      FakeAccount account;
      if (!read_account(value, account)) return usage();
      accounts.push_back(account);
    } else {
      return usage();
    }
  }
  if (accounts.empty()) {
    accounts = {
        {"alice.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", ""},
        {"bob.pellarin.test", HandleMethod::WellKnown, DidMethod::Plc, "", ""},
        {"carol.pellarin.test", HandleMethod::ResolveHandle, DidMethod::Web, "", ""},
    };
  }

  const pellarin::fakes::StopSignals stop_signals;

  try {
    pellarin::fakes::FakeWorld world(pellarin::fakes::FakeWorldPorts::fixed(port_base));
    for (const auto& account : accounts) world.add_account(account);
    world.write_ca_file(ca_file);
    std::cout << world.describe() << "CA certificate          " << ca_file << "\nready\n" << std::flush;
    stop_signals.wait();
  } catch (const std::exception& error) {
    std::cerr << "pellarin-fake-world: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
