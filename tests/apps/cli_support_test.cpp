// The headless programs' own logic: when the client gives up, how it paces its requests
// (driven by a clock of the test's own, so no test waits 39.5 s), address text.
#include "apps/cli/cli_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qel::cli {
namespace {

TEST(TransactionTimeout, FollowsRfc5389Schedule) {
  struct Case {
    int rto, transmissions;
    bool retransmit, tcp;
    long long expected;
  };
  const Case cases[] = {
      {500, 7, true, false, 39'500},  // sends at 0 .. 31500, then 16 RTO
      {100, 3, true, false, 1'900},   // sends at 0, 100, 300
      {500, 1, true, false, 8'000},   // one send, then 16 RTO
      {300, 7, false, false, 4'800},  // retransmissions off: one send
      {500, 7, true, true, 39'500},   // TCP: RFC 5389's Ti
      {1000, 60, true, false, 3'600'000},  // capped: the doubling never overflows
  };
  for (const auto& c : cases)
    EXPECT_EQ(TransactionTimeoutMs(c.rto, c.transmissions, c.retransmit, c.tcp), c.expected)
        << c.rto << " ms x " << c.transmissions;
}

// A clock that jumps: a wait ends at once, having moved time by the whole wait, unless the
// answer is due within it.
class FakeWaiter : public Waiter {
 public:
  explicit FakeWaiter(std::atomic<Outcome>& outcome) : FOutcome(outcome) {}
  long long now = 0;
  std::optional<long long> answerAt;
  Outcome answer = Outcome::Bound;

  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds wait) override {
    if (done()) return true;
    if (answerAt && *answerAt <= now + wait.count()) {
      now = std::max(now, *answerAt);
      answerAt.reset();
      FOutcome = answer;
      return done();
    }
    now += wait.count();
    return done();
  }

 private:
  std::atomic<Outcome>& FOutcome;
};

struct Recorded {
  std::vector<long long> sends, timeouts;
  int status = -1;
};

Recorded RunPlan(RequestPlan plan, FakeWaiter& waiter, std::atomic<Outcome>& outcome,
            const std::function<void(FakeWaiter&, int)>& onSend = nullptr) {
  Recorded r;
  r.status = RunRequests(
      plan, waiter, outcome,
      [&] {
        r.sends.push_back(waiter.now);
        if (onSend) onSend(waiter, static_cast<int>(r.sends.size()));
      },
      [&] { r.timeouts.push_back(waiter.now); });
  return r;
}

TEST(RunRequests, DefaultScheduleGivesUpAfter39500Ms) {
  std::atomic<Outcome> outcome{Outcome::Waiting};
  FakeWaiter waiter(outcome);
  RequestPlan plan;
  plan.count = 2;
  plan.interval = std::chrono::milliseconds(1000);
  plan.timeout = std::chrono::milliseconds(TransactionTimeoutMs(500, 7, true, false));
  const Recorded r = RunPlan(plan, waiter, outcome);
  EXPECT_EQ(r.sends, (std::vector<long long>{0, 40'500}));
  EXPECT_EQ(r.timeouts, (std::vector<long long>{39'500, 80'000}));
  EXPECT_EQ(r.status, 2);
}

TEST(RunRequests, AnswerEndsTheWaitAndSetsTheStatus) {
  struct Case {
    Outcome second;
    int status;
  };
  // The first request is answered after 700 ms; the second as the case says.
  for (const auto& c : {Case{Outcome::Bound, 0}, Case{Outcome::Failed, 1}, Case{Outcome::Waiting, 2}}) {
    std::atomic<Outcome> outcome{Outcome::Waiting};
    FakeWaiter waiter(outcome);
    RequestPlan plan;
    plan.count = 2;
    plan.interval = std::chrono::milliseconds(100);
    plan.timeout = std::chrono::milliseconds(5000);
    const Recorded r = RunPlan(plan, waiter, outcome, [&](FakeWaiter& w, int n) {
      if (n == 1 || c.second != Outcome::Waiting) {
        w.answerAt = w.now + 700;
        w.answer = n == 1 ? Outcome::Bound : c.second;
      }
    });
    EXPECT_EQ(r.sends, (std::vector<long long>{0, 800}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.timeouts.size(), c.second == Outcome::Waiting ? 1U : 0U);
  }
}

TEST(RunRequests, FailureOutranksTimeout) {
  std::atomic<Outcome> outcome{Outcome::Waiting};
  FakeWaiter waiter(outcome);
  RequestPlan plan;
  plan.count = 2;
  plan.timeout = std::chrono::milliseconds(300);
  const Recorded r = RunPlan(plan, waiter, outcome, [](FakeWaiter& w, int n) {
    if (n == 1) {
      w.answerAt = w.now + 10;
      w.answer = Outcome::Failed;
    }
  });
  EXPECT_EQ(r.timeouts.size(), 1U);
  EXPECT_EQ(r.status, 1);
}

TEST(AddressText, NumericAndBracketedCompressedIPv6) {
  const std::pair<std::pair<const char*, int>, const char*> cases[] = {
      {{"127.0.0.1", 3478}, "127.0.0.1:3478"},
      {{"::1", 0}, "[::1]:0"},
      {{"0:0:0:0:0:0:0:1", 1}, "[::1]:1"},
      {{"2001:db8:0:0:1:0:0:1", 5}, "[2001:db8::1:0:0:1]:5"},
      {{"::", 3478}, "[::]:3478"},
      {{"::ffff:192.0.2.1", 7}, "[::ffff:192.0.2.1]:7"},
      {{"stun.example.org", 3478}, "stun.example.org:3478"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(AddressText(in.first, in.second), expected);
}

TEST(ParseEndpoint, PortsAndBracketsAsTheProgramsTakeThem) {
  struct Case {
    const char* text;
    std::optional<int> defaultPort;
    const char* host;  // nullptr: refused
    int port;
    bool ipv6;
  };
  const Case cases[] = {
      {"127.0.0.1:3478", std::nullopt, "127.0.0.1", 3478, false},
      {"[::1]:0", std::nullopt, "::1", 0, true},
      {"stun.example.org", 3478, "stun.example.org", 3478, false},
      {"[::1]", 5349, "::1", 5349, true},
      {"127.0.0.1", std::nullopt, nullptr, 0, false},   // a port is needed
      {"127.0.0.1:", 3478, nullptr, 0, false},          // a colon and no port is not "the default"
      {"[::1]:", 3478, nullptr, 0, false},
      {"127.0.0.1:65536", 3478, nullptr, 0, false},
      {"127.0.0.1:x", 3478, nullptr, 0, false},
      {"[::1", 3478, nullptr, 0, false},
      {":3478", 3478, nullptr, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto e = ParseEndpoint(c.text, c.defaultPort);
    ASSERT_EQ(e.has_value(), c.host != nullptr);
    if (!e) continue;
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->port, c.port);
    EXPECT_EQ(e->ipv6, c.ipv6);
  }
}

}  // namespace
}  // namespace qel::cli
