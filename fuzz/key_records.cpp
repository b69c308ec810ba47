// The record reader on any listRecords answer body: the answer's JSON to the
// owned SshKey list that `get` and `akc` print from. The answer is freed
// before the keys are looked at, so a key still borrowing from it is an
// AddressSanitizer report. Record values and keys that read are written back
// and must read back the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atproto/data_value.hpp"
#include "atproto/list_records.hpp"
#include "check.hpp"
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

  std::vector<SshKey> keys;
  {
    auto output = atproto::parse_list_records_output(body);
    if (!output) {
      fuzz::check(!output.error().message().empty(), "a refused answer says why");
      return 0;
    }
    for (const atproto::ListedRecord& record : output->records) check_value_round_trip(record.value);

    auto listing = pellarin::vell_tarvo::collect_key_records(output->records);
    if (!listing) return 0;
    fuzz::check(listing->size() == output->records.size(), "every record of a listing gives one key");
    for (std::size_t i = 0; i < listing->size(); ++i) {
      const SshKey& key = (*listing)[i];
      fuzz::check(key.is_owned(), "a listed key owns its texts");
      auto borrowed = SshKey::deserialize(output->records[i].value);
      fuzz::check(borrowed.has_value() && *borrowed == key, "the owned key equals the key read in place");
    }
    keys = std::move(*listing);
  }  // the answer and its records are gone here

  for (const SshKey& key : keys) check_key_round_trip(key);
  return 0;
}
