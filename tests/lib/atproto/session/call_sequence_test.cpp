// The one call sequence of every session kind, driven through a probe kind
// whose every operation is scripted and counted. Its token test differs from
// the app-password session's on purpose: the sequence must follow the kind's
// verdict, not know any kind.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atproto/session.hpp"
#include "run_task.hpp"

namespace {

using atproto::AuthToken;
using atproto::CallOptions;
using atproto::HttpRequest;
using atproto::HttpResponse;
using atproto::XrpcCallError;
using atproto::XrpcOutcome;
using atproto::XrpcRequest;
using pellarin::fakes::run_task;

// Shared state of one test, held by shared pointer so the test can still read it after the session
// made inside call() is gone; the first four fields script what the kind answers and the last
// three record what the sequence asked of it.
struct Probe {
  std::string endpoint = "https://pds.example/base/";
  std::optional<AuthToken> token = AuthToken::dpop("first");
  // Each send takes the next answer from the front, so a test must queue at least one answer for
  // every send it expects.
  std::deque<XrpcOutcome> answers;
  // Returned by every refresh; a test sets it to an unexpected value to script a failed renewal.
  std::expected<AuthToken, XrpcCallError> refreshed = AuthToken::dpop("second");

  // Counts session_endpoint calls, so a test can check the base URL is read once per call and not
  // once per send.
  int endpoint_reads = 0;
  std::vector<HttpRequest> sent;
  std::vector<std::optional<AuthToken>> refreshes;  // the refused token of each refresh
};

// Meets atproto::SessionKind through hidden friend functions found by argument-dependent lookup;
// each forwards to the probe, and the const ones still change it because only the pointer is
// const.
class ProbeSession {
 public:
  explicit ProbeSession(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}

  // The kind's own header; the first test expects it after Authorization and before Content-Type.
  friend CallOptions session_call_options(const ProbeSession&) {
    CallOptions options;
    options.headers = {{"X-Probe", "1"}};
    return options;
  }
  friend std::string session_endpoint(const ProbeSession& session) {
    ++session.probe_->endpoint_reads;
    return session.probe_->endpoint;
  }
  friend std::optional<AuthToken> session_token(const ProbeSession& session) { return session.probe_->token; }
  friend XrpcCallError invalid_endpoint_error(const ProbeSession&, atproto::UrlError error) {
    return XrpcCallError::transport({"probe: " + error.message});
  }
  // The request is recorded before the answer is taken, so `sent` shows every send in order.
  friend asio::awaitable<XrpcOutcome> send_prepared_request(ProbeSession& session, HttpRequest request) {
    session.probe_->sent.push_back(request);
    XrpcOutcome next = std::move(session.probe_->answers.front());
    session.probe_->answers.pop_front();
    co_return next;
  }
  // This kind renews on 403, never on 401.
  friend bool is_token_refused(const ProbeSession&, const XrpcOutcome& outcome) {
    return outcome && outcome->status == 403;
  }
  friend asio::awaitable<std::expected<AuthToken, XrpcCallError>> refresh_session_tokens(
      ProbeSession& session, std::optional<AuthToken> refused) {
    // The token that was refused is kept, letting a test check which token the sequence reported
    // as stale.
    session.probe_->refreshes.push_back(std::move(refused));
    co_return session.probe_->refreshed;
  }
  friend std::optional<atproto::Did> session_account_did(const ProbeSession&) { return std::nullopt; }

 private:
  std::shared_ptr<Probe> probe_;
};

// A change to the concept that this probe no longer meets fails to compile here, before any test
// runs.
static_assert(atproto::SessionKind<ProbeSession>);

// An HTTP answer with the given status and a body naming it, converted to a successful
// XrpcOutcome.
XrpcOutcome status(int code) {
  HttpResponse response;
  response.status = code;
  response.body = "answer " + std::to_string(code);
  return response;
}

// A procedure call to com.example.do with body "body"; the session lives only inside this
// coroutine.
asio::awaitable<XrpcOutcome> call(std::shared_ptr<Probe> probe) {
  ProbeSession session(std::move(probe));
  auto request = XrpcRequest::procedure(*atproto::Nsid::parse("com.example.do"), "text/plain", "body");
  co_return co_await atproto::send_xrpc_request(session, std::move(request));
}

// 401 is not refused by this kind, so it comes back untouched with no refresh; the URL shows the
// base keeps its trailing slash and gains "xrpc/" plus the NSID.
TEST(CallSequence, AnAcceptedAnswerIsFinalAtOnce) {
  auto probe = std::make_shared<Probe>();
  probe->answers = {status(401)};
  auto outcome = run_task(call(probe));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, 401);
  ASSERT_EQ(probe->sent.size(), 1u);
  EXPECT_EQ(probe->sent[0].url, "https://pds.example/base/xrpc/com.example.do");
  EXPECT_EQ(probe->sent[0].headers, (atproto::HttpHeaders{{"Authorization", "DPoP first"},
                                                          {"X-Probe", "1"},
                                                          {"Content-Type", "text/plain"}}));
  EXPECT_TRUE(probe->refreshes.empty());
}

// First 403 is refused, the token "first" is renewed to "second" and the same request is sent
// again; the second 403 is returned as is.
TEST(CallSequence, ARefusedTokenIsRenewedOnceAndTheResendIsFinal) {
  auto probe = std::make_shared<Probe>();
  probe->answers = {status(403), status(403)};
  auto outcome = run_task(call(probe));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, 403);  // refused again, yet not renewed again
  ASSERT_EQ(probe->refreshes.size(), 1u);
  EXPECT_EQ(probe->refreshes[0], AuthToken::dpop("first"));
  ASSERT_EQ(probe->sent.size(), 2u);
  EXPECT_EQ(probe->sent[1].url, probe->sent[0].url);
  EXPECT_EQ(probe->sent[1].body, "body");
  EXPECT_EQ(probe->sent[1].headers[0], (std::pair<std::string, std::string>{"Authorization", "DPoP second"}));
  EXPECT_EQ(probe->endpoint_reads, 1);  // one base URL for both sends
}

// The refresh error itself is the call's result, and no resend follows the single 403.
TEST(CallSequence, AFailedRefreshEndsTheCallWithItsFailureAndSendsNothingMore) {
  auto probe = std::make_shared<Probe>();
  probe->answers = {status(403)};
  probe->refreshed = std::unexpected(XrpcCallError::transport({"refresh went wrong"}));
  auto outcome = run_task(call(probe));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(to_error(outcome.error()).text(), "transport error: refresh went wrong");
  EXPECT_EQ(probe->sent.size(), 1u);
}

// "pds.example" has no scheme, so the URL error goes through invalid_endpoint_error, which adds
// "probe: ", and nothing is sent.
TEST(CallSequence, AnEndpointThatIsNoUrlIsReportedTheKindsWayBeforeSending) {
  auto probe = std::make_shared<Probe>();
  probe->endpoint = "pds.example";
  auto outcome = run_task(call(probe));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(to_error(outcome.error()).text(), "transport error: probe: relative URL without a base");
  EXPECT_TRUE(probe->sent.empty());
}

// With no token the request carries no Authorization header at all.
TEST(CallSequence, WithoutATokenNoAuthorizationGoesOut) {
  auto probe = std::make_shared<Probe>();
  probe->token.reset();
  probe->answers = {status(200)};
  ASSERT_TRUE(run_task(call(probe)));
  ASSERT_EQ(probe->sent.size(), 1u);
  for (const auto& [name, value] : probe->sent[0].headers) EXPECT_NE(name, "Authorization");
}

}  // namespace
