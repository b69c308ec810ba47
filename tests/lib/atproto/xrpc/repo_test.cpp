// The repository's methods: the listRecords query and the output of its
// answer, and what counts as a created record in a createRecord answer. How
// the other answers of either method read is xrpc_test.cpp's.
#include "atproto/repo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using atproto::HttpResponse;
using atproto::XrpcRequest;

// The minimal parameters set only the repository and the collection. The expected list is sorted
// by name, so "collection" comes before "repo". The identifier parsed from "@Alice.Pellarin.Test"
// is sent without its "@" and keeps its case.
TEST(ListRecords, TheRequestSendsOnlyTheSetParametersInTheMethodsOrder) {
  atproto::ListRecordsParams minimal(*atproto::AtIdentifier::parse("@Alice.Pellarin.Test"),
                                     *atproto::Nsid::parse("vell.tarvo.sshKey"));
  EXPECT_EQ(atproto::list_records_request(minimal).params(),
            (XrpcRequest::Params{{"collection", "vell.tarvo.sshKey"}, {"repo", "Alice.Pellarin.Test"}}));

  // The copy keeps repo and collection and adds the three optional members. They are expected in
  // name order: collection, cursor, limit, repo, reverse. The limit 10 goes out as "10" and true
  // goes out as "true".
  atproto::ListRecordsParams full = minimal;
  full.limit = 10;
  full.cursor = "3k";
  full.reverse = true;
  auto request = atproto::list_records_request(full);
  EXPECT_EQ(request.kind(), XrpcRequest::Kind::Query);
  EXPECT_EQ(request.nsid().str(), "com.atproto.repo.listRecords");
  EXPECT_EQ(request.params(), (XrpcRequest::Params{{"collection", "vell.tarvo.sshKey"},
                                                   {"cursor", "3k"},
                                                   {"limit", "10"},
                                                   {"repo", "Alice.Pellarin.Test"},
                                                   {"reverse", "true"}}));
}

// The record's unknown member "x" must not fail the read. The record's value stays a generic JSON
// value, which the test checks through its debug form.
TEST(ListRecords, ASuccessGivesTheOutputWhateverTheOtherMembers) {
  HttpResponse answer;
  answer.status = 200;
  answer.body = R"({"cursor":"3k","records":[{"uri":"at://did:plc:a/c/1","cid":"bafy","value":{"n":1},"x":2}]})";
  auto decoded = atproto::decode_list_records_response(answer);
  ASSERT_TRUE(decoded) << to_error(decoded.error()).text();
  EXPECT_EQ(decoded->cursor, "3k");
  ASSERT_EQ(decoded->records.size(), 1u);
  EXPECT_EQ(decoded->records[0].uri, "at://did:plc:a/c/1");
  EXPECT_EQ(atproto::debug_string(decoded->records[0].value), "Object({\"n\": Integer(1)})");
}

// Status 200 and status 201 both count as created. Unknown members and null commit or
// validationStatus are accepted. A missing cid, a numeric uri, a commit without rev, a boolean
// validationStatus, an array body or an empty body must each be rejected.
TEST(ReadCreateRecordAnswer, ASuccessMustCarryTheMethodsOutput) {
  struct Row {
    int status;
    std::string body;
    bool created;
  };
  const std::string uri = R"("uri":"at://did:plc:a/vell.tarvo.sshKey/3k")";
  const std::vector<Row> rows = {
      {200, "{" + uri + R"(,"cid":"bafy","commit":{"cid":"bafz","rev":"3k"},"validationStatus":"unknown"})", true},
      {201, "{" + uri + R"(,"cid":"bafy","extra":[1]})", true},
      {200, "{" + uri + R"(,"cid":"bafy","commit":null,"validationStatus":null})", true},
      {200, "{" + uri + "}", false},
      {200, R"({"uri":1,"cid":"bafy"})", false},
      {200, "{" + uri + R"(,"cid":"bafy","commit":{"cid":"bafz"}})", false},
      {200, "{" + uri + R"(,"cid":"bafy","validationStatus":true})", false},
      {200, "[]", false},
      {200, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    HttpResponse answer;
    answer.status = row.status;
    answer.body = row.body;
    auto read = atproto::read_create_record_answer(answer);
    EXPECT_EQ(read.has_value(), row.created);
    // Whatever the cause of the rejection, the top-level text of the error is expected to be just
    // "xrpc error".
    if (!read) {
      EXPECT_EQ(to_error(read.error()).text(), "xrpc error");
    }
  }
}

}  // namespace
