// The short face of the library, used as a plain program uses it: no main-thread loop runs
// here, nothing drains the main thread's queue, and every result still comes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "velotrix/platform/app/main_thread.h"
#include "velotrix/stun/qelSTUN_Simple.h"

namespace {

using namespace std::chrono_literals;

// Waits for a query without draining anything; a result must come within the bound.
velotrix::BindingResult Get(std::future<velotrix::BindingResult> f) {
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

TEST(SimpleFace, QueryAnEmbeddedServerWithNoMainLoop) {
  velotrix::Server server({.address = "127.0.0.1", .port = 0});
  ASSERT_NE(server.Port(), 0);
  EXPECT_EQ(velotrix::ToString(server.Bound()), "127.0.0.1:" + std::to_string(server.Port()));
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "UDP");
    velotrix::Server both({.address = "127.0.0.1", .port = 0, .tcp = true});
    const auto result = Get(velotrix::QueryBinding("127.0.0.1", both.Port(), {.tcp = tcp}));
    ASSERT_TRUE(result) << result.Text();
    EXPECT_EQ(result.Mapped().IP(), "127.0.0.1");
    EXPECT_NE(result.Mapped().Port(), 0);
    EXPECT_EQ(result.Text(), velotrix::ToString(result.Mapped()));
  }
  EXPECT_EQ(qel::app::Pending(), 0u);  // nothing was left for a main loop
}

TEST(SimpleFace, CredentialsFromTheHandler) {
  velotrix::Server server({.address = "127.0.0.1",
                           .port = 0,
                           .passwords = [](const std::string& user, const std::string& realm) -> std::optional<std::string> {
                             if (user == "alice" && realm == "example.org") return "wonderland";
                             return std::nullopt;
                           },
                           .realm = "example.org"});
  struct Case {
    const char* name;
    velotrix::QueryOptions options;
    const char* text;  // the start of Text(); empty: an address
  } cases[] = {
      {"right password", {.username = "alice", .password = "wonderland"}, ""},
      {"no credentials", {}, "error 401"},
      {"unknown user", {.username = "mallory", .password = "x"}, "error 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = Get(velotrix::QueryBinding("127.0.0.1", server.Port(), c.options));
    if (*c.text == '\0') {
      EXPECT_TRUE(result) << result.Text();
    } else {
      EXPECT_FALSE(result);
      EXPECT_EQ(result.Text().rfind(c.text, 0), 0u) << result.Text();
    }
  }
}

TEST(SimpleFace, FailuresSayWhy) {
  std::uint16_t closed = 0;
  {
    velotrix::Server gone({.address = "127.0.0.1", .port = 0});
    closed = gone.Port();
  }
  const auto timeout = Get(velotrix::QueryBinding("127.0.0.1", closed, {.rto = 10ms, .sends = 2}));
  EXPECT_EQ(timeout.Outcome().Failure, qel::stfTimeout);
  EXPECT_EQ(timeout.Text(), "timeout: no response from 127.0.0.1:" + std::to_string(closed) + " within 170 ms");

  const auto unresolved = Get(velotrix::QueryBinding("no-such-host.invalid"));
  EXPECT_EQ(unresolved.Outcome().Failure, qel::stfResolution);
  EXPECT_EQ(unresolved.Text().rfind("resolution: ", 0), 0u) << unresolved.Text();

  const auto refused = Get(velotrix::QueryBinding("127.0.0.1", closed, {.tcp = true}));
  EXPECT_EQ(refused.Outcome().Failure, qel::stfTransport) << refused.Text();

  // A port that is taken cannot be listened on: the constructor says why.
  velotrix::Server first({.address = "127.0.0.1", .port = 0});
  EXPECT_THROW(velotrix::Server({.address = "127.0.0.1", .port = first.Port()}), qel::EqelSTUNServerError);
}

TEST(SimpleFace, IPv6LiteralsOnBothEnds) {
  if (!qel::IPv6Available()) GTEST_SKIP() << "no IPv6 on this machine";
  velotrix::Server server({.address = "::1", .port = 0});
  const auto result = Get(velotrix::QueryBinding("::1", server.Port()));
  ASSERT_TRUE(result) << result.Text();
  EXPECT_EQ(result.Mapped().Family(), qel::Id_IPv6);
  EXPECT_EQ(result.Text().rfind("[::1]:", 0), 0u) << result.Text();
}

}  // namespace
