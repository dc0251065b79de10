#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "velotrix/runtime/qelBase_Helpers.h"
#include "velotrix/udp/qelUDP_Client.h"
#include "velotrix/udp/qelUDP_Retransmission.h"
#include "udp_test_util.h"

namespace qel {
namespace {

using test::DrainUntil;
using test::Peer;
using namespace std::chrono_literals;

std::unique_ptr<TqelUDPRetransmissionItem> Item(const std::string& id, const std::string& bytes) {
  auto item = std::make_unique<TqelUDPRetransmissionItem>();
  item->SetID(id);
  item->SetBytes(ToBytes(bytes));
  return item;
}

// Resend times relative to AddItem, recorded by OnRetry.
struct Recorder {
  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::string>> sends;
  void Attach(TqelUDPRetransmissions& r) {
    r.SetOnRetry([this](TqelUDPRetransmissions*, const TqelBytes& b) {
      std::lock_guard lock(m);
      sends.emplace_back(TickCountMS(), ToText(b));
    });
  }
  std::size_t Count() {
    std::lock_guard lock(m);
    return sends.size();
  }
};

TEST(RetransmissionOptions, AssignCopiesEveryField) {
  TqelUDPRetransmissionClient_Options a, b;
  a.SetEnabled(true), a.SetMaxRetries(2), a.SetRTO(90);
  b.Assign(a);
  EXPECT_TRUE(b.Enabled());
  EXPECT_EQ(b.MaxRetries(), 2);
  EXPECT_EQ(b.RTO(), 90);
}

// The scheduler on a clock the test moves: its loop is not enabled, the test runs each
// check itself at the time it chooses.
struct ClockedScheduler {
  std::atomic<std::uint64_t> now{1'000'000};
  TqelUDPRetransmissions r;
  Recorder rec;
  ClockedScheduler(int rto, int maxRetries) {
    r.SetClock([this] { return now.load(); });
    rec.Attach(r);
    r.SetRTO(rto);
    r.SetMaxRetries(maxRetries);
  }
  // Moves the clock to start + at and runs a check there.
  void CheckAt(std::uint64_t start, std::uint64_t at) {
    now = start + at;
    r.CheckRetransmissions();
  }
};

// Every resend is due at twice the previous interval, counted from when the previous one
// went out; the item is dropped at its limit without one more send.
TEST(Retransmission, DoublingScheduleUntilTheLimit) {
  ClockedScheduler c(100, 4);
  const std::uint64_t start = c.now;
  c.r.AddItem(Item("t1", "req"));
  // Due at 100, 300, 700 (resends), dropped at 1500.
  const struct {
    std::uint64_t at;
    std::size_t sends;
    int queued;
  } steps[] = {{99, 0, 1},  {100, 1, 1}, {101, 1, 1},  {299, 1, 1}, {300, 2, 1},
               {699, 2, 1}, {700, 3, 1}, {1499, 3, 1}, {1500, 3, 0}, {100000, 3, 0}};
  for (const auto& step : steps) {
    c.CheckAt(start, step.at);
    EXPECT_EQ(c.rec.Count(), step.sends) << "at " << step.at;
    EXPECT_EQ(c.r.Count(), step.queued) << "at " << step.at;
  }
  std::lock_guard lock(c.rec.m);
  for (const auto& send : c.rec.sends) EXPECT_EQ(send.second, "req");
}

// A late check resends once, not once per missed interval, and the next resend is due a
// doubled interval after the late one.
TEST(Retransmission, ALateCheckResendsOnceAndCountsFromThen) {
  ClockedScheduler c(100, 7);
  const std::uint64_t start = c.now;
  c.r.AddItem(Item("t1", "req"));
  c.CheckAt(start, 1000);  // nine intervals late
  EXPECT_EQ(c.rec.Count(), 1u);
  c.CheckAt(start, 1199);
  EXPECT_EQ(c.rec.Count(), 1u);
  c.CheckAt(start, 1200);
  EXPECT_EQ(c.rec.Count(), 2u);
}

TEST(Retransmission, LimitsOfOneAndZeroDropWithoutResending) {
  for (int limit : {1, 0}) {
    TqelUDPRetransmissions r;
    Recorder rec;
    rec.Attach(r);
    r.SetRTO(50);
    r.SetMaxRetries(limit);
    r.SetEnabled(true);
    r.AddItem(Item("x", "b"));
    ASSERT_TRUE(DrainUntil([&] { return r.Count() == 0; }, std::chrono::milliseconds(2000))) << limit;
    EXPECT_EQ(rec.Count(), 0u) << limit;
  }
}

TEST(Retransmission, DeleteBeforeTheFirstResend) {
  ClockedScheduler c(200, 7);
  const std::uint64_t start = c.now;
  c.r.AddItem(Item("a", "1"));
  c.r.AddItem(Item("a", "2"));
  c.r.AddItem(Item("b", "3"));
  EXPECT_FALSE(c.r.DeleteItem("zz"));
  EXPECT_TRUE(c.r.DeleteItem("a"));  // the first added
  EXPECT_EQ(c.r.Count(), 2);
  EXPECT_TRUE(c.r.DeleteItem("a"));
  c.CheckAt(start, 200);
  std::lock_guard lock(c.rec.m);
  ASSERT_EQ(c.rec.sends.size(), 1u);  // only the item still queued
  EXPECT_EQ(c.rec.sends[0].second, "3");
}

TEST(Retransmission, NewestFirstWithinOneCheckAndReaddingOnce) {
  TqelUDPRetransmissions r;  // not enabled: the test runs the check itself
  Recorder rec;
  rec.Attach(r);
  r.SetRTO(0);
  r.SetMaxRetries(5);
  r.AddItem(Item("1", "old"));
  r.AddItem(Item("2", "mid"));
  auto* newest = Item("3", "new").release();
  r.AddItem(newest);
  r.AddItem(newest);  // queued once
  EXPECT_EQ(r.Count(), 3);
  r.CheckRetransmissions();
  std::lock_guard lock(rec.m);
  ASSERT_EQ(rec.sends.size(), 3u);
  EXPECT_EQ(rec.sends[0].second, "new");
  EXPECT_EQ(rec.sends[1].second, "mid");
  EXPECT_EQ(rec.sends[2].second, "old");
}

// A deleted item is kept and filled again by AddBytes: the next resend carries its own
// bytes, id and count, nothing of the item before it; an item of another class is freed.
TEST(Retransmission, RefilledItemsCarryNothingOver) {
  TqelUDPRetransmissions r;
  Recorder rec;
  rec.Attach(r);
  r.SetRTO(0);  // due at once: checked by hand below, the loop is not enabled
  r.SetMaxRetries(5);
  r.AddBytes("first", ToBytes("a longer request"));
  r.CheckRetransmissions();
  r.CheckRetransmissions();
  ASSERT_TRUE(r.DeleteItem("first"));
  r.SetRTO(1000);
  r.SetMaxRetries(3);
  r.AddBytes("second", ToBytes("short"));
  {
    TqelListLock lock(r.Queue());
    ASSERT_EQ(lock.Items().size(), 1u);
    const auto* item = static_cast<const TqelUDPRetransmissionItem*>(lock.Items()[0]);
    EXPECT_EQ(item->ID(), "second");
    EXPECT_EQ(ToText(item->Bytes()), "short");
    EXPECT_EQ(item->Retries(), 0);
    EXPECT_EQ(item->RTO(), 1000);
    EXPECT_EQ(item->MaxRetries(), 3);
    EXPECT_GT(item->NextRetry(), TickCountMS() + 500);
  }
  EXPECT_FALSE(r.DeleteItem("first"));
  ASSERT_TRUE(r.DeleteItem("second"));

  static int freed = 0;
  struct Own : TqelUDPRetransmissionItem {
    ~Own() override { ++freed; }
  };
  auto own = std::make_unique<Own>();
  own->SetID("own");
  r.AddItem(std::move(own));
  ASSERT_TRUE(r.DeleteItem("own"));
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(r.Count(), 0);
  std::lock_guard lock(rec.m);
  ASSERT_EQ(rec.sends.size(), 2u);
  EXPECT_EQ(rec.sends[1].second, "a longer request");
}

TEST(Retransmission, IntervalSaturatesInsteadOfOverflowing) {
  int rto = 500;
  for (int i = 0; i < 40; ++i) rto = TqelUDPRetransmissions::DoubleRTO(rto);
  EXPECT_EQ(rto, std::numeric_limits<int>::max());
  EXPECT_EQ(TqelUDPRetransmissions::DoubleRTO(0), 0);
  EXPECT_EQ(TqelUDPRetransmissions::DoubleRTO(1 << 29), 1 << 30);
}

TEST(Retransmission, ClientResendsThroughItsSocketAndStopsOnDelete) {
  std::atomic<std::uint64_t> now{1'000'000};
  Peer peer;
  TqelUDPCLient_Base c;
  c.SetPort(peer.Port());
  c.RetransmissionOptions().SetEnabled(true);
  c.RetransmissionOptions().SetRTO(100);
  c.RetransmissionOptions().SetMaxRetries(7);
  auto& r = c.GetRetransmissions();
  r.SetClock([&now] { return now.load(); });
  c.WriteData(ByteSpan(ToBytes("request")));
  r.AddItem(Item("tx", "request"));
  ASSERT_TRUE(peer.Receive());  // the first send
  now += 100;
  r.CheckRetransmissions();
  auto again = peer.Receive();  // a resend
  ASSERT_TRUE(again);
  EXPECT_EQ(ToText(*again), "request");
  EXPECT_TRUE(r.DeleteItem("tx"));
  now += 100'000;
  r.CheckRetransmissions();
  // Datagrams from one socket arrive in order on loopback: a resend would come first.
  c.WriteData(ByteSpan(ToBytes("marker")));
  auto next = peer.Receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(ToText(*next), "marker");
  // Options changed now reach no existing scheduler.
  c.RetransmissionOptions().SetRTO(5);
  EXPECT_EQ(r.RTO(), 100);
}

// The retry handler is user code: it runs with no lock of the scheduler held, so another
// thread may add, delete and count items meanwhile (and the handler may itself).
TEST(Retransmission, RetryHandlerRunsWithNoLockHeld) {
  TqelUDPRetransmissions r;
  r.SetRTO(10);
  r.SetMaxRetries(3);
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false}, otherThreadDone{false};
  std::future<int> other;  // outlives the handler: a handler that held a lock must still end
  r.SetOnRetry([&](TqelUDPRetransmissions* self, const TqelBytes&) {
    if (++calls != 1) return;
    other = std::async(std::launch::async, [&] {
      r.AddItem(Item("b", "y"));
      return r.Count();
    });
    otherThreadDone = other.wait_for(3s) == std::future_status::ready;
    self->AddItem(Item("c", "z"));
    EXPECT_EQ(self->Count(), 3);
    finished = true;
  });
  r.SetEnabled(true);
  r.AddItem(Item("a", "x"));
  ASSERT_TRUE(DrainUntil([&] { return finished.load(); }, 10s));
  EXPECT_TRUE(otherThreadDone) << "the handler held a lock another thread waited for";
  other.wait();
}

}  // namespace
}  // namespace qel
