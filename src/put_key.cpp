#include "put_key.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "rt/utf8.hpp"
#include "sshkey/public_key.hpp"

namespace pellarin {
namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of a well-formed UTF-8 sequence of `length` bytes.
char32_t decode(std::string_view sequence, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[i])); };
  if (length == 1) return byte(0);
  char32_t c = byte(0) & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (byte(i) & 0x3F);
  return c;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

ClientError http_status_error(int status) {
  return ClientError::transport("HTTP error " + atproto::http_status_text(status));
}

// The method's output, read only to tell a created record from a body that
// is not one; nothing of it is kept.
bool is_create_record_output(std::string_view body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return false;
  const auto is_string_member = [](const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string();
  };
  if (!is_string_member(json, "uri") || !is_string_member(json, "cid")) return false;
  if (auto commit = json.find("commit"); commit != json.end() && !commit->is_null()) {
    if (!commit->is_object() || !is_string_member(*commit, "cid") || !is_string_member(*commit, "rev")) return false;
  }
  if (auto status = json.find("validationStatus"); status != json.end() && !status->is_null()) {
    if (!status->is_string()) return false;
  }
  return true;
}

}  // namespace

// ---- the key file ----

rt::Result<std::string> read_text_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return rt::fail(rt::Error::from_os(errno));
  std::string text;
  char buffer[16384];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      int errnum = errno;
      ::close(fd);
      return rt::fail(rt::Error::from_os(errnum));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!rt::is_valid_utf8(text)) return rt::fail("stream did not contain valid UTF-8");
  return text;
}

std::string_view trim_whitespace(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = rt::utf8_sequence_length(text);
    if (length == 0 || !is_white_space(decode(text, length))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && is_continuation(text[start])) --start;
    std::string_view last = text.substr(start);
    std::size_t length = rt::utf8_sequence_length(last);
    if (length != last.size() || !is_white_space(decode(last, length))) break;
    text.remove_suffix(length);
  }
  return text;
}

KeyTextVerdict check_key_text(std::string_view text) {
  if (text.find("PRIVATE KEY") != std::string_view::npos) return KeyTextVerdict::private_key;
  if (!sshkey::parse_openssh_public_key(trim_whitespace(text))) return KeyTextVerdict::not_a_public_key;
  return KeyTextVerdict::public_key;
}

// ---- client error ----

ClientError ClientError::transport(std::string detail, std::optional<std::string> address) {
  ClientError error(Kind::Transport);
  error.detail_ = std::move(detail);
  error.address_ = std::move(address);
  return error;
}

ClientError ClientError::no_session() { return ClientError(Kind::NoSession); }

ClientError ClientError::authentication(atproto::AuthFailure failure) {
  ClientError error(Kind::Authentication);
  error.auth_ = std::move(failure);
  return error;
}

ClientError ClientError::step(std::string step) {
  ClientError error(Kind::Step);
  error.step_ = std::move(step);
  return error;
}

ClientError ClientError::xrpc() { return ClientError(Kind::Xrpc); }

std::string ClientError::text() const {
  std::string text;
  switch (kind_) {
    case Kind::Transport: text = "client error (see context for details)"; break;
    case Kind::NoSession: text = "no session available"; break;
    case Kind::Authentication: text = "auth error: " + auth_.text(); break;
    case Kind::Step: text = "operation failed at step '" + step_ + "'"; break;
    case Kind::Xrpc: text = "xrpc error"; break;
  }
  if (!detail_.empty()) text += ": " + detail_;
  if (address_) text += " (url: " + *address_ + ")";
  return text;
}

ClientError client_error_of_call(const atproto::XrpcCallError& error) {
  using Kind = atproto::XrpcCallError::Kind;
  switch (error.kind()) {
    case Kind::InvalidRequest:
      return ClientError::transport("invalid request: " + error.detail());
    case Kind::Transport:
      return ClientError::transport("network/transport error during request");
    case Kind::Authentication:
      // The session's own step was refused, such as its token refresh; the
      // method names that step.
      return ClientError::transport("authentication error: " + error.auth().text(), error.method());
    case Kind::HttpStatus:
      return http_status_error(error.status());
  }
  return ClientError::transport("network/transport error during request");
}

// ---- createRecord ----

atproto::Nsid create_record_nsid() {
  static const atproto::Nsid nsid = *atproto::Nsid::parse("com.atproto.repo.createRecord");
  return nsid;
}

atproto::XrpcRequest create_record_request(const atproto::Did& repo, const atproto::Nsid& collection,
                                           const atproto::DataValue& record) {
  std::string body = R"({"collection":)";
  body += atproto::write_json(atproto::DataValue::text(collection.str()));
  body += R"(,"record":)";
  body += atproto::write_json(record);
  body += R"(,"repo":)";
  body += atproto::write_json(atproto::DataValue::text(repo.str()));
  body += '}';
  return atproto::XrpcRequest::procedure(create_record_nsid(), "application/json", std::move(body));
}

std::expected<void, ClientError> read_create_record_answer(const atproto::HttpResponse& answer) {
  if (is_success(answer.status)) {
    if (is_create_record_output(answer.body)) return {};
    return std::unexpected(ClientError::xrpc());
  }
  const atproto::XrpcAnswerError error = atproto::xrpc_answer_error(answer);
  using Kind = atproto::XrpcAnswerError::Kind;
  switch (error.kind()) {
    case Kind::Decode:
      return std::unexpected(ClientError::xrpc());
    case Kind::Method:
      return std::unexpected(ClientError::step("create record"));
    case Kind::Authentication:
      // A challenge is met by the transport, before any error body is read.
      if (error.auth().kind == atproto::AuthFailure::Kind::Challenge) {
        return std::unexpected(ClientError::transport("authentication error: " + error.auth().text()));
      }
      return std::unexpected(ClientError::authentication(error.auth()));
    case Kind::HttpStatus:
      return std::unexpected(http_status_error(error.status()));
  }
  return std::unexpected(ClientError::xrpc());
}

}  // namespace pellarin
