/*
 * Reads a key file with a read loop that holds no more than max_key_file_size bytes, and
 * classifies its text. UTF-8 is checked only after the whole file is in. The private-key marker is
 * looked for before any parsing, so a private key is refused even when it would not parse as a
 * public key.
 */
#include "put_key.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "rt/utf8.hpp"
#include "sshkey/public_key.hpp"

namespace pellarin {

rt::Result<std::string> read_text_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return rt::fail(rt::Error::from_os(errno));
  std::string text;
  char buffer[16384];
  while (true) {
    // One byte past the limit is asked for to tell a file of exactly the
    // limit from a longer one; that byte is never kept.
    const std::size_t wanted = std::min(sizeof buffer, max_key_file_size + 1 - text.size());
    ssize_t got = ::read(fd, buffer, wanted);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      // errno is saved first, since the close below may change it.
      int errnum = errno;
      ::close(fd);
      return rt::fail(rt::Error::from_os(errnum));
    }
    if (text.size() + static_cast<std::size_t>(got) > max_key_file_size) {
      ::close(fd);
      // Shifting by 10 turns 65536 bytes into the 64 of the message.
      return rt::fail("key file " + path + " is larger than " + std::to_string(max_key_file_size >> 10) + " KiB");
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!rt::is_valid_utf8(text)) return rt::fail("stream did not contain valid UTF-8");
  return text;
}

KeyTextVerdict check_key_text(std::string_view text) {
  if (text.find("PRIVATE KEY") != std::string_view::npos) return KeyTextVerdict::private_key;
  if (!sshkey::parse_openssh_public_key(rt::trim_whitespace(text))) return KeyTextVerdict::not_a_public_key;
  return KeyTextVerdict::public_key;
}

}  // namespace pellarin
