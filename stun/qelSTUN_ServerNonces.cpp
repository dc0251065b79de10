// The long-term credentials' nonce store: nonces issued, their lifetimes, the bound.
#include "velotrix/stun/qelSTUN_Server.h"

#include "velotrix/runtime/qelBase_Helpers.h"

namespace qel {

void TqelSTUNNoncesQueue::SweepLocked(std::uint64_t now) {
  while (!FOrder.empty()) {
    auto it = FNonces.find(FOrder.front());
    if (it != FNonces.end() && it->second->Expires() > now && FNonces.size() < kMaxNonces) break;
    if (it != FNonces.end()) FNonces.erase(it);  // expired, or the oldest over the bound
    FOrder.pop_front();
  }
}

std::string TqelSTUNNoncesQueue::AddNonce(const std::string& aRealm) {
  auto item = std::make_unique<TqelSTUNNonceItem>();
  std::string nonce = NewGuidText();
  item->SetID(nonce);
  item->SetRealm(aRealm);
  const std::int64_t life = static_cast<std::int64_t>(FStaleNonce.load()) * 1000;
  TqelLock lock(FLock);
  const std::uint64_t now = NowLocked();
  item->SetExpires(life > 0 ? now + static_cast<std::uint64_t>(life) : now);
  SweepLocked(now);
  FOrder.push_back(nonce);
  FNonces.emplace(nonce, std::move(item));
  return nonce;
}

void TqelSTUNNoncesQueue::SetClock(TqelClock clock) {
  TqelLock lock(FLock);
  FClock = std::move(clock);
}

TqelStunNonceState TqelSTUNNoncesQueue::GetNonceState(const std::string& aNonce) {
  TqelLock lock(FLock);
  auto it = FNonces.find(aNonce);
  if (it == FNonces.end()) return stnsNonceUnknown;
  if (it->second->Expires() > NowLocked()) return stnsNonceValid;
  FNonces.erase(it);
  return stnsNonceStaled;
}

std::size_t TqelSTUNNoncesQueue::NonceCount() const {
  TqelLock lock(FLock);
  return FNonces.size();
}

}  // namespace qel
