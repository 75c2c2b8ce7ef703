#include "utils/http_client.h"

#include <gtest/gtest.h>

#include "test_support/http_server.h"
#include "test_support/temp_dir.h"

namespace tarsk::utils {
namespace {

using test_support::HttpServer;

TEST(HttpClientTest, RedirectsNeverLeaveHttps) {
  test_support::TempDir dir;
  auto tls = test_support::MakeTestCertificate(dir.path());
  ASSERT_TRUE(tls.has_value()) << "the openssl program is needed";
  HttpServer secure(*tls), plain;
  ASSERT_TRUE(secure.ok());
  ASSERT_TRUE(plain.ok());
  secure.Route("/release.zip", {.body = "archive"});
  plain.Route("/release.zip", {.body = "archive"});
  secure.Route("/to-https", {.status = 302, .location = secure.Url("/release.zip")});
  secure.Route("/to-http", {.status = 302, .location = plain.Url("/release.zip")});
  plain.Route("/to-http", {.status = 302, .location = plain.Url("/release.zip")});
  plain.Route("/to-https", {.status = 302, .location = secure.Url("/release.zip")});

  HttpClient client({.user_agent = "test", .timeout = std::chrono::seconds(10),
                     .ca_file = tls->cert_file});
  struct Case {
    std::string url;
    bool followed;
  } cases[] = {
      {secure.Url("/to-https"), true},
      {secure.Url("/to-http"), false},  // refused: the download would go out in the clear
      {plain.Url("/to-http"), true},
      {plain.Url("/to-https"), true},
  };
  for (const Case& c : cases) {
    std::string body;
    long status = 0;
    base::Error err = client.Get(
        c.url,
        [&](const HttpResponse& response) {
          status = response.status;
          return base::Error();
        },
        [&](std::string_view piece) {
          body.append(piece);
          return base::Error();
        });
    if (c.followed) {
      EXPECT_TRUE(err.ok()) << c.url << ": " << err.message();
      EXPECT_EQ(status, 200) << c.url;
      EXPECT_EQ(body, "archive") << c.url;
    } else {
      EXPECT_FALSE(err.ok()) << c.url;
      EXPECT_EQ(body, "") << c.url;
      EXPECT_EQ(plain.Hits("/release.zip"), 0u) << c.url;  // runs before the plain cases
    }
  }
}

// A failure of the transport is told in the library's own words, quoted
// whole after the caller's prefix: the node's texts are lower case, a
// quoted cause's are not ours to change.
TEST(HttpClientTest, TransportFailuresKeepTheLibrarysText) {
  test_support::TempDir dir;
  auto tls = test_support::MakeTestCertificate(dir.path());
  ASSERT_TRUE(tls.has_value()) << "the openssl program is needed";
  HttpServer secure(*tls);
  ASSERT_TRUE(secure.ok());
  secure.Route("/release.zip", {.body = "archive"});

  // The system's authorities do not know the test's certificate.
  HttpClient client({.user_agent = "test", .timeout = std::chrono::seconds(10)});
  base::Error err = client.Get(
      secure.Url("/release.zip"), [](const HttpResponse&) { return base::Error(); },
      [](std::string_view) { return base::Error(); });
  EXPECT_TRUE(err.message().starts_with("SSL certificate problem: ")) << err.message();
}

}  // namespace
}  // namespace tarsk::utils
