// What the end-to-end tests against the fake world share: running a program
// the way they do, their file helpers, and the fixture that starts the fake
// world on the fixed ports pellarin-test was built for.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "e2e/labels.hpp"
#include "fake_world.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "test_environment.hpp"

namespace e2e {

using pellarin::test_support::ProcessResult;

// Runs `program` with `argv` (argv[0] included) in the test's environment
// without proxy settings, which would send loopback requests elsewhere, and
// with `environment` added.
inline ProcessResult run_without_proxies(std::string program, std::vector<std::string> argv,
                                         std::vector<std::string> environment = {}) {
  pellarin::test_support::ProcessOptions options;
  options.program = std::move(program);
  options.argv = std::move(argv);
  options.environment = pellarin::fakes::environment_without_proxies();
  options.environment->insert(options.environment->end(), environment.begin(), environment.end());
  return pellarin::test_support::run_process(options);
}

using pellarin::test_support::read_file;
using pellarin::test_support::write_file;

// The fake world on pellarin-test's fixed ports, its CA file written where
// the program reads it.
class FakeWorldTest : public testing::Test {
 protected:
  void SetUp() override { world_.write_ca_file(PELLARIN_TEST_CA_FILE); }

  // pellarin-test with `arguments` after its name.
  static ProcessResult run(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
    arguments.insert(arguments.begin(), "pellarin");
    return run_without_proxies(PELLARIN_TEST_PROGRAM, std::move(arguments), std::move(environment));
  }

  pellarin::fakes::FakeWorld world_{pellarin::fakes::FakeWorldPorts::fixed(PELLARIN_TEST_PORT_BASE)};
};

}  // namespace e2e
