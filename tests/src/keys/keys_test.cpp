// The key listing (request, answer, failures) and the lines `get` prints.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "atproto/app_password_session.hpp"
#include "keys.hpp"
#include "run_task.hpp"
#include "scripted_http.hpp"

namespace {

using pellarin::vell_tarvo::SshKey;

// Passes the JSON text to both expectations so a failure names its input. Both optionals are
// dereferenced whether or not they passed.
SshKey key_from_json(const std::string& json) {
  auto value = atproto::parse_data_value_json(json);
  EXPECT_TRUE(value) << json;
  auto key = SshKey::deserialize(*value);
  EXPECT_TRUE(key) << json;
  return std::move(*key).into_owned();
}

// dump() quotes and escapes name and key_string as JSON strings. tags_member is spliced in raw
// before the closing brace, so it must begin with a comma, as in R"(,"tags":[])".
std::string key_json(const std::string& name, const std::string& key_string, const std::string& tags_member = "") {
  return R"({"createdAt":"2024-01-01T00:00:00Z","keyString":)" + nlohmann::json(key_string).dump() +
         R"(,"name":)" + nlohmann::json(name).dump() + tags_member + "}";
}

// The header is "Keys for @" followed by the handle as given, so a handle already starting with
// '@' shows "@@". Each key then gives three lines. Its tags are joined by ", ", and absent, null
// and empty lists all leave nothing after "tags:  ". Each keyString is printed as stored plus a
// newline. With no keys, only the header remains.
TEST(KeyListingLines, AreTheHeaderThenNameTagsAndKeyOfEachKeyByteForByte) {
  std::vector<SshKey> keys = {
      key_from_json(key_json("laptop", "ssh-ed25519 AAAA laptop\n")),
      key_from_json(key_json("", "k2", R"(,"tags":[])")),
      key_from_json(key_json("desk top", "k3", R"(,"tags":["work","","Home"])")),
      key_from_json(key_json("laptop", "k4", R"(,"tags":null)")),
  };
  std::vector<std::string> expected = {
      "Keys for @@Alice.Pellarin.Test\n",
      "name: laptop\n", "tags:  \n", "key:  ssh-ed25519 AAAA laptop\n\n",
      "name: \n", "tags:  \n", "key:  k2\n",
      "name: desk top\n", "tags:  work, , Home\n", "key:  k3\n",
      "name: laptop\n", "tags:  \n", "key:  k4\n",
  };
  EXPECT_EQ(pellarin::key_listing_lines("@Alice.Pellarin.Test", keys), expected);
  EXPECT_EQ(pellarin::key_listing_lines("alice.pellarin.test", {}), std::vector<std::string>{"Keys for @alice.pellarin.test\n"});
}

TEST(KeyListingRequest, NamesTheRepositoryWithoutItsPrefixAndTheCollectionFirst) {
  struct Row {
    std::string handle_text;
    std::string repo;
  };
  for (const Row& row : std::vector<Row>{{"alice.pellarin.test", "alice.pellarin.test"},
                                         {"@Alice.Pellarin.Test", "Alice.Pellarin.Test"},
                                         {"at://alice.pellarin.test", "alice.pellarin.test"},
                                         {"did:plc:abcdefghijklmnopqrstuvwx", "did:plc:abcdefghijklmnopqrstuvwx"},
                                         {"at://did:web:alice.pellarin.test", "did:web:alice.pellarin.test"}}) {
    SCOPED_TRACE(row.handle_text);
    auto request = pellarin::key_listing_request(row.handle_text);
    ASSERT_TRUE(request) << request.error().text();
    EXPECT_EQ(request->nsid().str(), "com.atproto.repo.listRecords");
    EXPECT_EQ(request->params(),
              (atproto::XrpcRequest::Params{{"collection", "vell.tarvo.sshKey"}, {"repo", row.repo}}));
  }
  auto refused = pellarin::key_listing_request("@bad_name.pellarin.test");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "error in `bad_name.pellarin.test`: regex failure - invalid: regex failure - invalid");
}

// Wraps a status and body as a successful transport result, for keys_from_listing_answer to judge.
atproto::XrpcOutcome answer(int status, std::string body) {
  atproto::HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// Makes a listRecords answer with a cursor and one record per value. Each record's uri ends in its
// index, and the value is inserted as raw JSON text.
std::string records(const std::vector<std::string>& values) {
  std::string body = R"({"cursor":"next","records":[)";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) body += ",";
    body += R"({"uri":"at://did:plc:a/vell.tarvo.sshKey/)" + std::to_string(i) + R"(","cid":"c","value":)" +
            values[i] + "}";
  }
  return body + "]}";
}

// The keys keep the answer's order (b before a) and the cursor is ignored. If one record of five
// fails to deserialize, the whole listing fails with that record's error and no partial list is
// returned. An answer with no records gives an empty vector.
TEST(KeysFromListingAnswer, KeepTheAnswersOrderAndFailWholeOnOneBadRecord) {
  auto listed = pellarin::keys_from_listing_answer(answer(200, records({key_json("b", "kb"), key_json("a", "ka")})));
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name(), "b");
  EXPECT_EQ((*listed)[1].name(), "a");

  const std::string no_key_string = R"({"createdAt":"2024-01-01T00:00:00Z","name":"c"})";
  auto third_bad = pellarin::keys_from_listing_answer(answer(
      200, records({key_json("a", "ka"), key_json("b", "kb"), no_key_string, key_json("d", "kd"), key_json("e", "ke")})));
  ASSERT_FALSE(third_bad);
  EXPECT_EQ(third_bad.error().text(), "missing field `keyString`");

  auto empty = pellarin::keys_from_listing_answer(answer(200, R"({"records":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A 400 with a JSON error body reports the body as parsed. A non-JSON 404 reports the status and
// its body. A transport failure reports its message and then its cause after a colon.
TEST(KeysFromListingAnswer, FailuresOfTheCallAndTheAnswerKeepTheirTexts) {
  auto repo_unknown = pellarin::keys_from_listing_answer(
      answer(400, R"({"error":"InvalidRequest","message":"Could not find repo: x.pellarin.test"})"));
  ASSERT_FALSE(repo_unknown);
  EXPECT_EQ(repo_unknown.error().text(),
            R"(XRPC error: Object({"error": String("InvalidRequest"), "message": String("Could not find repo: x.pellarin.test")}))");

  auto not_found = pellarin::keys_from_listing_answer(answer(404, "Not Found"));
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().text(), "HTTP 404 Not Found: HTTP 404 Not Found:\nNot Found");

  atproto::XrpcOutcome failed = std::unexpected(atproto::XrpcCallError::transport(
      atproto::HttpError{atproto::HttpError::Kind::Connect, "error sending request for url (http://x/)", {"refused"}}));
  auto transport = pellarin::keys_from_listing_answer(failed);
  ASSERT_FALSE(transport);
  EXPECT_EQ(transport.error().text(), "transport error: error sending request for url (http://x/): refused");
}

// The session's transport answers from `script`.
asio::awaitable<rt::Result<std::vector<SshKey>>> list_through(std::shared_ptr<pellarin::fakes::HttpScript> script,
                                                              std::string handle_text) {
  // The session starts with a default endpoint, and set_endpoint replaces it. The URL checked
  // below shows the replacement is used, with no doubled slash after its trailing '/'.
  atproto::AppPasswordSession session(std::make_unique<pellarin::fakes::ScriptedHttp>(std::move(script)),
                                      "https://default.example");
  session.set_endpoint("https://pds.example/");
  co_return co_await pellarin::list_keys(session, std::move(handle_text));
}

// `sent` points into the HttpScript that the test keeps alive through its own shared_ptr, so it
// can be read after the session is gone. The answer carries cursor "next", yet only one GET goes
// out and it has no headers.
TEST(ListKeys, SendsOneQueryWhateverTheCursorAndNothingForAnInvalidRepository) {
  auto script = std::make_shared<pellarin::fakes::HttpScript>();
  script->answers = {pellarin::fakes::http_response(200, records({key_json("only", "k")}))};
  auto* sent = &script->sent;
  auto keys = pellarin::fakes::run_task(list_through(script, "@alice.pellarin.test"));
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(keys->size(), 1u);
  ASSERT_EQ(sent->size(), 1u);
  EXPECT_EQ((*sent)[0].method, "GET");
  EXPECT_EQ((*sent)[0].url,
            "https://pds.example/xrpc/com.atproto.repo.listRecords?collection=vell.tarvo.sshKey&repo=alice.pellarin.test");
  EXPECT_TRUE((*sent)[0].headers.empty());

  // Cleared so the next check sees only what the second call sent. An invalid repository fails
  // before any request is made.
  sent->clear();
  auto refused = pellarin::fakes::run_task(list_through(script, "not a handle"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(sent->empty());
}

}  // namespace
