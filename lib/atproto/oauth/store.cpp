#include "atproto/oauth/store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "atproto/data_value.hpp"
#include "rt/try.hpp"

namespace atproto::oauth {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so that a failing close (delayed write errors) is seen.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

rt::Error os_error(int errnum) { return rt::Error::from_os(errnum); }

// A path that can never hold the store: the user has to name another one.
rt::Error refusal(const fs::path& path, const char* what, int errnum) {
  return os_error(errnum).context("session store file " + path.string() + " " + what +
                                  " (choose another file with --store)");
}

rt::Error symlink_error(const fs::path& path) { return refusal(path, "is a symbolic link", ELOOP); }
rt::Error folder_error(const fs::path& path) { return refusal(path, "is a folder", EISDIR); }

// The tokens in the file would otherwise be taken from, or handed to, a file
// that somebody else controls.
rt::Result<void> check_owner(const fs::path& path, const struct stat& info) {
  if (info.st_uid != ::geteuid()) return rt::fail(refusal(path, "is owned by another user", EPERM));
  return {};
}

rt::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return rt::fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// mkdir -p with owner-only folders; folders that already exist are kept as
// they are.
rt::Result<void> create_folders(const fs::path& folder) {
  fs::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int error = errno;
    if (error != EEXIST) return rt::fail(os_error(error));
    struct stat info {};
    if (::stat(prefix.c_str(), &info) != 0) return rt::fail(os_error(errno));
    if (!S_ISDIR(info.st_mode)) return rt::fail(os_error(ENOTDIR));
  }
  return {};
}

rt::Result<std::string> read_store_text(const fs::path& path) {
  // O_NONBLOCK keeps a FIFO planted at the path from hanging the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ELOOP) return rt::fail(symlink_error(path));
    return rt::fail(os_error(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return rt::fail(os_error(errno));
  if (S_ISDIR(info.st_mode)) return rt::fail(folder_error(path));
  RT_TRY(check_owner(path, info));

  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return rt::fail(os_error(errno));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// How much of the store's name its temporary file keeps, so that the
// temporary's name stays well within what file systems allow (255 bytes on
// most, less on encrypting ones) whatever the store's own name.
constexpr std::size_t kept_name_bytes = 64;

// A new file beside `path` (mode 0600) holding `text`, written through to
// the disk; a failure removes it again. Its name is "." with the first
// kept_name_bytes of the store's name and ".XXXXXX"; it stays in the store's
// folder, so that the rename is atomic.
rt::Result<std::string> write_temporary_beside(const fs::path& path, std::string_view text) {
  std::string name = ".";
  name.append(path.filename().string(), 0, kept_name_bytes);
  name.append(".XXXXXX");
  std::string temp = (folder_of(path) / name).string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600, never an existing file
  if (fd.get() < 0) return rt::fail(os_error(errno));

  auto written = write_all(fd.get(), text);
  if (written && ::fsync(fd.get()) != 0) written = rt::fail(os_error(errno));
  if (written && fd.close() != 0) written = rt::fail(os_error(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return rt::fail(written.error());
  }
  return temp;
}

// Makes a rename in the folder of `path` durable; the store is correct
// either way.
void sync_folder_of(const fs::path& path) {
  Fd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

// Writes the new contents beside the file and renames them over it, so the
// store is always either the old or the new text, never a torn one.
rt::Result<void> replace_store_text(const fs::path& path, std::string_view text) {
  auto temp = write_temporary_beside(path, text);
  RT_TRY(temp);
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp->c_str());
    return rt::fail(os_error(error));
  }
  sync_folder_of(path);
  return {};
}

// Puts a new store holding "{}" at `path` unless something is there: a full
// disk leaves no file, never an empty one. Gives false when a file (or a
// link) was there, perhaps made by another process meanwhile.
rt::Result<bool> create_store_file(const fs::path& path) {
  auto temp = write_temporary_beside(path, "{}");
  RT_TRY(temp);
  const bool moved = ::renameat2(AT_FDCWD, temp->c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
  int error = moved ? 0 : errno;
  // A file system without a no-replace rename: a hard link never replaces
  // anything either.
  if (error == EINVAL || error == ENOSYS) error = ::link(temp->c_str(), path.c_str()) == 0 ? 0 : errno;
  if (!moved) ::unlink(temp->c_str());  // a link made above keeps the file
  if (error == EEXIST) return false;
  if (error != 0) return rt::fail(os_error(error));
  sync_folder_of(path);
  return true;
}

// Refuses a file deeper than a data value may nest: copying and printing the
// parsed tree recurse on its depth, so a deeper part is never built. Fails
// with "serialization error: <reason>".
rt::Result<Json> parse_store_text(const std::string& text) {
  bool too_deep = false;
  auto keep = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if (event != Json::parse_event_t::object_start && event != Json::parse_event_t::array_start) return true;
    if (static_cast<std::size_t>(depth) < max_data_depth) return true;
    too_deep = true;
    return false;
  };
  Json document;
  try {
    document = Json::parse(text, keep);
  } catch (const Json::exception& e) {  // a syntax error, or a number beyond a double's range
    return rt::fail(rt::Error(e.what()).context("serialization error"));
  }
  if (too_deep) {
    return rt::fail(rt::Error(nesting_refusal()).context("serialization error"));
  }
  return document;
}

}  // namespace

rt::Result<SessionStoreFile> open_session_store_file(fs::path path) {
  if (path.has_parent_path()) {
    RT_TRY(create_folders(path.parent_path()));
  }

  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return rt::fail(os_error(errno));
    auto created = create_store_file(path);
    RT_TRY(created);
    if (*created) return SessionStoreFile(std::move(path));
    if (::lstat(path.c_str(), &info) != 0) return rt::fail(os_error(errno));
  }

  // Something is there already. Whatever the file holds stays untouched.
  if (S_ISLNK(info.st_mode)) return rt::fail(symlink_error(path));
  // A folder (the root folder among them) can never hold the store.
  if (S_ISDIR(info.st_mode)) return rt::fail(folder_error(path));
  RT_TRY(check_owner(path, info));
  return SessionStoreFile(std::move(path));
}

std::optional<StoreEntry> SessionStoreFile::read(std::string_view key) const {
  auto text = read_store_text(path_);
  if (!text) return std::nullopt;
  auto parsed = parse_store_text(*text);
  if (!parsed) return std::nullopt;
  const Json& document = *parsed;
  if (!document.is_object()) return std::nullopt;
  auto it = document.find(std::string(key));
  if (it == document.end()) return std::nullopt;
  return parse_store_entry(*it);
}

rt::Result<void> SessionStoreFile::write(std::string_view key, const StoreEntry& entry) const {
  auto text = read_store_text(path_);
  if (!text) return rt::fail(text.error().context("I/O error"));

  auto parsed = parse_store_text(*text);
  RT_TRY(parsed);
  Json& document = *parsed;
  if (!document.is_object()) return rt::fail("invalid store");

  // An existing member keeps its place; a new one goes to the end.
  document[std::string(key)] = entry_to_json(entry);

  std::string pretty;
  try {
    pretty = document.dump(2);
  } catch (const Json::type_error& e) {
    // A text that is not UTF-8 cannot be written as JSON.
    return rt::fail(rt::Error(e.what()).context("serialization error"));
  }
  if (auto replaced = replace_store_text(path_, pretty); !replaced) {
    return rt::fail(replaced.error().context("I/O error"));
  }
  return {};
}

}  // namespace atproto::oauth
