#include "atproto/oauth/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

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

rt::Error symlink_error() {
  return os_error(ELOOP).context("session store file is a symbolic link");
}

rt::Error foreign_owner_error() {
  return os_error(EPERM).context("session store file is owned by another user");
}

// The tokens in the file would otherwise be taken from, or handed to, a file
// that somebody else controls.
rt::Result<void> check_owner(const struct stat& info) {
  if (info.st_uid != ::geteuid()) return rt::fail(foreign_owner_error());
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
    if (errno == ELOOP) return rt::fail(symlink_error());
    return rt::fail(os_error(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return rt::fail(os_error(errno));
  if (auto owner = check_owner(info); !owner) return rt::fail(owner.error());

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

// Writes the new contents beside the file and renames them over it, so the
// store is always either the old or the new text, never a torn one.
rt::Result<void> replace_store_text(const fs::path& path, std::string_view text) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string name = path.filename().string();
  name.insert(name.begin(), '.');
  name.append(".XXXXXX");
  std::string temp = (folder / name).string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600, never an existing file
  if (fd.get() < 0) return rt::fail(os_error(errno));

  auto fail_and_remove = [&temp](int error) {
    ::unlink(temp.c_str());
    return rt::fail(os_error(error));
  };
  if (auto written = write_all(fd.get(), text); !written) {
    ::unlink(temp.c_str());
    return rt::fail(written.error());
  }
  if (::fsync(fd.get()) != 0) return fail_and_remove(errno);
  if (fd.close() != 0) return fail_and_remove(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail_and_remove(errno);

  // Makes the rename itself durable; the store is correct either way.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace

rt::Result<SessionStoreFile> open_session_store_file(fs::path path) {
  if (path.has_parent_path()) {
    if (auto made = create_folders(path.parent_path()); !made) return rt::fail(made.error());
  }

  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() >= 0) {
    if (auto written = write_all(fd.get(), "{}"); !written) return rt::fail(written.error());
    if (fd.close() != 0) return rt::fail(os_error(errno));
    return SessionStoreFile(std::move(path));
  }
  if (errno != EEXIST) return rt::fail(os_error(errno));

  // Something is there already (O_EXCL also stops at a symbolic link, even a
  // dangling one). Whatever the file holds stays untouched.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return rt::fail(os_error(errno));
  if (S_ISLNK(info.st_mode)) return rt::fail(symlink_error());
  // A folder (the root folder among them) can never hold the store.
  if (S_ISDIR(info.st_mode)) return rt::fail(os_error(EISDIR));
  if (auto owner = check_owner(info); !owner) return rt::fail(owner.error());
  return SessionStoreFile(std::move(path));
}

std::optional<StoreEntry> SessionStoreFile::read(std::string_view key) const {
  auto text = read_store_text(path_);
  if (!text) return std::nullopt;
  const Json document = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  auto it = document.find(std::string(key));
  if (it == document.end()) return std::nullopt;
  return parse_store_entry(*it);
}

rt::Result<void> SessionStoreFile::write(std::string_view key, const StoreEntry& entry) const {
  auto text = read_store_text(path_);
  if (!text) return rt::fail(text.error().context("I/O error"));

  Json document;
  try {
    document = Json::parse(*text);
  } catch (const Json::parse_error& e) {
    return rt::fail(rt::Error(e.what()).context("serialization error"));
  }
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
