// bench_world: the fake world on the ports pellarin-test expects, with three
// accounts whose key listing is one page of generated records (the records
// of the in-process benchmark):
//
//   alice.pellarin.test  DNS TXT, did:plc, the plain-HTTP fake PDS; COUNT keys
//   many.pellarin.test   the same with MANY keys
//   tls.pellarin.test    HTTPS well-known, did:plc, PDS https://pds.pellarin.test
//                        (served by the fake HTTPS host), so akc meets two
//                        TLS hosts; COUNT keys
//
//   bench_world [--port-base N] [--ca-file PATH] [--keys COUNT] [--many-keys MANY]
//
// COUNT is 10 and MANY 1000 unless given.
//
// Prints the world's description, then "ready", and serves until SIGINT or
// SIGTERM.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "fake_world.hpp"
#include "records_json.hpp"

namespace {

using pellarin::fakes::Answer;
using pellarin::fakes::DidMethod;
using pellarin::fakes::FakeAccount;
using pellarin::fakes::HandleMethod;

int usage() {
  std::cerr << "usage: bench_world [--port-base N] [--ca-file PATH] [--keys COUNT] [--many-keys MANY]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port_base = PELLARIN_TEST_PORT_BASE;
  std::string ca_file = PELLARIN_TEST_CA_FILE;
  std::size_t keys = 10;
  std::size_t many_keys = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i], value = argv[i + 1];
    if (arg == "--port-base") {
      port_base = std::atoi(value.c_str());
    } else if (arg == "--ca-file") {
      ca_file = value;
    } else if (arg == "--keys") {
      keys = std::strtoul(value.c_str(), nullptr, 10);
    } else if (arg == "--many-keys") {
      many_keys = std::strtoul(value.c_str(), nullptr, 10);
    } else {
      return usage();
    }
  }
  if (argc % 2 == 0 || port_base <= 0 || port_base > 65531) return usage();

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    pellarin::fakes::FakeWorld world(pellarin::fakes::FakeWorldPorts::fixed(port_base));
    world.add_account({"alice.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", ""});
    world.add_account({"many.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", ""});
    world.add_account({"tls.pellarin.test", HandleMethod::WellKnown, DidMethod::Plc, "",
                       "https://pds.pellarin.test"});

    // The whole listing in one page, whatever limit the PDS would apply.
    const std::string body = pellarin::bench::list_records_json(keys);
    const std::string many_body = pellarin::bench::list_records_json(many_keys);
    world.pds().set_method("com.atproto.repo.listRecords",
                           [body, many_body](pellarin::fakes::FakePds&,
                                             const pellarin::fakes::RecordedRequest& request) {
                             const bool many = request.param("repo") == "many.pellarin.test";
                             return Answer{200, many ? many_body : body, "application/json", {}};
                           });
    world.https().set_answer("pds.pellarin.test", "/xrpc/com.atproto.repo.listRecords",
                             Answer{200, body, "application/json", {}});

    world.write_ca_file(ca_file);
    std::cout << world.describe() << "listRecords             " << keys << " records (" << body.size()
              << " bytes) in one page; " << many_keys << " (" << many_body.size()
              << " bytes) for many.pellarin.test\nCA certificate          " << ca_file << "\nready\n"
              << std::flush;
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
  } catch (const std::exception& error) {
    std::cerr << "bench_world: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
