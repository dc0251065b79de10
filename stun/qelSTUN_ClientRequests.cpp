#include "velotrix/stun/qelSTUN_Client.h"

#include <pthread.h>

#include <algorithm>
#include <typeinfo>

#include "velotrix/platform/random.h"
#include "velotrix/platform/spares.h"
#include "velotrix/stun/qelSTUN_ClientPrivate.h"

// The STUN client's requests in flight, keyed by transaction id, and the ids themselves.

namespace qel {

std::string TqelSTUNRequestsQueue::RequestID(const TqelTransactionId& aTransactionId) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id(2 * aTransactionId.size(), '0');
  for (std::size_t i = 0; i < aTransactionId.size(); ++i) {
    id[2 * i] = kDigits[aTransactionId[i] >> 4];
    id[2 * i + 1] = kDigits[aTransactionId[i] & 15];
  }
  return id;
}

std::string TqelSTUNClient_Base::RetransmissionID(const TqelTransactionId& aTransactionId) {
  return std::string(reinterpret_cast<const char*>(aTransactionId.data()), aTransactionId.size());
}

namespace {

// A request that leaves the queue unanswered (dropped when full, deleted, taken, cleared) leaves its exchange
// waiting for an answer that can no longer be matched: marked so, its deadline still ends it.
void Unanswered(const TqelSTUNRequestItem& aItem) noexcept {
  if (const auto& x = aItem.Exchange()) x->Evicted = true;
}

}  // namespace

TqelSTUNRequestsQueue::TqelSTUNRequestsQueue() {
  SetOwnObjects(true);
  FTable.reserve(kMaxRequests);
  FSpareNodes.reserve(kMaxRequests);
  FSpareItems.reserve(kMaxRequests);
}

TqelSTUNRequestsQueue::~TqelSTUNRequestsQueue() = default;

// Ids are random, but a handler of the send event may set its own: every byte counts.
std::size_t TqelSTUNRequestsQueue::IdHash::operator()(const TqelTransactionId& id) const noexcept {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

void TqelSTUNRequestsQueue::AddRequest(const TqelSTUN_Message& aMessage) {
  auto item = std::make_unique<TqelSTUNRequestItem>();
  item->SetTransactionId(aMessage.Header().TransactionId());
  item->SetMessageIntegrityKey(aMessage.MessageIntegrityKey());
  AddRequest(std::move(item));
}

void TqelSTUNRequestsQueue::AddRequest(std::unique_ptr<TqelSTUNRequestItem> aItem) {
  std::unique_ptr<TqelSTUNRequestItem> evicted;  // freed outside the lock
  std::lock_guard lock(FTableMutex);
  Insert(std::move(aItem), evicted);
}

void TqelSTUNRequestsQueue::FileRequest(const TqelTransactionId& aTransactionId, ByteSpan aMessageIntegrityKey,
                                        const SocketAddress& aDestination,
                                        std::shared_ptr<TqelSTUNExchange> aExchange) {
  std::unique_ptr<TqelSTUNRequestItem> evicted;  // both freed outside the lock
  std::shared_ptr<TqelSTUNExchange> released;
  std::lock_guard lock(FTableMutex);
  auto item = TakeKeptOrNew(FSpareItems);
  item->SetTransactionId(aTransactionId);
  item->SetMessageIntegrityKey(aMessageIntegrityKey);
  item->SetDestination(aDestination);
  item->SetExchange(std::move(aExchange));
  Insert(std::move(item), evicted);
  Keep(evicted, released);
}

void TqelSTUNRequestsQueue::Insert(std::unique_ptr<TqelSTUNRequestItem> aItem,
                                   std::unique_ptr<TqelSTUNRequestItem>& evicted) {
  if (FTable.size() >= static_cast<std::size_t>(kMaxRequests)) {
    // Full: the oldest goes; its deadline still ends its exchange. A scan, but only at the
    // bound, where a thousand requests go unanswered.
    auto oldest = FTable.begin();
    for (auto it = FTable.begin(); it != FTable.end(); ++it)
      if (it->second.order < oldest->second.order) oldest = it;
    Unanswered(*oldest->second.item);
    evicted = Extract(oldest);
  }
  const TqelTransactionId id = aItem->TransactionId();
  if (FSpareNodes.empty()) {
    FTable.emplace(id, Entry{std::move(aItem), ++FFiled});
    return;
  }
  auto node = std::move(FSpareNodes.back());
  FSpareNodes.pop_back();
  node.key() = id;
  node.mapped() = Entry{std::move(aItem), ++FFiled};
  FTable.insert(std::move(node));
}

std::unique_ptr<TqelSTUNRequestItem> TqelSTUNRequestsQueue::Extract(Table::iterator it) {
  auto node = FTable.extract(it);
  auto item = std::move(node.mapped().item);
  if (FSpareNodes.size() < static_cast<std::size_t>(kMaxRequests)) FSpareNodes.push_back(std::move(node));
  return item;
}

void TqelSTUNRequestsQueue::Keep(std::unique_ptr<TqelSTUNRequestItem>& aItem,
                                 std::shared_ptr<TqelSTUNExchange>& released) {
  // Only a plain item is refilled: a subclass filed through AddRequest goes when it goes.
  if (!aItem || FSpareItems.size() >= static_cast<std::size_t>(kMaxRequests)) return;
  const TqelSTUNRequestItem& filed = *aItem;
  if (typeid(filed) != typeid(TqelSTUNRequestItem)) return;
  released = aItem->Exchange();
  aItem->SetExchange(nullptr);
  if (!aItem->ID().empty()) aItem->SetID({});
  FSpareItems.push_back(std::move(aItem));
}

bool TqelSTUNRequestsQueue::Remove(const TqelTransactionId& aTransactionId, bool answered, bool* aHadKey) {
  std::unique_ptr<TqelSTUNRequestItem> item;  // both let go outside the lock
  std::shared_ptr<TqelSTUNExchange> released;
  std::lock_guard lock(FTableMutex);
  const auto it = Find(aTransactionId);
  if (it == FTable.end()) return false;
  item = Extract(it);
  if (aHadKey != nullptr) *aHadKey = !item->MessageIntegrityKey().empty();
  if (!answered) Unanswered(*item);
  Keep(item, released);
  return true;
}

bool TqelSTUNRequestsQueue::RetireRequest(const TqelTransactionId& aTransactionId, bool* aHadKey) {
  return Remove(aTransactionId, true, aHadKey);
}

bool TqelSTUNRequestsQueue::DeleteRequest(const TqelSTUN_Message& aMessage) {
  return DeleteRequest(aMessage.Header().TransactionId());
}

bool TqelSTUNRequestsQueue::DeleteRequest(const TqelTransactionId& aTransactionId) {
  return Remove(aTransactionId, false, nullptr);
}

std::unique_ptr<TqelSTUNRequestItem> TqelSTUNRequestsQueue::TakeRequest(const TqelTransactionId& aTransactionId) {
  std::lock_guard lock(FTableMutex);
  const auto it = Find(aTransactionId);
  if (it == FTable.end()) return nullptr;
  auto item = Extract(it);
  Unanswered(*item);
  return item;
}

TqelBytes TqelSTUNRequestsQueue::GetMessageIntegrityKey(const TqelTransactionId& aTransactionId) {
  TqelBytes key;
  WithRequest(aTransactionId, [&](const TqelSTUNRequestItem& item) { key = item.MessageIntegrityKey(); });
  return key;
}

// The same id filed twice (a send handler's own id) is answered in filing order.
TqelSTUNRequestsQueue::Table::iterator TqelSTUNRequestsQueue::Find(const TqelTransactionId& aTransactionId) {
  auto [first, last] = FTable.equal_range(aTransactionId);
  if (first == last) return FTable.end();
  auto found = first;
  for (++first; first != last; ++first)
    if (first->second.order < found->second.order) found = first;
  return found;
}

int TqelSTUNRequestsQueue::Count() const {
  std::lock_guard lock(FTableMutex);
  return static_cast<int>(FTable.size());
}

void TqelSTUNRequestsQueue::Clear() {
  decltype(FTable) dropped;  // freed outside the lock
  {
    std::lock_guard lock(FTableMutex);
    dropped.swap(FTable);
    FTable.reserve(kMaxRequests);
  }
  for (const auto& [id, entry] : dropped) Unanswered(*entry.item);
  TqelQueueBase::Clear();
}

TqelSTUNRequestsQueue& TqelSTUNClient_Base::GetRequests() const {
  if (auto* q = FRequestsMade.load(std::memory_order_acquire)) return *q;
  std::lock_guard lock(FRequestsMutex);
  if (!FRequests) {
    FRequests = std::make_unique<TqelSTUNRequestsQueue>();
    FRequestsMade.store(FRequests.get(), std::memory_order_release);
  }
  return *FRequests;
}

namespace {

// Ids drawn from the kernel's generator a batch at a time: one system call for many
// requests. Each thread has its own batch; a forked child starts a batch of its own, so
// parent and child never send the same ids.
struct IdBatch {
  static constexpr std::size_t kIds = 32;
  std::array<std::uint8_t, kIds * kStunTransactionIdSize> bytes{};
  std::size_t next = kIds;  // ids used so far (all: draw a new batch)
};
thread_local IdBatch tIdBatch;

void ForgetIdBatch() noexcept { tIdBatch.next = IdBatch::kIds; }

}  // namespace

// 96 bits from the kernel's cryptographic generator: an off-path sender cannot guess the
// id of a request in flight.
TqelTransactionId TqelSTUNClient_Base::NewTransactionId() {
  static const bool forkAware = (pthread_atfork(nullptr, nullptr, ForgetIdBatch), true);
  (void)forkAware;
  auto& b = tIdBatch;
  if (b.next == IdBatch::kIds) {
    OsRandomBytes(b.bytes.data(), b.bytes.size());
    b.next = 0;
  }
  TqelTransactionId id;
  auto* used = b.bytes.data() + b.next++ * id.size();
  std::copy_n(used, id.size(), id.begin());
  std::fill_n(used, id.size(), 0);  // handed out once
  return id;
}

}  // namespace qel
