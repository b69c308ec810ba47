// The OAuth session store on any file content. Each member of a store is read
// twice: by the store itself from a real file, and as an entry from the
// parsed document; both must agree. An entry that reads is written in the
// store's form and must read back unchanged.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "atproto/oauth/records.hpp"
#include "atproto/oauth/store.hpp"
#include "check.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using atproto::oauth::StoreEntry;

// A folder of this process's own for the store file, removed at exit.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "pellarin-fuzz-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Overwrites in place and then cuts the rest: truncating to zero first makes
// ext4 flush the file on close, which would slow every run down.
void replace_file_content(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  fuzz::check(fd >= 0, "the scratch store file can be written");
  off_t offset = 0;
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    fuzz::check(written > 0, "the scratch store file can be written");
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
  }
  fuzz::check(::ftruncate(fd, offset) == 0, "the scratch store file can be written");
  ::close(fd);
}

void check_round_trip(const StoreEntry& entry) {
  const Json written = atproto::oauth::entry_to_json(entry);
  const std::optional<StoreEntry> back = atproto::oauth::parse_store_entry(written);
  fuzz::check(back.has_value() && *back == entry, "a written entry reads back unchanged");

  // The store keeps its file pretty-printed; the entry must survive the text.
  std::string text;
  try {
    text = written.dump(2);
  } catch (const Json::exception&) {
    fuzz::check(false, "an entry read from a store can be written as JSON text");
  }
  const Json reparsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  const std::optional<StoreEntry> from_text = atproto::oauth::parse_store_entry(reparsed);
  fuzz::check(from_text.has_value() && *from_text == entry, "a written entry reads back from its text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ScratchFolder folder;
  const fs::path store_path = folder.path() / "store.json";
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  replace_file_content(store_path, text);
  auto store = atproto::oauth::open_session_store_file(store_path);
  fuzz::check(store.has_value(), "an existing store file of ours opens");

  const Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) {
    fuzz::check(!store->read("").has_value(), "a store that is no JSON object holds no entry");
    return 0;
  }

  // Two members are enough: each read parses the whole file again.
  int members = 0;
  for (const auto& [key, value] : document.items()) {
    if (++members > 2) break;
    const std::optional<StoreEntry> entry = atproto::oauth::parse_store_entry(value);
    const std::optional<StoreEntry> from_file = store->read(key);
    fuzz::check(entry == from_file, "the store reads a member as the entry it holds");
    if (entry) check_round_trip(*entry);
  }
  return 0;
}
