// Event delivery in the three modes, through a small component with a data kind and a
// disconnect kind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "velotrix/platform/app/main_thread.h"
#include "velotrix/runtime/qelBase_Events.h"
#include "velotrix/runtime/qelSocket_Classes.h"
#include "../test_wait.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

struct TestConnection : TqelSocketConnection {
  explicit TestConnection(std::atomic<int>* deaths = nullptr) : deaths(deaths) {}
  ~TestConnection() override {
    if (deaths) ++*deaths;
  }
  std::atomic<int>* deaths;

 protected:
  bool GetActive() const override { return true; }
  std::string GetIP() const override { return "127.0.0.1"; }
  std::string GetLocalIP() const override { return "127.0.0.1"; }
  int GetLocalPort() const override { return 1; }
  int GetPort() const override { return 2; }
  TwsIPVersion GetIPVersion() const override { return ipV4; }
};

struct Record {
  std::shared_ptr<TestConnection> Connection;
  int Value = 0;
};

class TestComponent : public TqelSocketComponent_Base {
 public:
  TestComponent()
      : Data(*this, [this] { return NotifyEvents(); }, [this](Record& r) { if (onData) onData(r); }),
        Disconnect(
            *this, [this] { return NotifyEvents(); }, [this](Record& r) { if (onDisconnect) onDisconnect(r); },
            [this](Record& r) { DoFreeConnection(r.Connection); }) {}
  ~TestComponent() override {
    BeginDestroy();
    Data.Drop();
    Disconnect.Drop();
  }
  // What a destructor does first, without the rest of the destruction.
  void StartDestroying() { BeginDestroy(); }
  std::function<void(Record&)> onData, onDisconnect;
  TqelEventKind<Record> Data;
  TqelEventKind<Record> Disconnect;
};

using test::DrainUntil;

std::shared_ptr<TestConnection> Conn(std::atomic<int>* deaths = nullptr) {
  return std::make_shared<TestConnection>(deaths);
}

TEST(Delivery, DefaultModeOfAProgramIsAsynchronous) {
  TestComponent c;
  EXPECT_EQ(c.NotifyEvents(), neAsynchronous);
  EXPECT_EQ(c.Version(), "4.5.0");
}

// Which thread runs the handler, in what order, and whether the worker waited.
TEST(Delivery, EachModeRunsHandlersWhereItSays) {
  for (auto mode : {neNoSync, neAsynchronous, neSynchronous}) {
    TestComponent c;
    c.SetNotifyEvents(mode);
    std::vector<int> got;
    std::atomic<int> count{0};
    std::thread::id handlerThread;
    c.onData = [&](Record& r) {
      handlerThread = std::this_thread::get_id();
      got.push_back(r.Value);
      ++count;
    };
    std::atomic<bool> workerDone{false};
    std::thread::id workerId;
    bool allDeliveredWhenWorkerReturned = false;
    std::thread worker([&] {
      workerId = std::this_thread::get_id();
      auto conn = Conn();
      for (int i = 0; i < 20; ++i) c.Data.Notify({conn, i});
      allDeliveredWhenWorkerReturned = count.load() == 20;
      workerDone = true;
    });
    if (mode == neAsynchronous) {
      worker.join();  // the worker never waits for the main thread
      EXPECT_TRUE(workerDone);
    }
    EXPECT_TRUE(DrainUntil([&] { return count.load() == 20 && workerDone.load(); })) << mode;
    if (worker.joinable()) worker.join();
    EXPECT_EQ(handlerThread, mode == neNoSync ? workerId : std::this_thread::get_id()) << mode;
    if (mode != neAsynchronous) {
      EXPECT_TRUE(allDeliveredWhenWorkerReturned) << mode;
    }
    for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], i) << mode;
  }
}

TEST(Delivery, NilConnectionOrDestroyingComponentCreatesNothing) {
  TestComponent c;
  c.Data.Notify({nullptr, 1});
  EXPECT_FALSE(c.Data.HasList());
  std::thread([&] { c.Data.Notify({Conn(), 1}); }).join();
  EXPECT_TRUE(c.Data.HasList());

  auto dying = std::make_unique<TestComponent>();
  int delivered = 0;
  dying->onData = [&](Record&) { ++delivered; };
  dying->SetNotifyEvents(neNoSync);
  dying->StartDestroying();
  dying->Data.Notify({Conn(), 1});
  EXPECT_EQ(delivered, 0);
  EXPECT_FALSE(dying->Data.HasList());
}

TEST(Delivery, HandlerExceptionPerMode) {
  // neNoSync: the notifier gets it.
  {
    TestComponent c;
    c.SetNotifyEvents(neNoSync);
    c.onData = [](Record&) { throw EListError("handler"); };
    EXPECT_THROW(c.Data.Notify({Conn(), 1}), EListError);
  }
  // neSynchronous: the waiting worker gets it back.
  {
    TestComponent c;
    c.SetNotifyEvents(neSynchronous);
    c.onData = [](Record&) { throw EListError("handler"); };
    std::atomic<bool> caught{false};
    std::thread worker([&] {
      try {
        c.Data.Notify({Conn(), 1});
      } catch (const EListError&) {
        caught = true;
      }
    });
    EXPECT_TRUE(DrainUntil([&] { return caught.load(); }));
    worker.join();
  }
  // neAsynchronous: each exception is reported on the main thread and its record dropped;
  // the records after it, in the same run and in later ones, are still delivered (a record
  // kept at the head of the list would fail again and again and deafen the kind).
  {
    TestComponent c;
    std::vector<int> got;
    c.onData = [&](Record& r) {
      if (r.Value < 0) throw EListError("poison");
      got.push_back(r.Value);
    };
    int reported = 0;
    app::SetExceptionHandler([&](std::exception_ptr) { ++reported; });
    std::thread([&] {
      auto conn = Conn();
      for (int v : {-1, 1, -2, 2}) c.Data.Notify({conn, v});
    }).join();
    DrainUntil([&] { return got.size() == 2 && reported == 2; });
    EXPECT_EQ(c.Data.Pending(), 0u);
    std::thread([&] { c.Data.Notify({Conn(), 3}); }).join();
    DrainUntil([&] { return got.size() == 3; });
    app::SetExceptionHandler(nullptr);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(reported, 2);
  }
}

// No lock of the engine is held while a handler runs: a worker can queue more records of
// the same kind while the handler waits for it (the handler joins a thread that notifies,
// as a disconnect joins a reader that is delivering).
TEST(Delivery, HandlerRunsWithNoEngineLockHeld) {
  for (auto mode : {neAsynchronous, neSynchronous}) {
    TestComponent c;
    c.SetNotifyEvents(mode);
    std::vector<int> got;
    bool notifiedMeanwhile = false;
    std::thread worker;
    c.onData = [&](Record& r) {
      got.push_back(r.Value);
      if (r.Value != 0) return;
      // With the list's lock held here the worker would wait in Notify until this handler
      // returned; the wait is bounded so that the fault fails the test instead of hanging it.
      auto queued = std::make_shared<std::promise<void>>();
      auto done = queued->get_future();
      worker = std::thread([&c, queued] {
        c.SetNotifyEvents(neAsynchronous);  // a synchronous notify would wait for this very handler
        c.Data.Notify({Conn(), 1});
        queued->set_value();
      });
      notifiedMeanwhile = done.wait_for(5s) == std::future_status::ready;
    };
    std::thread first([&] { c.Data.Notify({Conn(), 0}); });
    EXPECT_TRUE(DrainUntil([&] { return got.size() == 2; })) << mode;
    first.join();
    if (worker.joinable()) worker.join();
    EXPECT_TRUE(notifiedMeanwhile) << mode;
    EXPECT_EQ(got, (std::vector<int>{0, 1}));
  }
}

TEST(Delivery, ReentrantDispatchDeliversNothingNew) {
  TestComponent c;
  std::vector<int> got;
  std::vector<int> seenInside;
  c.onData = [&](Record& r) {
    got.push_back(r.Value);
    if (r.Value == 0) {
      // Notified from the main thread inside the handler: the dispatcher is entered again
      // at once and delivers nothing; pumping the queue delivers nothing either.
      c.Data.Notify({Conn(), 99});
      app::Drain();
      seenInside = got;
    }
  };
  std::thread([&] {
    auto conn = Conn();
    for (int i = 0; i < 3; ++i) c.Data.Notify({conn, i});
  }).join();
  DrainUntil([&] { return got.size() == 4; });
  EXPECT_EQ(seenInside, (std::vector<int>{0}));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 99}));
}

TEST(Delivery, DisconnectFreesItsConnectionOnceAfterTheHandlerEvenWhenItRaised) {
  for (auto mode : {neNoSync, neAsynchronous, neSynchronous}) {
    for (bool raise : {false, true}) {
      TestComponent c;
      c.SetNotifyEvents(mode);
      std::atomic<int> deaths{0};
      std::atomic<bool> usable{false};
      std::weak_ptr<TestConnection> watch;
      c.onDisconnect = [&](Record& r) {
        usable = r.Connection && !r.Connection->Freed() && r.Connection->IP() == "127.0.0.1";
        if (raise) throw EListError("disconnect handler");
      };
      app::SetExceptionHandler([](std::exception_ptr) {});
      std::thread worker([&] {
        auto conn = Conn(&deaths);
        watch = conn;
        try {
          c.Disconnect.Notify({std::move(conn), 0});
        } catch (const EListError&) {
        }
      });
      EXPECT_TRUE(DrainUntil([&] { return deaths.load() == 1; })) << mode << raise;
      worker.join();
      app::SetExceptionHandler(nullptr);
      EXPECT_TRUE(usable) << mode << raise;
      EXPECT_EQ(deaths, 1);
      EXPECT_EQ(c.Disconnect.Pending(), 0u);
    }
  }
}

TEST(Delivery, ComponentDestroyedWithRecordsQueued) {
  std::atomic<int> deaths{0};
  int handled = 0;
  auto c = std::make_unique<TestComponent>();
  c->onData = [&](Record&) { ++handled; };
  c->onDisconnect = [&](Record&) { ++handled; };
  std::thread([&] {
    for (int i = 0; i < 5; ++i) c->Data.Notify({Conn(&deaths), i});
    c->Disconnect.Notify({Conn(&deaths), 9});
  }).join();
  EXPECT_GT(app::Pending(), 0u);
  c.reset();
  app::Drain();
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(deaths, 6);  // every queued connection released, none leaked
}

TEST(Delivery, HandlerThatDestroysItsComponentStopsTheRun) {
  auto c = std::make_unique<TestComponent>();
  int handled = 0;
  c->onData = [&](Record&) {
    ++handled;
    c.reset();
  };
  std::thread([&] {
    for (int i = 0; i < 3; ++i) c->Data.Notify({Conn(), i});
  }).join();
  DrainUntil([&] { return c == nullptr; });
  app::Drain();
  EXPECT_EQ(handled, 1);
}

// Producers flood every mode while the main thread drains; the component is destroyed in
// the middle of the flow. Bounded in time; run under TSan and ASan by the test script.
// The one mode switch every component delivers through, apart from event kinds: what a
// queued task may skip, and what a waiting worker gets back.
TEST(RunInMode, QueuedTasksCoalesceAndSkipAGoneOwner) {
  int owner = 0;
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto pending = std::make_shared<std::atomic<bool>>(false);
  int ran = 0;
  std::thread([&] {
    for (int i = 0; i < 3; ++i) RunInMode(neAsynchronous, [&] { ++ran; }, &owner, alive, pending);
  }).join();
  EXPECT_TRUE(DrainUntil([&] { return ran > 0 && app::Pending() == 0; }));
  EXPECT_EQ(ran, 1);  // one post while the first had not run
  EXPECT_FALSE(pending->load());
  std::thread([&] { RunInMode(neAsynchronous, [&] { ++ran; }, &owner, alive, pending); }).join();
  EXPECT_TRUE(DrainUntil([&] { return ran == 2; }));  // the flag was let go: posts again

  // Posted, then the owner went: neither mode runs it.
  for (auto mode : {neAsynchronous, neSynchronous}) {
    alive->store(true);
    std::atomic<bool> returned{false};
    std::thread worker([&] {
      RunInMode(mode, [&] { ++ran; }, &owner, alive);
      returned = true;
    });
    // Posted, not drained yet (this thread only polls here).
    for (int i = 0; i < 2500 && app::Pending() == 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(app::Pending(), 1u) << mode;
    alive->store(false);
    app::Kick();  // a waiting worker looks at the flag again
    EXPECT_TRUE(DrainUntil([&] { return returned.load() && app::Pending() == 0; })) << mode;
    worker.join();
  }
  EXPECT_EQ(ran, 2);
}

TEST(RunInMode, SynchronousTaskOwnsWhatItCapturedWhenTheWaitEndsEarly) {
  // The handler ends its component (the worker's wait ends at once) and reads its data after
  // the worker has gone on: data the worker's frame held would be gone by then.
  int owner = 0;
  auto alive = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> workerReturned{false};
  std::string seen;
  std::thread worker([&] {
    const std::string text(100, 'x');  // on the heap
    RunInMode(
        neSynchronous,
        [&, text] {
          alive->store(false);
          app::Kick();
          DrainUntil([&] { return workerReturned.load(); });
          seen = text;
        },
        &owner, alive);
    workerReturned = true;
  });
  EXPECT_TRUE(DrainUntil([&] { return workerReturned.load() && !seen.empty(); }));
  worker.join();
  EXPECT_EQ(seen, std::string(100, 'x'));
}

TEST(DeliveryStress, FloodThenDestroyMidFlow) {
  for (int round = 0; round < 3; ++round) {
    auto c = std::make_unique<TestComponent>();
    std::atomic<int> delivered{0};
    std::atomic<int> deaths{0};
    std::atomic<int> created{0};
    c->onData = [&](Record&) { ++delivered; };
    c->onDisconnect = [&](Record&) { ++delivered; };
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    TestComponent* raw = c.get();
    std::atomic<int> active{0};
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&, p] {
        ++active;
        for (int i = 0; i < 20000 && !stop; ++i) {
          raw->SetNotifyEvents(static_cast<TwsNotifyEvent>((i + p) % 3));
          ++created;
          if (i % 7 == 0) {
            raw->Disconnect.Notify({Conn(&deaths), i});
          } else {
            raw->Data.Notify({Conn(&deaths), i});
          }
        }
        --active;
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (delivered.load() < 2000 && std::chrono::steady_clock::now() < deadline) app::Drain();
    // Stop the producers before the component goes, as an owner stops its threads first;
    // synchronous producers are released by the main thread draining while it waits.
    stop = true;
    DrainUntil([&] { return active.load() == 0; });
    for (auto& t : producers) t.join();
    c.reset();
    app::Drain();
    EXPECT_GT(delivered.load(), 0);
    EXPECT_EQ(deaths.load(), created.load());  // every connection freed exactly once
  }
}

}  // namespace
}  // namespace qel
