// The record reader on any listRecords answer body: the answer to the owned
// SshKey list that `get` and `akc` print from, as the program reads it
// (keys_from_listing_answer). The answer is freed before the keys are looked
// at, so a key still borrowing from it is an AddressSanitizer report. Record
// values and keys that read are written back and must read back the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atproto/data_value.hpp"
#include "atproto/http_client.hpp"
#include "atproto/list_records.hpp"
#include "atproto/xrpc.hpp"
#include "check.hpp"
#include "keys.hpp"
#include "vell_tarvo/ssh_key.hpp"

namespace {

using atproto::DataValue;
using pellarin::vell_tarvo::SshKey;

void check_value_round_trip(const DataValue& value) {
  auto again = atproto::parse_data_value_json(atproto::write_json(value));
  fuzz::check(again.has_value() && *again == value, "a record value reads back from its JSON text");
}

void check_key_round_trip(const SshKey& key) {
  auto written = pellarin::vell_tarvo::key_record_to_data(key);
  fuzz::check(written.has_value(), "a key that was read can be written");
  auto again = SshKey::deserialize(*written);
  fuzz::check(again.has_value() && *again == key, "a written key reads back as the same key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  std::optional<std::vector<SshKey>> keys;
  {
    const atproto::XrpcOutcome answer(atproto::HttpResponse{200, {}, std::string(body)});
    auto listing = pellarin::keys_from_listing_answer(answer);
    if (listing) {
      keys = std::move(*listing);
    } else {
      fuzz::check(!listing.error().text().empty(), "a refused listing says why");
    }
  }  // the answer is gone here

  // The same answer read again, for the records the keys came from.
  auto output = atproto::parse_list_records_output(body);
  if (!output) {
    fuzz::check(!keys, "a listing that gives keys is a listRecords output");
    return 0;
  }
  for (const atproto::ListedRecord& record : output->records) check_value_round_trip(record.value);
  if (!keys) return 0;

  fuzz::check(keys->size() == output->records.size(), "every record of a listing gives one key");
  for (std::size_t i = 0; i < keys->size(); ++i) {
    const SshKey& key = (*keys)[i];
    fuzz::check(key.is_owned(), "a listed key owns its texts");
    auto borrowed = SshKey::deserialize(output->records[i].value);
    fuzz::check(borrowed.has_value() && *borrowed == key, "the owned key equals the key read in place");
    check_key_round_trip(key);
  }
  return 0;
}
