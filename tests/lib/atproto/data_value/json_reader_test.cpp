// The hand-written JSON reader is checked against nlohmann's parser: on a
// table of edge cases and on many mutated documents, both must agree on what
// is JSON and on what it holds.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "atproto/decode_budget.hpp"
#include "atproto/json_reader.hpp"

namespace {

using atproto::JsonReadResult;

// Rebuilds the document from the events, to compare with nlohmann's.
class Recorder final : public atproto::JsonEvents {
 public:
  // The finished top-level value, set once the outermost container closes or a lone scalar is
  // read.
  nlohmann::json result;

  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(std::int64_t value) override { return put(value); }
  bool number_unsigned(std::uint64_t value) override { return put(value); }
  bool number_float(double value, std::string_view) override { return put(value); }
  // The handler is handed a mutable string so that it can take the text by move instead of copying
  // it.
  bool string(std::string& value) override { return put(std::move(value)); }
  bool start_object() override {
    stack_.push_back(nlohmann::json::object());
    return true;
  }
  // A key waits on keys_ until its value arrives; for a container value it stays there while the
  // container's members are read, so keys_ works as a stack alongside stack_.
  bool key(std::string& key) override {
    keys_.push_back(std::move(key));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array() override {
    stack_.push_back(nlohmann::json::array());
    return true;
  }
  bool end_array() override { return close(); }

 private:
  // Places a finished value: as the result when nothing is open, under the latest pending key
  // inside an object, or appended inside an array. operator[] overwrites, so a repeated key keeps
  // its last value, as nlohmann's parse does.
  bool put(nlohmann::json value) {
    if (stack_.empty()) {
      result = std::move(value);
    } else if (stack_.back().is_object()) {
      stack_.back()[keys_.back()] = std::move(value);
      keys_.pop_back();
    } else {
      stack_.back().push_back(std::move(value));
    }
    return true;
  }
  // Pops the finished container and places it into its parent like any other value.
  bool close() {
    nlohmann::json done = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(done));
  }

  std::vector<nlohmann::json> stack_;
  std::vector<std::string> keys_;
};

// Compares the reader with nlohmann on one text; gives a description of a
// disagreement, or nothing.
std::string disagreement(const std::string& text) {
  Recorder recorder;
  const JsonReadResult read = atproto::read_json_events(text, recorder);
  // Only the done status counts as accepting; a stop or an error counts as a refusal.
  const bool ours = read.status == JsonReadResult::Status::done;
  const bool theirs = nlohmann::json::accept(text);
  if (ours != theirs) {
    return std::string("reader ") + (ours ? "accepts" : "refuses (" + read.error + ")") +
           ", nlohmann " + (theirs ? "accepts" : "refuses");
  }
  // When both accept, the rebuilt tree must equal nlohmann's, so numbers, escapes and repeated
  // keys are compared too.
  if (ours) {
    const nlohmann::json expected = nlohmann::json::parse(text);
    if (recorder.result != expected) {
      return "reader read " + recorder.result.dump() + ", nlohmann " + expected.dump();
    }
  }
  return "";
}

TEST(JsonReaderTest, AgreesWithNlohmannOnEdgeCases) {
  // Each text only has to be treated alike by both readers; numbers at and just past the int64 and
  // uint64 limits and out-of-range exponents check how both handle the edges of the number types.
  const std::vector<std::string> cases = {
      "null", "true", "false", "0", "-0", "-0.0", "1", "-1", "123.456e-7", "1E+2", "1e400",
      "-1e400", "1e-400", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "-9223372036854775809", "18446744073709551615", "18446744073709551616", "\"\"",
      "\"a\\\"\\\\\\/\\b\\f\\n\\r\\tz\"", "\"\\u0000\"", "\"\\u00e9\\u20AC\"",
      "\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\"", "[]", "{}", " [ 1 , [ ] , { } ] ",
      "{\"a\":1,\"a\":2}", "{\"\":{\"\":[]}}", "\t\r\n[1]\n",
      // Refused by both.
      "", " ", "nul", "True", "01", "-", "1.", ".5", "1e", "1e+", "+1", "0x10", "NaN",
      "Infinity", "[1,]", "{\"a\":1,}", "[1 2]", "{\"a\" 1}", "{1:2}", "{\"a\":}", "[", "]",
      "{", "}", "\"abc", "\"\\\"", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\ud83d\"",
      "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"a\nb\"", "\"\x01\"", "\"\xff\"", "\"\xc3\"",
      "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "[1] [2]", "1 2", "[1]x",
      "/* c */ 1", "[1] // c", "'a'", "\"a\"\"b\""};
  for (const std::string& text : cases) {
    SCOPED_TRACE("text [" + text + "]");
    EXPECT_EQ(disagreement(text), "");
  }
}

TEST(JsonReaderTest, AgreesWithNlohmannOnMutatedDocuments) {
  const std::vector<std::string> seeds = {
      R"({"cursor":"3k","records":[{"uri":"at://did:plc:a/vell.tarvo.sshKey/1","cid":"bafy",)"
      R"("value":{"$type":"vell.tarvo.sshKey","createdAt":"2024-01-01T00:00:00Z",)"
      R"("keyString":"ssh-ed25519 AAAA me@host\n","name":"Schl\u00fcssel \u00e9","tags":["a","b"]}}]})",
      R"([1,-2,3.5e3,true,false,null,"\ud83d\ude00",{"a":[{}],"b":"\"\\"}])",
      "{\"k\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"n\":-0.25E-2,\"big\":184467440737095516150}",
  };
  std::mt19937 random(20240101);  // fixed: a failure must be reproducible
  // The mutation alphabet is weighted toward JSON structure, escapes, digits, the letters of the
  // literals, white space and bytes that break UTF-8.
  const std::string interesting = "{}[]\",:\\u0123456789.-+eEtrfalsn \t\n\x01\x7f\xc3\xa9\xed\xf4\xff";
  int compared = 0;
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 4000; ++round) {
      std::string text = seed;
      // One to three edits per round, each a replacement, an insertion, or an erasure of one to
      // four bytes; erase stops at the end of the text.
      const int edits = 1 + static_cast<int>(random() % 3);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = random() % text.size();
        const char c = interesting[random() % interesting.size()];
        switch (random() % 3) {
          case 0: text[at] = c; break;
          case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
          default: text.erase(at, 1 + random() % 4); break;
        }
      }
      if (text.starts_with("\xef\xbb\xbf")) continue;  // nlohmann skips a byte-order mark
      const std::string problem = disagreement(text);
      // ASSERT ends the test at the first disagreement and prints the mutated text so it can be
      // reproduced.
      ASSERT_EQ(problem, "") << "text [" << text << "]";
      ++compared;
    }
  }
  // Three seeds of 4000 rounds give 12000 texts; the floor fails if skipped texts left too few
  // compared.
  EXPECT_GT(compared, 10000);
}

TEST(JsonReaderTest, ErrorsSayWhereAndNestingIsBounded) {
  Recorder recorder;
  const JsonReadResult read = atproto::read_json_events("[1, 2,]", recorder);
  EXPECT_EQ(read.status, JsonReadResult::Status::syntax_error);
  EXPECT_EQ(read.error, "invalid JSON at byte 6: unexpected character");

  // Only opening brackets: the read must stop on depth, with the depth message, before it reaches
  // the end of the input.
  const std::string deep(atproto::max_json_depth + 1, '[');
  const JsonReadResult too_deep = atproto::read_json_events(deep, recorder);
  EXPECT_EQ(too_deep.status, JsonReadResult::Status::syntax_error);
  EXPECT_EQ(too_deep.error, "invalid JSON at byte 1025: nesting too deep");

  // A number's text is copied to be read: at most a token's length of it.
  const std::string longest = "0." + std::string(atproto::max_token_size - 2, '5');
  EXPECT_EQ(atproto::read_json_events(longest, recorder).status, JsonReadResult::Status::done);
  const JsonReadResult too_long = atproto::read_json_events(longest + "5", recorder);
  EXPECT_EQ(too_long.status, JsonReadResult::Status::syntax_error);
  EXPECT_EQ(too_long.error, "invalid JSON at byte 65537: " + atproto::DecodeBudget::token_refusal());
}

// A handler that stops at the first string: the reader reports it stopped.
TEST(JsonReaderTest, AHandlerCanStopTheRead) {
  struct StopAtString final : atproto::JsonEvents {
    int events = 0;
    bool null() override { return ++events, true; }
    bool boolean(bool) override { return ++events, true; }
    bool number_integer(std::int64_t) override { return ++events, true; }
    bool number_unsigned(std::uint64_t) override { return ++events, true; }
    bool number_float(double, std::string_view) override { return ++events, true; }
    // Returns false without counting, so the reader must stop here and deliver nothing more: not
    // the trailing 2 and no closing bracket.
    bool string(std::string&) override { return false; }
    bool start_object() override { return ++events, true; }
    bool key(std::string&) override { return ++events, true; }
    bool end_object() override { return ++events, true; }
    bool start_array() override { return ++events, true; }
    bool end_array() override { return ++events, true; }
  } handler;
  const JsonReadResult read = atproto::read_json_events(R"([1, {"a": "x"}, 2])", handler);
  EXPECT_EQ(read.status, JsonReadResult::Status::stopped);
  EXPECT_EQ(handler.events, 4);  // [, 1, {, "a"
}

}  // namespace
