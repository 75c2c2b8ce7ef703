/*
 * Tests the metrics path from end to end: a registry collects counters, gauges and histograms and
 * prints them as Prometheus text, a settings file chooses the listen address, and an HTTP endpoint
 * serves the registry there.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_support/child_process.h"
#include "test_support/http_get.h"
#include "test_support/listener.h"
#include "test_support/metrics_text.h"
#include "test_support/temp_dir.h"

namespace tarsk::metrics {
namespace {

using test_support::ReadFile;
using test_support::Sample;
using test_support::TempDir;

TEST(RegistryTest, SeriesCollectorsAndTheTextFormat) {
  Registry registry;
  Counter& ok = registry.GetCounter("t_requests_total", "Calls", {{"code", "OK"}});
  Counter& err = registry.GetCounter("t_requests_total", "Calls", {{"code", "UNKNOWN"}});
  // Asking again with the same name and labels returns the same object, so callers may look a
  // series up repeatedly without splitting its count.
  EXPECT_EQ(&ok, &registry.GetCounter("t_requests_total", "Calls", {{"code", "OK"}}));
  Histogram& latency = registry.GetHistogram("t_seconds", "Latency", {0.001, 0.01, 0.1});
  // Updates from several threads at once lose nothing.
  std::vector<std::thread> threads;
  // Four threads of 10000 rounds give 40000 increments. Half of the observations are 0.0005 and
  // half 0.05, so 20000 fall under the 0.001 bound and the rest between 0.01 and 0.1.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        ok.Inc();
        latency.Observe(i % 2 == 0 ? 0.0005 : 0.05);
      }
    });
  }
  for (auto& t : threads) t.join();
  err.Inc(3);
  int refreshed = 0;
  Gauge& depth = registry.GetGauge("t_depth", "Depth");
  {
    // A collector runs on each scrape just before the text is written, so the gauge shows a fresh
    // value of 1. It lives only as long as this handle, which is what the inner scope is for.
    Registry::CollectorHandle handle = registry.AddCollector([&] { depth.Set(++refreshed); });
    const std::string scrape = registry.Scrape();
    EXPECT_EQ(Sample(scrape, "t_requests_total{code=\"OK\"}"), 40000);
    EXPECT_EQ(Sample(scrape, "t_requests_total{code=\"UNKNOWN\"}"), 3);
    EXPECT_EQ(Sample(scrape, "t_seconds_bucket{le=\"0.001\"}"), 20000);
    // Buckets are cumulative: nothing lies between 0.001 and 0.01, so this one repeats 20000 and
    // the next reaches 40000.
    EXPECT_EQ(Sample(scrape, "t_seconds_bucket{le=\"0.01\"}"), 20000);
    EXPECT_EQ(Sample(scrape, "t_seconds_bucket{le=\"0.1\"}"), 40000);
    EXPECT_EQ(Sample(scrape, "t_seconds_bucket{le=\"+Inf\"}"), 40000);
    EXPECT_EQ(Sample(scrape, "t_seconds_count"), 40000);
    // The sum is 10 + 1000 = 1010, compared with a tolerance because adding so many doubles rounds
    // a little.
    EXPECT_NEAR(Sample(scrape, "t_seconds_sum"), 20000 * 0.0005 + 20000 * 0.05, 1e-6);
    EXPECT_EQ(Sample(scrape, "t_depth"), 1);
    EXPECT_NE(scrape.find("# HELP t_requests_total Calls\n# TYPE t_requests_total counter"),
              std::string::npos)
        << scrape;
    EXPECT_NE(scrape.find("# TYPE t_seconds histogram"), std::string::npos);
  }
  registry.Scrape();  // the collector went with its handle
  EXPECT_EQ(refreshed, 1);
}

TEST(SettingsTest, TheFileIsMadeWithItsDefaultAndChecked) {
  TempDir dir;
  // The directory starts empty, so this first load also has to write the file with the default
  // address.
  auto made = LoadSettings(dir.path());
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->listen, "127.0.0.1:9810");
  EXPECT_NE(ReadFile(dir / "metrics.yaml").find("metrics.listen: \"127.0.0.1:9810\""),
            std::string::npos);
  struct Case {
    std::string text;
    std::string listen;  // "" : an error is expected
  } cases[] = {
      {"metrics.listen: off\n", "off"},
      {"metrics.listen: \"[::1]:0\"\n", "[::1]:0"},
      {"metrics.listen: 0.0.0.0:9900\n", "0.0.0.0:9900"},
      {"# nothing set\n", "127.0.0.1:9810"},
      {"metrics.listen: localhost:9810\n", ""},
      {"metrics.listen: 127.0.0.1\n", ""},
      {"metrics.listen: [1, 2]\n", ""},
      {"- a list\n", ""},
  };
  for (const Case& c : cases) {
    test_support::WriteFile(dir / "metrics.yaml", c.text);
    auto settings = LoadSettings(dir.path());
    if (c.listen.empty()) {
      ASSERT_FALSE(settings.ok()) << c.text;
      // A match at position 0 means the message starts with the file's path, which tells the user
      // what to edit.
      EXPECT_EQ(settings.error().message().rfind(dir / "metrics.yaml", 0), 0u)
          << settings.error().message();
    } else {
      ASSERT_TRUE(settings.ok()) << c.text << settings.error().message();
      EXPECT_EQ(settings->listen, c.listen);
    }
  }
}

TEST(EndpointTest, ServesTheRegistryAndRefusesAPortInUse) {
  Registry registry;
  registry.GetCounter("t_hits_total", "Hits").Inc(7);
  // Port 0 lets the system pick a free port, so address() has to report the one really bound.
  auto endpoint = Endpoint::Listen("127.0.0.1:0", registry);
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().message();
  const std::string address = (*endpoint)->address();
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  const std::string response = test_support::HttpGet(port, "/metrics");
  EXPECT_NE(response.find("200 OK"), std::string::npos) << response;
  // The newlines on both sides make this match the sample line itself and not part of a HELP or
  // TYPE line.
  EXPECT_NE(response.find("\nt_hits_total 7\n"), std::string::npos) << response;

  // The listener holds its port until the test ends, so the second Listen is bound to clash.
  test_support::Listener taken("127.0.0.1", 0);
  ASSERT_TRUE(taken.ok());
  const std::string busy = "127.0.0.1:" + std::to_string(taken.port());
  auto clash = Endpoint::Listen(busy, registry);
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().message(), "listen tcp " + busy + ": bind: address already in use");
}

}  // namespace
}  // namespace tarsk::metrics
