// `put` end to end: the pellarin-test program against the fake world, with
// key files that ssh-keygen makes when the suite starts. What reaches the
// PDS is read from its request log; what the user sees is compared byte for
// byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "atproto/datetime.hpp"
#include "e2e/e2e_fixture.hpp"
#include "raw_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::error_label;
using e2e::read_file;
using e2e::write_file;
using pellarin::fakes::Answer;
using pellarin::fakes::DidMethod;
using pellarin::fakes::FakeAccount;
using pellarin::fakes::FakePds;
using pellarin::fakes::FakeWorld;
using pellarin::fakes::HandleMethod;
using pellarin::test_support::ProcessResult;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The only stdout line of a successful put.
const std::string created = e2e::success_label + ": Created SSH Key Record\n";
// The refusal prints two lines: put's message, then the key check's own line.
const std::string private_refused = error_label +
                                    ": Attempted to publish private key. Make sure to pass your public key instead\n"
                                    "Key file was private key\n";
const std::string invalid_refused = error_label + ": File passed is not a valid SSH public key\nKey file was invalid\n";
const std::string create_record = "com.atproto.repo.createRecord";
const std::string create_session = "com.atproto.server.createSession";
const std::string refresh_session = "com.atproto.server.refreshSession";
const std::string collection = "vell.tarvo.sshKey";
// The fake account's app password, which every logged-in put below sends with -p.
const std::string password = std::string(FakeAccount::default_app_password);
// The prefix on client error lines; several rows below show errors without it.
const std::string client_error = "client error (see context for details): ";

// The three lines of a failed creation: put's message, the client error, and
// main_task's failure line.
std::string creation_failed(const std::string& client_error_text) {
  return error_label + ": Failed to create ATProto record\n" + client_error_text +
         "\nFailed to create ATProto record\n";
}

// JSON-encodes the text with its quotes and escapes, so an expected body matches the bytes sent.
// For example, a trailing newline becomes \n inside the quotes.
std::string json_string(const std::string& text) { return nlohmann::json(text).dump(); }

std::vector<std::string> methods_called(const FakePds& pds) {
  std::vector<std::string> methods;
  // Keeps the last path segment of each PDS request, in order, so
  // "/xrpc/com.atproto.repo.createRecord" gives "com.atproto.repo.createRecord".
  for (const auto& request : pds.requests()) methods.push_back(request.path.substr(request.path.rfind('/') + 1));
  return methods;
}

class PutTest : public e2e::FakeWorldTest {
 protected:
  // Runs once for the whole suite, and PutOAuthTest inherits it. It makes ed25519 and ecdsa key
  // pairs with no passphrase (-N "") and the comment alice@<type>, leaving id_<type> and
  // id_<type>.pub in one temporary directory.
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "put-e2e-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern then names the directory it created.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    keys_ = pattern;
    for (const char* type : {"ed25519", "ecdsa"}) {
      const fs::path key = keys_ / (std::string("id_") + type);
      auto made = pellarin::test_support::run_program(
          PELLARIN_SSH_KEYGEN, {"-q", "-t", type, "-N", "", "-C", std::string("alice@") + type, "-f", key.string()});
      ASSERT_EQ(made.exit_status, 0) << made.err;
    }
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    // Errors are ignored so that cleanup can never fail the suite.
    fs::remove_all(keys_, ignored);
  }

  void SetUp() override {
    FakeWorldTest::SetUp();
    alice_ = world_.add_account({"alice.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", ""});
  }

  static fs::path ed25519_pub() { return keys_ / "id_ed25519.pub"; }
  static fs::path ecdsa_pub() { return keys_ / "id_ecdsa.pub"; }
  static fs::path private_key() { return keys_ / "id_ed25519"; }

  // `put` for alice with the arguments after "-a alice.pellarin.test".
  ProcessResult put(std::vector<std::string> arguments) {
    // Puts "put -a alice.pellarin.test" ahead of the given arguments.
    arguments.insert(arguments.begin(), {"put", "-a", "alice.pellarin.test"});
    return run(std::move(arguments));
  }

  // A logged-in `put` of the key file under the name "laptop".
  ProcessResult put_laptop(const fs::path& key) { return put({"-p", password, "-n", "laptop", "-k", key.string()}); }

  // Static and shared by every test in the suite. SetUpTestSuite sets it, and several tests write
  // extra files into it.
  static inline fs::path keys_;
  FakeAccount alice_;
};

TEST_F(PutTest, StoresTheFileAsReadWithItsTagsAndGetAndAkcListTheKeysNewestFirst) {
  const std::string ed25519_text = read_file(ed25519_pub());
  // The key text ends with its comment and a newline. The stored keyString must keep both.
  ASSERT_TRUE(ed25519_text.ends_with(" alice@ed25519\n"));

  // The bounds are widened to whole microseconds to match createdAt's six-digit fraction. A time
  // between the two clock reads, truncated or rounded to microseconds, still lies within [before,
  // after].
  const auto before = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  // A tag given twice is stored twice, as ["work","work"].
  auto first = put({"-p", password, "-n", "laptop", "-k", ed25519_pub().string(), "-t", "work", "-t", "work"});
  const auto after = std::chrono::ceil<std::chrono::microseconds>(std::chrono::system_clock::now());
  EXPECT_EQ(first.out, created);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.exit_status, 0);

  // Exactly one login followed by one createRecord, and no other PDS call.
  EXPECT_THAT(methods_called(world_.pds()), ElementsAre(create_session, create_record));
  auto calls = world_.pds().requests_of(create_record);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  EXPECT_THAT(calls[0].header("Authorization").value_or(""), StartsWith("Bearer access-"));
  // createdAt is the clock's, to the microsecond; everything else is fixed.
  std::smatch match;
  const std::string& body = calls[0].body;
  // Captures createdAt, the only part of the body that is not fixed in advance.
  ASSERT_TRUE(std::regex_search(body, match, std::regex(R"re("createdAt":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")re")))
      << body;
  const std::string created_at = match[1];
  auto datetime = atproto::Datetime::parse(created_at);
  ASSERT_TRUE(datetime);
  // Rebuilds a time point from the parsed seconds and nanoseconds so it can be compared with the
  // bounds.
  const auto instant = datetime->instant().seconds + std::chrono::nanoseconds(datetime->instant().nanoseconds);
  EXPECT_LE(before, instant);
  EXPECT_LE(instant, after);
  // The body's members are in sorted key order, and keyString is the file text exactly.
  EXPECT_EQ(body, R"({"collection":"vell.tarvo.sshKey","record":{"createdAt":")" + created_at +
                      R"(","keyString":)" + json_string(ed25519_text) +
                      R"(,"name":"laptop","tags":["work","work"]},"repo":")" + alice_.did + R"("})");

  // Blank lines and spaces around the key stay in the stored text; no tags
  // given, no tags member.
  const std::string padded = "\n\n  " + read_file(ecdsa_pub()) + "  \n";
  write_file(keys_ / "padded.pub", padded);
  // Clearing the log means requests_of below sees only the second put.
  world_.pds().clear_requests();
  auto second = put({"-p", password, "-n", "desk top", "-k", (keys_ / "padded.pub").string()});
  EXPECT_EQ(second.out, created);
  EXPECT_EQ(second.err, "");
  calls = world_.pds().requests_of(create_record);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].body, testing::EndsWith(R"(","keyString":)" + json_string(padded) +
                                                R"(,"name":"desk top"},"repo":")" + alice_.did + R"("})"));

  // The same file again is a record of its own.
  EXPECT_EQ(put_laptop(ed25519_pub()).out, created);
  // Records come back in creation order: the tagged laptop, then "desk top", then the second
  // laptop.
  auto stored = world_.pds().records(alice_.did, collection);
  ASSERT_EQ(stored.size(), 3u);
  // The stored value gains "$type", set to the collection.
  EXPECT_EQ(stored[0].value,
            nlohmann::json({{"$type", collection}, {"createdAt", created_at}, {"keyString", ed25519_text},
                            {"name", "laptop"}, {"tags", {"work", "work"}}}));
  EXPECT_EQ(stored[1].value["keyString"], padded);
  // With no -t given, the record has no tags member at all rather than an empty list.
  EXPECT_FALSE(stored[1].value.contains("tags"));

  auto get = run({"get", "-a", "alice.pellarin.test"});
  EXPECT_EQ(get.err, "");
  // get lists the keys newest first. An untagged record prints "tags:" followed by two spaces and
  // nothing else, and each keyString is printed as stored, followed by a newline.
  EXPECT_EQ(get.out, "Keys for @alice.pellarin.test\n"
                     "name: laptop\ntags:  \nkey:  " + ed25519_text + "\n"
                     "name: desk top\ntags:  \nkey:  " + padded + "\n"
                     "name: laptop\ntags:  work, work\nkey:  " + ed25519_text + "\n");

  // -m maps the local user alice to the handle. akc prints each keyString, newest first, followed
  // by a newline.
  auto akc = run({"akc", "-u", "alice", "-m", "alice=alice.pellarin.test"});
  EXPECT_EQ(akc.err, "");
  EXPECT_EQ(akc.out, ed25519_text + "\n" + padded + "\n" + ed25519_text + "\n");
}

TEST_F(PutTest, WithoutALoginTheFileIsCheckedAndNothingIsSent) {
  // Without -p there is no session. The key file is still read and checked, and creation fails
  // with "no session available", exiting 0.
  auto run = put({"-n", "laptop", "-k", ed25519_pub().string()});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, creation_failed("no session available"));
  EXPECT_EQ(run.exit_status, 0);

  auto private_file = put({"-n", "laptop", "-k", private_key().string()});
  // The key check comes before the session check: a private key gets its own refusal rather than
  // the no-session line.
  EXPECT_EQ(private_file.err, private_refused);

  // Neither run sends anything to the PDS.
  EXPECT_TRUE(world_.pds().requests().empty());
}

TEST_F(PutTest, KeyFileFailuresComeBeforeTheRecordAndShowTheirOwnLines) {
  // A trailing byte 0xE9 makes the file invalid UTF-8.
  write_file(keys_ / "latin1.pub", read_file(ed25519_pub()) + "caf\xe9");
  write_file(keys_ / "empty.pub", "");
  // Replaces the comment after the last space with one containing "PRIVATE KEY", which is refused
  // exactly like the real private key.
  write_file(keys_ / "noted.pub", read_file(ed25519_pub()).substr(0, read_file(ed25519_pub()).rfind(' ')) +
                                      " not a PRIVATE KEY\n");
  write_file(keys_ / "garbage.pub", "ssh-ed25519 not-base64 alice\n");
  // A valid key padded past the limit with white space that the check trims.
  write_file(keys_ / "padded-large.pub", read_file(ed25519_pub()) + std::string(64 * 1024, ' '));
  struct Row {
    std::string name;
    fs::path key;
    std::string err;
  };
  // Missing files and directories report the OS error text with its number, and nothing else.
  const std::vector<Row> rows = {
      {"a missing file", keys_ / "missing.pub", "No such file or directory (os error 2)\n"},
      {"a folder", keys_, "Is a directory (os error 21)\n"},
      {"bytes that are not UTF-8", keys_ / "latin1.pub", "stream did not contain valid UTF-8\n"},
      {"an OpenSSH private key", private_key(), private_refused},
      {"a public key whose comment says PRIVATE KEY", keys_ / "noted.pub", private_refused},
      {"an empty file", keys_ / "empty.pub", invalid_refused},
      {"a blob that is no base64", keys_ / "garbage.pub", invalid_refused},
      {"a file larger than 64 KiB", keys_ / "padded-large.pub",
       "key file " + (keys_ / "padded-large.pub").string() + " is larger than 64 KiB\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto run = put_laptop(row.key);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, row.err);
    EXPECT_EQ(run.exit_status, 0);
  }
  // No case reaches createRecord. Each failure stops put before the record is built.
  EXPECT_TRUE(world_.pds().requests_of(create_record).empty());
}

TEST_F(PutTest, EachFailedCreationShowsItsClientErrorLine) {
  // createSession's answer with an access token that cannot be sent.
  const Answer unsendable_token = Answer::json(200, {{"accessJwt", "access\nline"},
                                                     {"refreshJwt", "refresh"},
                                                     {"handle", "alice.pellarin.test"},
                                                     {"did", alice_.did}});
  const Answer expired = FakePds::expired_token_answer();
  Answer challenge = Answer::text(401, "no");
  // A 401 whose only detail is the challenge header. Its text is quoted in the error line.
  challenge.headers = {{"WWW-Authenticate", R"(Bearer error="invalid_token")"}};
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, Answer>> script;
    std::string line;
    std::vector<std::string> methods;  // after createSession
  };
  // Each row's script queues answers per method, in order. An ExpiredToken from
  // expired_token_answer leads to one refreshSession and one resend, while an ExpiredToken with
  // status 400, InvalidToken and other 401 errors are final. Successes or errors that are not in
  // the expected shape give "xrpc error".
  const std::vector<Row> rows = {
      {"no answer", {{create_record, Answer::hung_up()}},
       client_error + "network/transport error during request", {create_record}},
      {"request not built", {{create_session, unsendable_token}},
       client_error + "invalid request: Invalid authorization token: failed to parse header value", {}},
      {"a server error", {{create_record, Answer::text(502, "upstream down")}},
       client_error + "HTTP error 502 Bad Gateway", {create_record}},
      {"a status without a reason phrase", {{create_record, Answer::text(599, "")}},
       client_error + "HTTP error 599 <unknown status code>", {create_record}},
      {"a 401 with a challenge", {{create_record, challenge}},
       client_error + R"(authentication error: Authentication error: "Bearer error=\"invalid_token\"")",
       {create_record}},
      {"InvalidSwap", {{create_record, FakePds::xrpc_error(400, "InvalidSwap", "Commit was at bafy")}},
       "operation failed at step 'create record'", {create_record}},
      {"ExpiredToken with status 400 is final",
       {{create_record, FakePds::xrpc_error(400, "ExpiredToken", "Token has expired")}},
       "operation failed at step 'create record'", {create_record}},
      {"ExpiredToken again after the refresh", {{create_record, expired}, {create_record, expired}},
       "auth error: Access token expired", {create_record, refresh_session, create_record}},
      {"InvalidToken is final", {{create_record, FakePds::xrpc_error(401, "InvalidToken", "Bad token")}},
       "auth error: Invalid access token", {create_record}},
      {"another 401 error",
       {{create_record, FakePds::xrpc_error(401, "AuthenticationRequired", "Authentication Required")}},
       "auth error: No authentication provided, but endpoint requires auth", {create_record}},
      {"a refused refresh", {{create_record, expired}, {refresh_session, FakePds::xrpc_error(400, "InvalidToken", "Token has been revoked")}},
       client_error + "authentication error: Token refresh failed (url: com.atproto.server.refreshSession)",
       {create_record, refresh_session}},
      {"a refresh with a server error", {{create_record, expired}, {refresh_session, Answer::text(502, "")}},
       client_error + "HTTP error 502 Bad Gateway", {create_record, refresh_session}},
      {"a refresh without an answer", {{create_record, expired}, {refresh_session, Answer::hung_up()}},
       client_error + "network/transport error during request", {create_record, refresh_session}},
      {"a success that is no output", {{create_record, Answer::json(200, nlohmann::json::object())}}, "xrpc error",
       {create_record}},
      {"a 400 that is no JSON", {{create_record, Answer::text(400, "Bad Request")}}, "xrpc error", {create_record}},
      {"a 401 that is no error object", {{create_record, Answer::json(401, nlohmann::json::array())}},
       "xrpc error", {create_record}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty request log, so methods_called sees only its own run.
    world_.pds().clear_requests();
    for (const auto& [method, answer] : row.script) world_.pds().answer_next(method, answer);
    auto run = put_laptop(ed25519_pub());
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, creation_failed(row.line));
    EXPECT_EQ(run.exit_status, 0);
    // Every row logs in first, so the expected calls always begin with createSession.
    std::vector<std::string> methods = {create_session};
    methods.insert(methods.end(), row.methods.begin(), row.methods.end());
    EXPECT_EQ(methods_called(world_.pds()), methods);
  }
  // No row leaves a record behind.
  EXPECT_TRUE(world_.pds().records(alice_.did, collection).empty());
}

TEST_F(PutTest, AnExpiredTokenIsRenewedOnceAndTheSameRequestSentAgain) {
  world_.pds().answer_next(create_record, FakePds::expired_token_answer());
  auto run = put_laptop(ed25519_pub());
  EXPECT_EQ(run.out, created);
  EXPECT_EQ(run.err, "");

  EXPECT_THAT(methods_called(world_.pds()), ElementsAre(create_session, create_record, refresh_session, create_record));
  auto calls = world_.pds().requests_of(create_record);
  ASSERT_EQ(calls.size(), 2u);
  // The resend has the same body as the refused request but a different Authorization header,
  // carrying the refreshed token.
  EXPECT_EQ(calls[0].body, calls[1].body);
  EXPECT_NE(calls[0].header("Authorization"), calls[1].header("Authorization"));
  // Only one record exists: the refused attempt stored nothing.
  EXPECT_EQ(world_.pds().records(alice_.did, collection).size(), 1u);
}

// A PDS that reads createRecord on the kept login connection and closes it
// without answering may have stored the record: the request is not sent
// again, and put reports the failure instead of a success.
TEST_F(PutTest, ADroppedConnectionAfterCreateRecordIsOneRequestAndAFailure) {
  const std::string did = FakeWorld::plc_did_for("carol.pellarin.test");
  // A raw server stands in as carol's PDS. Login always succeeds; createRecord gets a hang-up on
  // connection 1 and a success on any other.
  pellarin::fakes::RawHttpServer pds([&](const pellarin::fakes::RawRequest& request) {
    if (request.target.ends_with(create_session)) {
      return pellarin::fakes::RawReply::answer(
          200, nlohmann::json{{"accessJwt", "access"}, {"refreshJwt", "refresh"},
                              {"handle", "carol.pellarin.test"}, {"did", did}}.dump(),
          "Content-Type: application/json\r\n");
    }
    // createRecord arrives on connection 1 only when it reuses the login's kept connection. A
    // resend on a new connection would get the success answer and turn the run into a success.
    if (request.connection == 1) return pellarin::fakes::RawReply::hang_up();
    return pellarin::fakes::RawReply::answer(
        200, nlohmann::json{{"uri", "at://" + did + "/" + collection + "/3kabc"}, {"cid", "bafyreid"}}.dump(),
        "Content-Type: application/json\r\n");
  });
  // carol gets the DID and this server's URL explicitly instead of the fake PDS.
  world_.add_account({"carol.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, did, pds.url()});

  auto run = this->run({"put", "-a", "carol.pellarin.test", "-p", password, "-n", "laptop", "-k",
                        ed25519_pub().string()});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, creation_failed(client_error + "network/transport error during request"));
  std::vector<std::string> targets;
  for (const auto& request : pds.requests()) targets.push_back(request.target.substr(request.target.rfind('/') + 1));
  // Exactly one createRecord: the dropped request is not retried.
  EXPECT_THAT(targets, ElementsAre(create_session, create_record));
}

// put --oauth: the program's callback server listens on 127.0.0.1:4000 and
// pellarin-fake-browser plays the user. (The plain road is tested with the
// other OAuth tests; here are the rules this session kind refreshes by.)
class PutOAuthTest : public PutTest {
 protected:
  void SetUp() override {
    PutTest::SetUp();
    // Each test gets its own directory for the OAuth store file and the fake browser's log.
    std::string pattern = (fs::temp_directory_path() / "put-oauth-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // Errors are ignored so that cleanup cannot fail the test.
    fs::remove_all(dir_, ignored);
  }

  ProcessResult put_oauth() {
    return run({"--store", (dir_ / "store.json").string(), "put", "-a", "alice.pellarin.test", "--oauth", "-n",
                "laptop", "-k", ed25519_pub().string()},
               {std::string("BROWSER=") + PELLARIN_FAKE_BROWSER,
                "PELLARIN_FAKE_BROWSER_LOG=" + (dir_ / "browser.log").string()});
  }

  // What the login prints before the command's own output.
  static std::string login_lines(const std::string& out) {
    const std::string head = "Listening on 127.0.0.1:4000\nTo authenticate with your PDS, visit:\n";
    // Returns everything up to and including the first blank line after the two header lines. If
    // the header is missing or there is no blank line, it returns "", so the ASSERT_NE below
    // catches a login that did not happen.
    if (!out.starts_with(head)) return "";
    const auto end = out.find("\n\n", head.size());
    return end == std::string::npos ? "" : out.substr(0, end + 2);
  }

  fs::path dir_;
};

TEST_F(PutOAuthTest, ExpiredTokenIsFinalAndAnInvalidTokenRefreshesOnce) {
  // Scripted answers come after the PDS's nonce round, which is not scripted.
  world_.pds().answer_next(create_record, FakePds::expired_token_answer());
  auto expired_run = put_oauth();
  ASSERT_NE(login_lines(expired_run.out), "") << expired_run.out;
  // A failed put prints nothing on stdout beyond the login lines.
  EXPECT_EQ(expired_run.out, login_lines(expired_run.out));
  EXPECT_EQ(expired_run.err, creation_failed("auth error: Access token expired"));
  // For this session kind ExpiredToken is final: no refresh-token grant is made.
  EXPECT_EQ(world_.auth().granted("refresh_token"), 0);
  // Two createRecord requests: the unscripted nonce round, then the one that got the scripted
  // expiry.
  EXPECT_EQ(world_.pds().requests_of(create_record).size(), 2u);

  // The saved token expires within the minute, so the refused one is renewed
  // with the refresh-token grant before the one resend.
  world_.pds().clear_requests();
  // A 30-second lifetime falls within the minute, so the saved token counts as about to expire.
  world_.auth().set_token_lifetime(std::chrono::seconds(30));
  world_.pds().answer_next(create_record, FakePds::xrpc_error(401, "InvalidToken", "Bad token"));
  auto invalid_run = put_oauth();
  ASSERT_NE(login_lines(invalid_run.out), "") << invalid_run.out;
  EXPECT_EQ(invalid_run.out, login_lines(invalid_run.out) + created);
  EXPECT_EQ(invalid_run.err, "");
  EXPECT_EQ(world_.auth().granted("refresh_token"), 1);
  auto calls = world_.pds().requests_of(create_record);
  // Three createRecord requests: the nonce round, the one refused with InvalidToken, and the
  // single resend after the refresh.
  ASSERT_EQ(calls.size(), 3u);
  // The resend carries the renewed token, not the refused one.
  EXPECT_NE(calls[1].header("Authorization"), calls[2].header("Authorization"));
  EXPECT_EQ(world_.pds().records(alice_.did, collection).size(), 1u);
}

}  // namespace

namespace {

// A PDS that answers the login with a redirect to another port does not get
// the app password sent there: the redirect is the login's answer, a failure.
TEST_F(PutTest, APasswordPostRedirectedToAnotherPortIsNotSentThere) {
  pellarin::fakes::RawHttpServer elsewhere([](const pellarin::fakes::RawRequest&) {
    // Answers 404 to anything. The test expects it never to be asked.
    return pellarin::fakes::RawReply::answer(404, "");
  });
  // A 307 keeps the method and body when followed, so following it would post the app password to
  // the other port.
  Answer moved = Answer::text(307, "");
  moved.headers.emplace_back("Location", elsewhere.url() + "/xrpc/" + create_session);
  world_.pds().answer_next(create_session, moved);

  auto run = put_laptop(ed25519_pub());
  EXPECT_EQ(run.out, "");
  // The redirect is reported as the login's failure, under "Failed to authenticate", with the
  // status line after it.
  EXPECT_EQ(run.err, error_label + ": Failed to authenticate\nHTTP 307 Temporary Redirect\n");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(elsewhere.requests().empty());
  // Nothing follows the refused login: no createRecord and no retry.
  EXPECT_THAT(methods_called(world_.pds()), ElementsAre(create_session));
}

}  // namespace
