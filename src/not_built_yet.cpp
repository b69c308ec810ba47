// Routines whose implementation has not landed yet. Each fails honestly.
#include "login.hpp"

namespace pellarin {

asio::awaitable<rt::Result<OAuthSession>> log_in_with_oauth(std::string, std::string) {
  co_return rt::fail("OAuth login is not built yet");
}

// The OAuth session's operations. No OAuth session exists until its login is
// built; should one be used, every call fails before anything is sent.
namespace {
const char* const oauth_not_built = "OAuth sessions are not built yet";
}  // namespace

atproto::CallOptions session_call_options(const OAuthSession&) { return {}; }
std::string session_endpoint(const OAuthSession&) { return {}; }
std::optional<atproto::AuthToken> session_token(const OAuthSession&) { return std::nullopt; }
atproto::XrpcCallError invalid_endpoint_error(const OAuthSession&, atproto::UrlError) {
  return atproto::XrpcCallError::transport({oauth_not_built});
}
asio::awaitable<atproto::XrpcOutcome> send_prepared_request(OAuthSession&, atproto::HttpRequest) {
  co_return std::unexpected(atproto::XrpcCallError::transport({oauth_not_built}));
}
bool is_token_refused(const OAuthSession&, const atproto::XrpcOutcome&) { return false; }
asio::awaitable<std::expected<atproto::AuthToken, atproto::XrpcCallError>> refresh_session_tokens(
    OAuthSession&, std::optional<atproto::AuthToken>) {
  co_return std::unexpected(atproto::XrpcCallError::transport({oauth_not_built}));
}
std::optional<atproto::Did> session_account_did(const OAuthSession&) { return std::nullopt; }

static_assert(atproto::SessionKind<OAuthSession>);

}  // namespace pellarin
