/*
 * Builds the listRecords request for the key collection and turns its answer into SshKey values;
 * list_keys in the header runs these two around send_xrpc_request. key_listing_lines formats those
 * keys into the text that `get` prints.
 */
#include "keys.hpp"

#include <utility>

#include "atproto/repo.hpp"
#include "atproto/syntax.hpp"
#include "rt/try.hpp"

namespace pellarin {

rt::Result<atproto::XrpcRequest> key_listing_request(std::string_view handle_text) {
  // A text that is neither a DID nor a handle fails here, before any request is built or sent.
  auto repo = atproto::at_identifier_from_text(handle_text);
  RT_TRY(repo);
  atproto::ListRecordsParams params(std::move(*repo), vell_tarvo::key_collection_nsid());
  return atproto::list_records_request(params);
}

rt::Result<std::vector<vell_tarvo::SshKey>> keys_from_listing_answer(atproto::XrpcOutcome answer) {
  RT_TRY(answer);
  auto output = atproto::decode_list_records_response(*answer);
  // The records own their texts: the answer's text is not needed any more.
  answer = atproto::XrpcOutcome();
  RT_TRY(output);
  return vell_tarvo::collect_key_records(std::move(output->records));
}

std::vector<std::string> key_listing_lines(std::string_view handle_text, std::span<const vell_tarvo::SshKey> keys) {
  std::vector<std::string> lines;
  // One header line, plus name, tags and key lines for each key.
  lines.reserve(1 + 3 * keys.size());
  lines.push_back("Keys for @" + std::string(handle_text) + "\n");
  for (const vell_tarvo::SshKey& key : keys) {
    lines.push_back("name: " + std::string(key.name()) + "\n");
    // A key with no tags still gets this line, as "tags:  \n"; tags "a" and "b" give "tags:  a,
    // b\n".
    std::string tags = "tags:  ";
    if (key.tags()) {
      bool first = true;
      for (const vell_tarvo::Text& tag : *key.tags()) {
        if (!first) tags += ", ";
        tags += tag.view();
        first = false;
      }
    }
    tags += "\n";
    lines.push_back(std::move(tags));
    lines.push_back("key:  " + std::string(key.key_string()) + "\n");
  }
  return lines;
}

}  // namespace pellarin
