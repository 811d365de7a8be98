// The shared finishing step of the agent's HTTP clients and the download client.

#include "client/backend/agent_http_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/panic.h"
#include "support/logger/capture_logger.h"
#include "support/net/test_http_server.h"

namespace quarn::client::backend {
namespace {

using namespace std::chrono_literals;
using quarn::testing::CaptureLogger;

TEST(HttpClientBuildTest, SetsTheAgentUserAgentAndKeepsTheCallersSettings) {
  core::Runtime rt(2);
  quarn::testing::TestHttpServer server(
      [](const quarn::testing::ReceivedRequest&) { return quarn::testing::http_reply(200, "ok"); });

  net::HttpClientConfig config;
  config.timeout = 7s;
  config.user_agent = "someone else";
  net::HttpClient client = build_client(config);
  EXPECT_EQ(client.config().timeout, 7s);
  EXPECT_EQ(client.config().user_agent, "KIV quarn 5.11.9");

  net::Request request;
  request.url = core::Url::parse(server.url("/x")).value();
  auto response = rt.block_on(client.send(std::move(request)));
  ASSERT_TRUE(response.ok()) << response.error().display();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string* ua = net::find_header(requests[0].headers, "user-agent");
  ASSERT_NE(ua, nullptr);
  EXPECT_EQ(*ua, "KIV quarn 5.11.9");
}

TEST(HttpClientBuildTest, DownloadClientHasALongTimeOutAndNoProxy) {
  net::HttpClient client = build_download_client();
  EXPECT_EQ(client.config().timeout, 10'800s);
  EXPECT_FALSE(client.config().proxy.has_value());
  EXPECT_EQ(client.config().user_agent, "KIV quarn 5.11.9");
}

TEST(HttpClientBuildTest, AClientThatCannotBeBuiltIsFatalAndLogsNoCredentials) {
  net::HttpClientConfig config;
  config.proxy = "ftp://user:hunter2@proxy.example:21";
  CaptureLogger logs;
  try {
    (void)build_client(config);
    ADD_FAILURE() << "no panic";
  } catch (const core::Panic& p) {
    EXPECT_EQ(p.message(), "Failed building HTTP client");
  }
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logger::Level::Error);
  EXPECT_EQ(records[0].target, "quarn::http_client");
  EXPECT_EQ(records[0].message.rfind("Failed building HTTP client: ", 0), 0u);
  EXPECT_EQ(records[0].message.find("hunter2"), std::string::npos) << records[0].message;
}

}  // namespace
}  // namespace quarn::client::backend
