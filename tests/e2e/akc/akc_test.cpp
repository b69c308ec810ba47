// `akc` end to end, as sshd runs it: the pellarin-test program against the
// fake world; standard output must hold exactly the kept keys, or nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.hpp"
#include "atproto/decode_budget.hpp"
#include "raw_http_server.hpp"
#include "rt/text.hpp"
#include "support/tiny_values.hpp"

namespace {

using pellarin::fakes::Answer;
using pellarin::fakes::DidMethod;
using pellarin::fakes::FakePds;
using pellarin::fakes::FakeWorld;
using pellarin::fakes::HandleMethod;

// The start of every failure report on standard error: the error label, then the command's failure
// line. Each failing case below appends its own message and one newline.
const std::string failed = e2e::error_label + ": AuthorizedKeyCommand Failed\n";
// Used both to script the PDS's next answer for this method and to check the path of each request
// the PDS received.
const std::string list_records = "com.atproto.repo.listRecords";

// Most of these key texts already end in a newline, and the expected outputs still add one after
// each key. So the tests expect the stored keyString to be printed untouched, followed by a
// newline: work_key + "\n" ends in two newlines, while untagged_key + "\n" ends in one.
const std::string work_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIWork work@laptop\n";
const std::string retired_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOld old@laptop\n";
const std::string untagged_key = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB untagged";
const std::string bob_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBob bob@desk\n";

// Each test starts from a fresh fake world with three accounts, each resolved a different way, and
// keys stored on the shared PDS.
class AkcTest : public e2e::FakeWorldTest {
 protected:
  void SetUp() override {
    FakeWorldTest::SetUp();
    // The three handle methods (DNS TXT, resolveHandle, well-known) and both DID methods are
    // covered. empty.pellarin.test gets no keys, so its listing is empty.
    world_.add_account({"alice.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", ""});
    world_.add_account({"bob.pellarin.test", HandleMethod::ResolveHandle, DidMethod::Web, "", ""});
    world_.add_account({"empty.pellarin.test", HandleMethod::WellKnown, DidMethod::Plc, "", ""});
    // Listed newest first: untagged, retired, work.
    world_.pds().add_key("alice.pellarin.test", "work", work_key, std::vector<std::string>{"laptop", "work"});
    world_.pds().add_key("alice.pellarin.test", "retired", retired_key, std::vector<std::string>{"laptop", "retired"});
    // Added with no tag list, so the record has no tags at all. An -i filter drops it, while an -e
    // filter keeps it.
    world_.pds().add_key("alice.pellarin.test", "untagged", untagged_key);
    world_.pds().add_key("bob.pellarin.test", "desk", bob_key, std::vector<std::string>{"laptop"});
  }
};

TEST_F(AkcTest, PrintsTheKeptKeysOfTheFirstMappingOfTheUser) {
  struct Row {
    std::string name;
    std::vector<std::string> arguments;
    std::string out;
  };
  // Each row checks the whole of standard output: kept keys in listing order. In "first mapping",
  // the root= mapping is skipped because its user differs, and the first alice= mapping (bob) wins
  // over the later one. "Laptop" matches no tag, because tags compare by bytes. With an empty -u,
  // the user matches the mapping whose user part is empty.
  const std::vector<Row> rows = {
      {"no tag options", {"akc", "-u", "alice", "-m", "alice=alice.pellarin.test"},
       untagged_key + "\n" + retired_key + "\n" + work_key + "\n"},
      {"include", {"akc", "-u", "alice", "-m", "alice=alice.pellarin.test", "-i", "laptop"},
       retired_key + "\n" + work_key + "\n"},
      {"include and exclude", {"authorized-key-command", "-u", "alice", "-m", "alice=alice.pellarin.test", "-i",
                               "laptop", "-e", "retired"},
       work_key + "\n"},
      {"exclude keeps untagged keys", {"akc", "-u", "alice", "-m", "alice=alice.pellarin.test", "-e", "retired"},
       untagged_key + "\n" + work_key + "\n"},
      {"tags compared byte for byte", {"akc", "-u", "alice", "-m", "alice=alice.pellarin.test", "-i", "Laptop"}, ""},
      {"first mapping of the user wins",
       {"akc", "-u", "alice", "-m", "root=alice.pellarin.test", "-m", "alice=bob.pellarin.test", "-m",
        "alice=alice.pellarin.test"},
       bob_key + "\n"},
      {"an empty user matches an empty mapping", {"akc", "-u", "", "-m", "=bob.pellarin.test"}, bob_key + "\n"},
      {"a repository without keys", {"akc", "-u", "alice", "-m", "alice=empty.pellarin.test"}, ""},
  };
  // Every row, including those that print no key, must leave standard error empty and exit with 0.
  // SCOPED_TRACE names the row in any failure.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = run(row.arguments);
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
  }
}

TEST_F(AkcTest, ListsTheMappedHandleAsTypedWithoutAnyLogin) {
  // The mapping's handle carries a leading "@" and capital letters. The query below shows that the
  // "@" is dropped but the case is kept in the repo parameter.
  auto result = run({"akc", "-u", "alice", "-m", "alice=@Alice.Pellarin.Test", "-i", "work"});
  EXPECT_EQ(result.out, work_key + "\n");
  auto requests = world_.pds().requests();
  // Exactly one request reaches the PDS and it carries no Authorization header, so akc lists
  // records without creating any session.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/xrpc/" + list_records);
  EXPECT_EQ(requests[0].query, "collection=vell.tarvo.sshKey&repo=Alice.Pellarin.Test");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
}

TEST_F(AkcTest, LoginAndStoreOptionsChangeNothing) {
  // A store path that must never come into being. It is removed first, so the check at the end
  // proves that akc did not create it.
  auto store = std::filesystem::temp_directory_path() / "pellarin-akc-test-unused" / "store.json";
  std::filesystem::remove_all(store.parent_path());
  // The login and store options are given before the subcommand here. The second run gives -p
  // without a value, plus -o and -a, after it.
  auto result = run({"--store", store.string(), "-a", "bob.pellarin.test", "-p", "secret", "-o", "akc", "-u",
                     "alice", "-m", "alice=alice.pellarin.test", "-i", "work"});
  EXPECT_EQ(result.out, work_key + "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
  auto prompted = run({"akc", "-u", "alice", "-m", "alice=alice.pellarin.test", "-i", "work", "-p", "-o", "-a",
                       "bob.pellarin.test"});
  EXPECT_EQ(prompted.out, work_key + "\n");
  EXPECT_EQ(prompted.err, "");

  // Every request the PDS received across both runs is a listing; none is a login.
  for (const auto& request : world_.pds().requests()) EXPECT_EQ(request.path, "/xrpc/" + list_records);
  EXPECT_FALSE(std::filesystem::exists(store.parent_path()));
}

TEST_F(AkcTest, AUserWithoutAMappingFailsBeforeAnyNetworkStep) {
  // Three users without an exact mapping: no -m at all, a case difference, and a trailing space.
  // User names must match byte for byte.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"akc", "-u", "alice"},
           {"akc", "-u", "Alice", "-m", "alice=alice.pellarin.test"},
           {"akc", "-u", "alice ", "-m", "alice=alice.pellarin.test"},
       }) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    auto result = run(arguments);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, failed + "username has no associated handle\n");
    // A failure still exits with 0; only the report on standard error tells it apart.
    EXPECT_EQ(result.exit_status, 0);
  }
  // The missing mapping is found before any DNS query or PDS request is made.
  EXPECT_TRUE(world_.dns().queries().empty());
  EXPECT_TRUE(world_.pds().requests().empty());
}

TEST_F(AkcTest, FailuresPrintTheReportAndNoKey) {
  // A handle whose DID document names the PDS, which holds no such account.
  world_.dns().add_txt("_atproto.ghost.pellarin.test", "did=" + FakeWorld::plc_did_for("ghost.pellarin.test"));
  world_.plc().set_document(FakeWorld::plc_did_for("ghost.pellarin.test"),
                            FakeWorld::did_document(FakeWorld::plc_did_for("ghost.pellarin.test"),
                                                    "ghost.pellarin.test", world_.pds_url()));
  struct Row {
    std::string name;
    std::string handle;
    std::optional<Answer> scripted;
    std::string line;
  };
  // In the last row, the first record is a valid key and the second has a createdAt that is not a
  // datetime. The expected empty output shows that one bad record fails the whole listing, so the
  // valid key is not printed either.
  const std::vector<Row> rows = {
      {"handle that is none", "bad_handle.pellarin.test", std::nullopt,
       "error in `bad_handle.pellarin.test`: regex failure - invalid: regex failure - invalid"},
      {"empty handle", "", std::nullopt, "error in ``: regex failure - invalid: regex failure - invalid"},
      {"handle nobody publishes", "nobody.pellarin.test", std::nullopt, "invalid well-known atproto-did content"},
      {"repository the PDS does not hold", "ghost.pellarin.test", std::nullopt,
       R"(XRPC error: Object({"error": String("InvalidRequest"), "message": String("Could not find repo: ghost.pellarin.test")}))"},
      {"PDS failing", "alice.pellarin.test", Answer::text(500, "boom"),
       "HTTP 500 Internal Server Error: HTTP 500 Internal Server Error:\nboom"},
      {"expired token without login", "alice.pellarin.test", FakePds::expired_token_answer(),
       "auth error: No authentication provided, but endpoint requires auth"},
      {"one record that is no key", "alice.pellarin.test",
       Answer::json(200, {{"cursor", "x"},
                          {"records",
                           {{{"uri", "at://a/vell.tarvo.sshKey/1"}, {"cid", "c"},
                             {"value", {{"createdAt", "2024-01-01T00:00:00Z"}, {"keyString", "k"}, {"name", "a"}}}},
                            {{"uri", "at://a/vell.tarvo.sshKey/2"}, {"cid", "c"},
                             {"value", {{"createdAt", "yesterday"}, {"keyString", "k"}, {"name", "b"}}}}}}}),
       "premature end of input"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only rows with a scripted answer replace the PDS's next listRecords answer; the others meet
    // its normal behaviour.
    if (row.scripted) world_.pds().answer_next(list_records, *row.scripted);
    auto result = run({"akc", "-u", "alice", "-m", "alice=" + row.handle});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, failed + row.line + "\n");
    EXPECT_EQ(result.exit_status, 0);
  }
}

// A hostile PDS or directory cannot make akc hold more than the HTTP
// client's limit: each answer below ends as a failure once it passes it.
TEST_F(AkcTest, AnswersLargerThanTheLimitFailWithoutAKey) {
  using pellarin::fakes::RawReply;
  const std::string chunk = "10000\r\n" + std::string(1 << 16, 'a') + "\r\n";
  // A gzip body that is small on the wire but inflates to 64 MiB of zeros, past the limit only
  // once decoded.
  const std::string bomb = pellarin::fakes::gzip_of_zeros(std::size_t{64} << 20);
  const std::string page_start = R"({"records":[{"uri":"at://a/vell.tarvo.sshKey/1","cid":"c","value":{"keyString":")";
  // 9 << 20 bytes (9 MiB) of 'k' inside one keyString. The raw body alone passes the 8 MiB limit.
  const std::string huge_record = page_start + std::string(9 << 20, 'k') + R"("}}]})";
  struct Row {
    std::string name;
    RawReply reply;
  };
  const std::vector<Row> rows = {
      {"endless listing", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", [&] { return chunk; }, false}},
      {"listing that decodes to 64 MiB", RawReply::answer(200, bomb, "Content-Encoding: gzip\r\n")},
      {"one huge record", RawReply::answer(200, huge_record)},
  };
  // Each row gets its own server and its own account. The row index in the handle keeps the
  // accounts distinct.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    pellarin::fakes::RawHttpServer pds([&](const pellarin::fakes::RawRequest&) { return row.reply; });
    const std::string handle = "hostile" + std::to_string(i) + ".pellarin.test";
    world_.add_account({handle, HandleMethod::DnsTxt, DidMethod::Plc, "", pds.url()});
    auto result = run({"akc", "-u", "alice", "-m", "alice=" + handle});
    EXPECT_EQ(result.out, "");
    // Only the start and the end of the report are fixed; the text between them may vary.
    EXPECT_TRUE(result.err.starts_with(failed + "transport error: ")) << result.err;
    EXPECT_TRUE(result.err.ends_with(": answer too large (more than 8 MiB)\n")) << result.err;
    EXPECT_EQ(result.exit_status, 0);
  }

  // A DID document past the limit is no answer, as if the directory had none.
  world_.add_account({"bloated.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", ""});
  const std::string did = FakeWorld::plc_did_for("bloated.pellarin.test");
  // A 9 MiB run of spaces before an otherwise empty JSON object pushes the DID document past the
  // limit.
  world_.plc().set_answer(did, Answer::text(200, std::string(9 << 20, ' ') + "{}"));
  auto result = run({"akc", "-u", "alice", "-m", "alice=bloated.pellarin.test"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, failed + "unsupported DID method: " + did + "\n");
  EXPECT_EQ(result.exit_status, 0);
}

// Answers within the size limit that would cost hundreds of megabytes once
// decoded stop at the decoding bound; a server's text on standard error is
// cut short. No key is printed.
TEST_F(AkcTest, AnswersOfTinyValuesFailAndServerTextsAreCut) {
  using pellarin::fakes::RawReply;
  using pellarin::test_support::filled_json;
  // A complete, valid record whose extra "junk" array is left open. filled_json fills it with "0"
  // items and closes it with "]}}]}": the array, the value, the record, the records list and the
  // top object.
  const std::string valid_record = R"({"records":[{"uri":"at://a/vell.tarvo.sshKey/1","cid":"c","value":{)"
                                   R"("$type":"vell.tarvo.sshKey","name":"n","createdAt":"2024-01-01T00:00:00Z",)"
                                   R"("keyString":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIWork work@laptop","junk":[)";
  // 7 MiB fits under the 8 MiB answer limit but is far longer than max_shown_text.
  const std::string long_message(7 << 20, 'm');
  struct Row {
    std::string name;
    RawReply reply;
    std::string ends_with;
  };
  const std::vector<Row> rows = {
      {"a valid record with a member of zeros", RawReply::answer(200, filled_json(valid_record, "0", "]}}]}")),
       ": " + atproto::DecodeBudget::refusal() + "\n"},
      {"an error object of zeros", RawReply::answer(400, filled_json(R"({"error":"X","junk":[)", "0", "]}")),
       ": " + atproto::DecodeBudget::refusal() + "\n"},
      {"an error object with a long message",
       RawReply::answer(400, R"({"error":"X","message":")" + long_message + R"("})"),
       // The rendering: Object({"error": String("X"), "message": String("mmm...")})
       rt::left_out_marker(49 + long_message.size() + 4 - rt::max_shown_text) + "\n"},
      {"a long error page", RawReply::answer(500, long_message), rt::left_out_marker(long_message.size() - rt::max_shown_text) + "\n"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    pellarin::fakes::RawHttpServer pds([&](const pellarin::fakes::RawRequest&) { return row.reply; });
    const std::string handle = "tiny" + std::to_string(i) + ".pellarin.test";
    world_.add_account({handle, HandleMethod::DnsTxt, DidMethod::Plc, "", pds.url()});
    auto result = run({"akc", "-u", "alice", "-m", "alice=" + handle});
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(failed)) << result.err.substr(0, 200);
    EXPECT_TRUE(result.err.ends_with(row.ends_with)) << result.err.substr(0, 200);
    // The cut keeps the whole report within max_shown_text plus 512 bytes of surrounding text.
    EXPECT_LT(result.err.size(), rt::max_shown_text + 512);
  }

  // A DID document padded with empty names reads as one without a PDS.
  world_.add_account({"padded.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", ""});
  const std::string did = FakeWorld::plc_did_for("padded.pellarin.test");
  // An alsoKnownAs array of many "" items carries a DID document that names no service.
  world_.plc().set_answer(
      did, Answer::text(200, filled_json(R"({"id":")" + did + R"(","alsoKnownAs":[)", R"("")", "]}")));
  auto result = run({"akc", "-u", "alice", "-m", "alice=padded.pellarin.test"});
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.ends_with("missing PDS endpoint in DID document: " + atproto::DecodeBudget::refusal() + "\n"))
      << result.err;
}

// A DID document whose weight is one long token stops at the token bound
// before the reader holds it, and the error shows none of it.
TEST_F(AkcTest, AnswersOfOneLongTokenFailAtTheTokenBound) {
  // Each answer below is exactly the answer size limit, so the byte limit does not stop it and
  // only the token bound can.
  const std::size_t size = atproto::max_answer_body_size;
  const struct {
    const char* what;
    std::string member;  // the opening of a member that fills the answer, then its end
    char fill;
    std::string end;
  } rows[] = {
      {"an integer", R"("x":1)", '0', ","},
      {"a text that ends in a control character", R"("x":")", 'e', "\x01\","},
      {"a plain text", R"("x":")", 'e', "\","},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.what);
    const std::string handle = "token" + std::to_string(i) + ".pellarin.test";
    world_.add_account({handle, HandleMethod::DnsTxt, DidMethod::Plc, "", ""});
    const std::string did = FakeWorld::plc_did_for(handle);
    const std::string document = FakeWorld::did_document(did, handle, world_.pds_url()).dump();
    // head opens the object with the filling member. tail closes that member and then appends the
    // real document without its leading "{". Its members, PDS included, follow the filler, and the
    // fill count makes the total exactly size bytes.
    const std::string head = "{" + row.member;
    const std::string tail = row.end + document.substr(1);
    world_.plc().set_answer(did, Answer::text(200, head + std::string(size - head.size() - tail.size(), row.fill) + tail));
    auto result = run({"akc", "-u", "alice", "-m", "alice=" + handle});
    EXPECT_EQ(result.out, "");
    // Although the document does name the PDS, the token refusal turns it into a missing-endpoint
    // report.
    EXPECT_EQ(result.err, failed + "missing PDS endpoint in DID document: " + atproto::DecodeBudget::token_refusal() + "\n");
    EXPECT_EQ(result.exit_status, 0);
  }
}

#ifdef PELLARIN_FAILING_ALLOCATOR
// Memory that runs out while an answer is decoded ends the command with one
// line that says so and the status of a fatal failure, never a signal.
TEST_F(AkcTest, MemoryThatRunsOutEndsWithALineNotASignal) {
  using pellarin::fakes::RawReply;
  // A listing of a megabyte of minimal records.
  const std::string listing = pellarin::test_support::filled_json(
      R"({"records":[)", R"({"uri":"","cid":"","value":0})", "]}", std::size_t{1} << 20);
  // Every request to this server gets the same megabyte listing.
  pellarin::fakes::RawHttpServer pds([&](const pellarin::fakes::RawRequest&) { return RawReply::answer(200, listing); });
  world_.add_account({"starved.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", pds.url()});
  const struct {
    const char* where;
    std::size_t fail_from;
  } rows[] = {
      // In the HTTP client's callback, on a worker thread, as the answer arrives.
      {"the answer", std::size_t{512} << 10},
      // On the main task: the answer fits, the records read from it do not.
      {"the records read from it", std::size_t{2} << 20},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.where);
    // LD_PRELOAD loads the failing allocator, and the variable sets from what point its
    // allocations fail. The smaller threshold trips while the answer arrives; the larger one trips
    // while its records are read.
    auto result = run({"akc", "-u", "alice", "-m", "alice=starved.pellarin.test"},
                      {"LD_PRELOAD=" PELLARIN_FAILING_ALLOCATOR,
                       "PELLARIN_TEST_FAIL_ALLOCATIONS_FROM=" + std::to_string(row.fail_from)});
    // No signal, status 101 and one fixed line, whichever thread ran out of memory.
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "out of memory\n");
  }
}
#endif

TEST_F(AkcTest, AnUnreachablePdsIsATransportError) {
  // The account's PDS is loopback port 9, and the test expects sending the request to fail there.
  world_.add_account({"moved.pellarin.test", HandleMethod::DnsTxt, DidMethod::Plc, "", "http://127.0.0.1:9"});
  auto result = run({"akc", "-u", "alice", "-m", "alice=moved.pellarin.test"});
  EXPECT_EQ(result.out, "");
  // Only the prefix is fixed; it shows the full listing URL. The system's error text after it
  // varies.
  EXPECT_TRUE(result.err.starts_with(
      failed + "transport error: error sending request for url "
               "(http://127.0.0.1:9/xrpc/com.atproto.repo.listRecords?collection=vell.tarvo.sshKey&repo=moved.pellarin.test): "))
      << result.err;
}

}  // namespace
