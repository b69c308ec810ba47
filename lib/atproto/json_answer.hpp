// Reading a JSON answer from the network into a JSON tree, for the answers
// that are not data values: DID documents, handle resolution, the
// app-password session's answers and every OAuth answer. The text is read
// exactly as nlohmann::json::parse reads it (the same syntax, numbers and
// error texts, but cut as any server text is), without recursion and within
// the bounds that every reader of a network answer keeps (decode_budget.hpp):
// nesting at most max_data_depth, no token longer than max_token_size, and
// what the tree and the lexer's buffers cost at most max_decoded_size.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace atproto {

struct JsonAnswerError {
  // A syntax error, or a bound passed (`within_bounds` false).
  bool within_bounds = true;
  // The parser's own text ("[json.exception.parse_error.101] ..."), cut to
  // rt::max_shown_text, or the bound's refusal ("nesting deeper than 128
  // levels", DecodeBudget::refusal() or DecodeBudget::token_refusal()).
  std::string message;
};

std::expected<nlohmann::json, JsonAnswerError> parse_json_answer(std::string_view body);

}  // namespace atproto
