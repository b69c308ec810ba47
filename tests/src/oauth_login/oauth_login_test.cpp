// The program's loopback settings, and the client id and redirect the OAuth
// client makes of them.
#include "oauth_login.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atproto/oauth/client_metadata.hpp"

namespace {

using namespace atproto::oauth;
using pellarin::loopback_defaults;
using pellarin::LoopbackSettings;

TEST(LoopbackClient, TheProgramsSettingsGiveTheDocumentedIdAndRedirect) {
  const LoopbackSettings settings = loopback_defaults();
  EXPECT_EQ(settings.host, "127.0.0.1");
  EXPECT_EQ(settings.port, 4000);
  EXPECT_TRUE(settings.open_browser);
  EXPECT_EQ(settings.timeout_ms, 300000u);

  // port is dereferenced, which relies on the defaults always setting it.
  const std::string redirect = loopback_redirect_uri(settings.host, *settings.port);
  EXPECT_EQ(redirect, "http://127.0.0.1:4000/oauth/callback");
  const ClientMetadata metadata = loopback_client_metadata({redirect}, default_scopes());
  EXPECT_EQ(metadata.client_id,
            "http://localhost/?redirect_uri=http%3A%2F%2F127.0.0.1%3A4000%2Foauth%2Fcallback"
            "&scope=atproto+transition%3Ageneric");
  EXPECT_EQ(metadata.redirect_uris, std::vector<std::string>{redirect});
  EXPECT_EQ(metadata.grant_types, (std::vector<std::string>{"authorization_code", "refresh_token"}));
  EXPECT_EQ(metadata.scopes, (std::vector<std::string>{"atproto", "transition:generic"}));
}

}  // namespace
