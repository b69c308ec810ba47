// `get` end to end: the pellarin-test program against the fake world, without
// a login, with a password given, and with one typed on its terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_fixture.hpp"
#include "e2e/session_runner.hpp"

namespace {

using e2e::error_label;
using pellarin::fakes::DidMethod;
using pellarin::fakes::FakeAccount;
using pellarin::fakes::FakePds;
using pellarin::fakes::HandleMethod;
using pellarin::test_support::ProcessResult;

// Requests are matched by these XRPC method names: paths are checked as "/xrpc/" + name, and
// requests_of takes the bare name.
const std::string list_records = "com.atproto.repo.listRecords";
const std::string create_session = "com.atproto.server.createSession";
const std::string refresh_session = "com.atproto.server.refreshSession";
// The one password the fake account accepts; the refusal test sends "wrong" and an empty one
// instead.
const std::string password = std::string(FakeAccount::default_app_password);
// Expected after "auth error: " both when a login is refused and when a listing without a login
// meets an expired-token answer.
const std::string no_auth = "No authentication provided, but endpoint requires auth";

class GetTest : public e2e::FakeWorldTest {
 protected:
  void SetUp() override {
    FakeWorldTest::SetUp();
    // alice's handle resolves through DNS TXT and bob's through well-known, both to PLC DIDs; bob
    // gets no keys, so his listing is the header alone.
    world_.add_account({"alice.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", ""});
    world_.add_account({"bob.pellarin.test", HandleMethod::WellKnown, DidMethod::Plc, "", ""});
    // Stored oldest first; listed newest first.
    world_.pds().add_key("alice.pellarin.test", "laptop", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA laptop\n",
                         std::vector<std::string>{"work", "home"});
    // Added second, so listed first; it has no tags, so its tags line is "tags:" followed by two
    // spaces and nothing else.
    world_.pds().add_key("alice.pellarin.test", "old desk", "ssh-rsa AAAAB3NzaC1yc2E");
  }

  // The tests name their results `run`, which hides the fixture's.
  static ProcessResult get(std::vector<std::string> arguments) { return FakeWorldTest::run(std::move(arguments)); }

  // The listing of alice's two keys under the header for `handle_text`.
  static std::string alice_listing(const std::string& handle_text) {
    // The header repeats the handle text as typed, so "@ALICE.Pellarin.test" gives "Keys for
    // @@ALICE.Pellarin.test"; the closing blank line appears only when there are keys, as bob's
    // expected output shows.
    return "Keys for @" + handle_text + "\n" +
           "name: old desk\n"
           "tags:  \n"
           "key:  ssh-rsa AAAAB3NzaC1yc2E\n"
           "name: laptop\n"
           "tags:  work, home\n"
           "key:  ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA laptop\n"
           "\n";
  }
};

TEST_F(GetTest, WithoutLoginListsTheRepositoryAsTheHandleTextNamesIt) {
  struct Row {
    std::string handle_text;
    std::string repo;
  };
  // The leading @ is dropped from the repo parameter but the case is kept: "@ALICE.Pellarin.test"
  // is queried as repo=ALICE.Pellarin.test.
  for (const Row& row : std::vector<Row>{{"alice.pellarin.test", "alice.pellarin.test"},
                                         {"@ALICE.Pellarin.test", "ALICE.Pellarin.test"}}) {
    SCOPED_TRACE(row.handle_text);
    // Without clearing, the second row would also see the first row's request and fail the
    // single-request check.
    world_.pds().clear_requests();
    auto run = get({"get", "-a", row.handle_text});
    EXPECT_EQ(run.out, alice_listing(row.handle_text));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 0);

    auto requests = world_.pds().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/xrpc/" + list_records);
    EXPECT_EQ(requests[0].query, "collection=vell.tarvo.sshKey&repo=" + row.repo);
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  }

  // bob has no keys, so only the header line is printed.
  auto empty = get({"get", "-a", "bob.pellarin.test"});
  EXPECT_EQ(empty.out, "Keys for @bob.pellarin.test\n");
  EXPECT_EQ(empty.err, "");
}

TEST_F(GetTest, WithAPasswordLogsInAndListsWithTheAccessToken) {
  // The identifier goes to createSession exactly as typed, mixed case included.
  auto run = get({"get", "-a", "Alice.Pellarin.Test", "-p", password});
  EXPECT_EQ(run.out, alice_listing("Alice.Pellarin.Test"));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);

  auto login = world_.pds().requests_of(create_session);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].body, R"({"identifier":"Alice.Pellarin.Test","password":")" + password + R"("})");
  auto listing = world_.pds().requests_of(list_records);
  ASSERT_EQ(listing.size(), 1u);
  // A password login makes the listing carry a Bearer token from the session, where the login-free
  // runs above carry no Authorization header.
  EXPECT_TRUE(listing[0].header("Authorization").value_or("").starts_with("Bearer access-"));
}

TEST_F(GetTest, ARefusedLoginIsReportedAndNothingIsListed) {
  const std::string failed = error_label + ": Failed to authenticate\n";
  struct Row {
    std::vector<std::string> arguments;
    std::string sent_password;
  };
  // "--password=" gives an empty password, which is still sent to createSession rather than
  // prompted for.
  for (const Row& row : std::vector<Row>{{{"-p", "wrong"}, "wrong"}, {{"--password="}, ""}}) {
    SCOPED_TRACE(row.sent_password);
    world_.pds().clear_requests();
    std::vector<std::string> arguments = {"get", "-a", "alice.pellarin.test"};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    auto run = get(arguments);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, failed + "auth error: " + no_auth + "\n");
    // Status 0 is expected here even though the login failed, as in every run of this file.
    EXPECT_EQ(run.exit_status, 0);
    auto login = world_.pds().requests_of(create_session);
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0].body, R"({"identifier":"alice.pellarin.test","password":")" + row.sent_password + R"("})");
    EXPECT_TRUE(world_.pds().requests_of(list_records).empty());
  }

  // answer_next replaces only the next createSession answer; the 503 is reported by its status
  // line, and the body "maintenance" is not printed.
  world_.pds().answer_next(create_session, pellarin::fakes::Answer::text(503, "maintenance"));
  auto unavailable = get({"get", "-a", "alice.pellarin.test", "-p", password});
  EXPECT_EQ(unavailable.err, failed + "HTTP 503 Service Unavailable\n");
}

TEST_F(GetTest, AnExpiredTokenIsRenewedOnceAndTheListingSentAgain) {
  // Only the first listing is refused, so one refresh and one resend are enough to list the keys.
  world_.pds().answer_next(list_records, FakePds::expired_token_answer());
  auto run = get({"get", "-a", "alice.pellarin.test", "-p", password});
  EXPECT_EQ(run.out, alice_listing("alice.pellarin.test"));
  EXPECT_EQ(run.err, "");

  std::vector<std::string> paths;
  // substr(6) strips "/xrpc/", six characters, so "/xrpc/com.atproto.server.createSession"
  // compares as the method name.
  for (const auto& request : world_.pds().requests()) paths.push_back(request.path.substr(6));
  EXPECT_EQ(paths, (std::vector<std::string>{create_session, list_records, refresh_session, list_records}));
  auto refresh = world_.pds().requests_of(refresh_session);
  ASSERT_EQ(refresh.size(), 1u);
  // The refresh request is expected to carry no body and no Content-Type.
  EXPECT_EQ(refresh[0].body, "");
  EXPECT_EQ(refresh[0].header("Content-Type"), std::nullopt);

  // A second refusal after the renewal is final.
  world_.pds().answer_next(list_records, FakePds::expired_token_answer());
  // Two queued refusals cover both the first listing and the resend after renewal, so no listing
  // is printed.
  world_.pds().answer_next(list_records, FakePds::expired_token_answer());
  auto twice = get({"get", "-a", "alice.pellarin.test", "-p", password});
  EXPECT_EQ(twice.out, "");
  EXPECT_EQ(twice.err, "Authentication error: Access token expired: Access token expired\n");
}

TEST_F(GetTest, ListingFailuresPrintOnlyTheErrorLine) {
  struct Row {
    std::string name;
    pellarin::fakes::Answer answer;
    std::string line;
  };
  // Each row queues one answer for a listing made without a login; the expected line is the
  // program's whole standard error.
  const std::vector<Row> rows = {
      {"expired token without a login", FakePds::expired_token_answer(), "auth error: " + no_auth},
      {"invalid token", FakePds::xrpc_error(401, "InvalidToken", "Bad token"),
       "Authentication error: Invalid access token: Invalid access token"},
      {"unknown repository", FakePds::xrpc_error(400, "InvalidRequest", "Could not find repo: alice.pellarin.test"),
       R"(XRPC error: Object({"error": String("InvalidRequest"), "message": String("Could not find repo: alice.pellarin.test")}))"},
      {"server error", pellarin::fakes::Answer::text(502, "upstream down"),
       "HTTP 502 Bad Gateway: HTTP 502 Bad Gateway:\nupstream down"},
      {"a record that is no key",
       pellarin::fakes::Answer::json(
           200, {{"records",
                  {{{"uri", "at://did:plc:a/vell.tarvo.sshKey/1"},
                    {"cid", "bafy"},
                    {"value", {{"createdAt", "2024-01-01T00:00:00Z"}, {"name", "n"}}}}}}}),
       "missing field `keyString`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world_.pds().answer_next(list_records, row.answer);
    auto run = get({"get", "-a", "alice.pellarin.test"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, row.line + "\n");
    EXPECT_EQ(run.exit_status, 0);
  }
}

TEST_F(GetTest, ControlCharactersFromTheServerAreEscapedOnStandardError) {
  // Retitles and clears the terminal when printed raw.
  const std::string attack = "\x1b]0;owned\x07\x1b[2J";
  // In an error body, each control byte is expected as a backslash, x and two hex digits.
  const std::string shown = "\\x1b]0;owned\\x07\\x1b[2J";
  struct Row {
    std::string name;
    pellarin::fakes::Answer answer;
    std::string line;
  };
  const std::vector<Row> rows = {
      // The error object's description writes ESC as \u{1b} already, but not
      // the C1 control U+009B (CSI).
      {"an XRPC error message", FakePds::xrpc_error(400, "InvalidRequest", attack + "\xc2\x9b" "2J"),
       R"(XRPC error: Object({"error": String("InvalidRequest"), "message": String("\u{1b}]0;owned\u{7}\u{1b}[2J\xc2\x9b2J")}))"},
      // An error body is shown as the server sent it, raw bytes included.
      {"an error body",
       pellarin::fakes::Answer{502, R"({"error":"InternalServerError","message":")" + attack + "\"}", "application/json", {}, false},
       "HTTP 502 Bad Gateway: HTTP 502 Bad Gateway:\n"
       R"({"error":"InternalServerError","message":")" + shown + "\"}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world_.pds().answer_next(list_records, row.answer);
    auto run = get({"get", "-a", "alice.pellarin.test"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, row.line + "\n");
    EXPECT_EQ(run.exit_status, 0);
  }
}

TEST_F(GetTest, APromptedPasswordIsReadFromTheTerminal) {
  // run_in_session gives the program a terminal; prompt is the text expected on it and typed is
  // the answer written to it.
  e2e::SessionRunOptions options;
  options.program = PELLARIN_TEST_PROGRAM;
  // "-p" with no value asks for the password on the terminal.
  options.argv = {"pellarin", "get", "-a", "alice.pellarin.test", "-p"};
  options.environment = pellarin::fakes::environment_without_proxies();
  options.prompt = "password for alice.pellarin.test: ";
  options.typed = password + "\n";
  auto run = e2e::run_in_session(options);
  // typed is expected to be true, showing the answer was delivered to the terminal.
  EXPECT_TRUE(run.typed);
  // The prompt, then only the newline: the password is not echoed.
  EXPECT_EQ(run.terminal, options.prompt + "\n");
  EXPECT_EQ(run.out, alice_listing("alice.pellarin.test"));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
  auto login = world_.pds().requests_of(create_session);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].body, R"({"identifier":"alice.pellarin.test","password":")" + password + R"("})");
}

TEST_F(GetTest, NoPromptWithoutAPdsOrWithoutATerminal) {
  e2e::SessionRunOptions options;
  options.program = PELLARIN_TEST_PROGRAM;
  options.environment = pellarin::fakes::environment_without_proxies();
  // Only a prefix, since the two runs below name different handles.
  options.prompt = "password for";
  options.typed = password + "\n";

  // The lookup comes first: a handle without a PDS is never prompted for.
  options.argv = {"pellarin", "get", "-a", "nobody.pellarin.test", "-p"};
  auto unknown = e2e::run_in_session(options);
  // An empty terminal means no prompt was shown before the lookup failed.
  EXPECT_EQ(unknown.terminal, "");
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err,
            error_label + ": Failed to get PDS URL for user\ninvalid well-known atproto-did content\n");

  // Without a controlling terminal there is nobody to ask.
  options.argv = {"pellarin", "get", "-a", "alice.pellarin.test", "-p"};
  // The argv names alice again, so the lookup succeeds and the run fails only for lack of a
  // terminal.
  options.with_terminal = false;
  auto detached = e2e::run_in_session(options);
  EXPECT_EQ(detached.out, "");
  // Without a terminal the prompt fails with the operating system's error, and the program prints
  // it alone.
  EXPECT_EQ(detached.err, "No such device or address (os error 6)\n");
  EXPECT_EQ(detached.exit_status, 0);
  // The fixture's world is new for each test and its requests are not cleared between the two
  // runs, so this check covers both: neither run sent a login.
  EXPECT_TRUE(world_.pds().requests_of(create_session).empty());
}

}  // namespace
