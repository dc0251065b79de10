#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "velotrix/runtime/qelBase_Queues.h"

namespace qel {
namespace {

TEST(CriticalSection, IsReentrantAndExcludesOtherThreads) {
  TqelCriticalSection cs;
  cs.Acquire();
  cs.Acquire();
  EXPECT_TRUE(cs.TryAcquire());
  bool otherGot = true;
  std::thread([&] { otherGot = cs.TryAcquire(); }).join();
  EXPECT_FALSE(otherGot);
  cs.Release();
  cs.Release();
  cs.Release();
  std::thread([&] {
    otherGot = cs.TryAcquire();
    if (otherGot) cs.Release();
  }).join();
  EXPECT_TRUE(otherGot);
}

TEST(ThreadList, DuplicatesModes) {
  int a = 0, b = 0;
  struct Case {
    TDuplicates mode;
    std::size_t entries;
    bool throws;
  } cases[] = {{dupIgnore, 2, false}, {dupAccept, 3, false}, {dupError, 2, true}};
  for (const auto& c : cases) {
    TqelThreadList list;
    EXPECT_EQ(list.Duplicates(), dupIgnore);
    list.SetDuplicates(c.mode);
    list.Add(&a);
    list.Add(&b);
    if (c.throws) {
      try {
        list.Add(&a);
        FAIL();
      } catch (const EListError& e) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "List does not allow duplicates ($0%zX)",
                      reinterpret_cast<std::size_t>(&a));
        EXPECT_EQ(e.Message(), expected);
      }
    } else {
      list.AddKey(&a, "ignored key");
    }
    EXPECT_EQ(list.LockList().size(), c.entries) << c.mode;
    list.UnlockList();
  }
}

TEST(ThreadList, KeysTypeAndRemoval) {
  int a = 0, b = 0;
  TqelThreadList list;
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.GetValue("x"), nullptr);
  list.SetListType(tdlThreadDictionary);
  EXPECT_EQ(list.ListType(), tdlOnlyThread);
  list.SetDuplicates(dupAccept);
  for (void* p : {static_cast<void*>(&a), static_cast<void*>(&b), static_cast<void*>(&a)}) list.Add(p);
  list.RemoveItem(&a, FromEnd);
  {
    TqelListLock lock(list);
    EXPECT_EQ(lock.Items(), (TList{&a, &b}));
  }
  list.Remove(&a);
  list.Remove(&a);  // absent: no error
  EXPECT_THROW(list.Delete(1), EListError);
  EXPECT_THROW(list.Delete(-1), EListError);
  list.Delete(0);
  EXPECT_TRUE(list.IsEmpty());
}

// An item that counts its destruction.
struct Item : TqelQueueItemBase {
  explicit Item(std::string id, int* deaths = nullptr) : deaths(deaths) { SetID(std::move(id)); }
  ~Item() override {
    if (deaths) ++*deaths;
  }
  int* deaths;
};

TEST(Queue, MatchesTheFirstExactId) {
  int deaths = 0;
  TqelQueue q;
  q.SetOwnObjects(true);
  q.AddItem(std::make_unique<Item>("a", &deaths));
  q.AddItem(std::make_unique<Item>("b", &deaths));
  q.AddItem(std::make_unique<Item>("a", &deaths));
  EXPECT_EQ(q.Count(), 3);
  EXPECT_EQ(q.GetItem("a"), q.GetItem(0));
  EXPECT_EQ(q.GetItem("A"), nullptr);  // case-sensitive
  EXPECT_FALSE(q.DeleteItem(std::string("zz")));
  EXPECT_TRUE(q.DeleteItem(std::string("a")));
  EXPECT_EQ(deaths, 1);
  EXPECT_EQ(q.GetItem(0)->ID(), "b");
  EXPECT_EQ(q.GetItem(1)->ID(), "a");
  for (int bad : {2, -1}) {
    EXPECT_FALSE(q.DeleteItem(bad));
    EXPECT_EQ(q.GetItem(bad), nullptr);
  }
  EXPECT_TRUE(q.DeleteItem(1));
  EXPECT_EQ(deaths, 2);
}

TEST(Queue, ClearFreesOnlyOwnedItems) {
  int deaths = 0;
  {
    Item kept("k", &deaths);
    TqelQueue borrowed;
    borrowed.AddItem(&kept);
    borrowed.Clear();
    EXPECT_EQ(borrowed.Count(), 0);
    EXPECT_EQ(deaths, 0);
    borrowed.AddItem(&kept);  // and the destructor leaves it alone too
  }
  EXPECT_EQ(deaths, 1);  // only kept's own end
  deaths = 0;
  {
    TqelQueue owned;
    owned.SetOwnObjects(true);
    owned.AddItem(std::make_unique<Item>("x", &deaths));
    owned.AddItem(std::make_unique<Item>("y", &deaths));
    owned.Clear();
    EXPECT_EQ(deaths, 2);
    owned.AddItem(std::make_unique<Item>("z", &deaths));
  }
  EXPECT_EQ(deaths, 3);  // freed with the queue
  TqelQueue notOwning;
  EXPECT_THROW(notOwning.AddItem(std::make_unique<Item>("x")), EListError);
}

TEST(Queue, OperationsInsideLockListDoNotBlock) {
  TqelQueue q;
  q.SetOwnObjects(true);
  q.AddItem(std::make_unique<Item>("a"));
  q.AddItem(std::make_unique<Item>("b"));
  std::atomic<bool> otherDone{false};
  std::thread other;
  {
    TqelListLock lock(q);
    other = std::thread([&] {
      q.Count();  // waits for the lock
      otherDone = true;
    });
    EXPECT_EQ(q.Count(), 2);
    EXPECT_NE(q.GetItem("b"), nullptr);
    EXPECT_TRUE(q.DeleteItem(std::string("a")));
    EXPECT_EQ(lock.Items().size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(otherDone);
  }
  other.join();
  EXPECT_TRUE(otherDone);
}

}  // namespace
}  // namespace qel
