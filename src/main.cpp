// Program entry and the main task: the order in which pellarin decides what
// to run, the runner that hands a session to `get` or `put`, and how every
// failure of a command is reported.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "args.hpp"
#include "atproto/c_libraries.hpp"
#include "atproto/session.hpp"
#include "authorized_keys.hpp"
#include "keys.hpp"
#include "login.hpp"
#include "oauth_login.hpp"
#include "output.hpp"
#include "pds_lookup.hpp"
#include "put_key.hpp"
#include "rt/exit_guard.hpp"
#include "rt/runtime.hpp"
#include "term/password.hpp"

namespace pellarin {
namespace {

void report(std::string_view label_text, const rt::Error& error) {
  print_stderr(labelled(error_label, label_text));
  print_failure_line(error.text());
}

// Runs `get` or `put` with the session, which it hands on to the command.
// The result is the command's, passed on unchanged; nothing is printed here.
template <atproto::SessionKind S>
asio::awaitable<rt::Result<void>> run_command(S session, Args args, std::string handle_text) {
  if (std::holds_alternative<commands::Get>(args.command)) {
    co_return co_await print_keys(std::move(session), std::move(handle_text));
  }
  if (auto* put = std::get_if<commands::Put>(&args.command)) {
    co_return co_await put_key(std::move(session), std::move(put->tags), std::move(put->name), std::move(put->key));
  }
  // main_task runs authorized-key-command itself, before any login.
  throw std::logic_error("run_command was given authorized-key-command");
}

template <class Session>
asio::awaitable<void> run_and_report(Session session, Args args, std::string handle) {
  auto ran = co_await run_command(std::move(session), std::move(args), std::move(handle));
  if (!ran) print_failure_line(ran.error().text());
}

asio::awaitable<void> main_task() {
  Args args = parse_arguments();

  // Every command goes to the network. Its C libraries start before any of
  // it runs; one that cannot leaves the program nothing to go on with.
  if (const auto& started = atproto::start_c_libraries(); !started) {
    print_failure_line(started.error().text());
    rt::exit_at_once(fatal_status);
  }

  if (auto* akc = std::get_if<commands::AuthorizedKeyCommand>(&args.command)) {
    auto done = co_await authorized_key_command(std::move(akc->username),
                                                std::move(akc->user_mappings),
                                                std::move(akc->include_tags),
                                                std::move(akc->exclude_tags));
    if (!done) report(": AuthorizedKeyCommand Failed\n", done.error());
    co_return;
  }

  if (!args.atproto_handle) {
    print_stdout(labelled(error_label, ": Must provide an ATProto Handle with the -a flag\n"));
    co_return;
  }
  std::string handle = *args.atproto_handle;

  if (args.oauth) {
    auto session = co_await log_in_with_oauth(args.store, handle);
    if (!session) {
      print_failure_line(session.error().text());
      co_return;
    }
    co_await run_and_report(std::move(*session), std::move(args), std::move(handle));
    co_return;
  }

  auto endpoint = co_await resolve_pds_endpoint(handle);
  if (!endpoint) {
    report(": Failed to get PDS URL for user\n", endpoint.error());
    co_return;
  }

  std::string password;
  if (std::holds_alternative<password_arg::NotGiven>(args.password)) {
    AppPasswordSession session = new_unauthenticated_session();
    point_session_at_pds(session, std::move(*endpoint));
    co_await run_and_report(std::move(session), std::move(args), std::move(handle));
    co_return;
  } else if (std::holds_alternative<password_arg::Prompt>(args.password)) {
    auto typed = term::ask_password_on_tty("password for " + handle + ": ");
    if (!typed) {
      print_failure_line(typed.error().text());
      co_return;
    }
    password = std::move(*typed);
  } else {
    password = std::move(std::get<password_arg::Given>(args.password).text);
  }

  auto session = co_await log_in_with_app_password(std::move(*endpoint), handle, std::move(password));
  if (!session) {
    report(": Failed to authenticate\n", session.error());
    co_return;
  }
  co_await run_and_report(std::move(*session), std::move(args), std::move(handle));
}

// Once the main task has finished, the command has done and said all it
// will; memory that runs out while the process winds down (the task's
// completion, the runtime, the libraries' cleanup) must not turn that into a
// failure.
asio::awaitable<void> main_task_then_wind_down() {
  co_await main_task();
  end_quietly_on_out_of_memory();
}

void main_entry() {
  auto runtime = rt::Runtime::build();
  if (!runtime) {
    print_stderr("Failed building the Runtime: " + runtime.error().text() + "\n");
    rt::exit_at_once(fatal_status);
  }
  (*runtime)->run_until_complete(main_task_then_wind_down());
}

// Memory that runs out is a failure line from the very start: this runs
// before any static object of the program (of the C++ runtime's too) is
// built, so that one that finds no memory ends as a later allocation would.
__attribute__((constructor(101))) void end_on_out_of_memory_before_main() { end_on_out_of_memory(); }

// A write to a closed pipe must be a failed write, not a fatal signal;
// standard streams that the caller left closed are opened on /dev/null so
// that no file the program opens later takes their numbers.
void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        dup2(opened, fd);
        close(opened);
      }
    }
  }
}

}  // namespace
}  // namespace pellarin

int main(int argc, char** argv) {
  pellarin::prepare_process();
  pellarin::remember_process_arguments(argc, argv);
  pellarin::main_entry();
  return 0;
}
