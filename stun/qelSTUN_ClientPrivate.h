// What the STUN client's own files share and its users never see: the exchange a request
// belongs to, and small helpers of the request path. Not installed.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "velotrix/platform/event_loop.h"
#include "velotrix/platform/socket.h"
#include "velotrix/stun/qelSTUN_Client.h"

namespace qel {

// Mutated only by the thread that processes the response of its one outstanding request
// (after taking that request out of the queue), before it sends the next: the queue's lock
// orders each step after the last. The atomics are also read by the deadline's thread.
class TqelSTUNExchange {
 public:
  TqelTransactionId Id{};  // its first request's, the one SendRequest returned
  std::atomic<bool> Done{false};  // its outcome was given
  std::atomic<std::uint64_t> Step{0};  // requests filed so far; a deadline is for one step
  std::atomic<bool> IntegrityDiscarded{false};  // an answer to this step failed its integrity
  // Its request left the queue unanswered (the full queue's oldest, or a caller's delete,
  // take or clear): its deadline ends it although no request is found then.
  std::atomic<bool> Evicted{false};
  // Its place on the client's deadline list, under the client's deadlines lock. While
  // listed the list holds it (Hold): a request dropped from a full queue still ends in time.
  TqelSTUNExchange* DeadlinePrev = nullptr;
  TqelSTUNExchange* DeadlineNext = nullptr;
  std::shared_ptr<TqelSTUNExchange> Hold;
  EventLoop::Clock::time_point Deadline{};
  std::uint64_t DeadlineStep = 0;  // the step the deadline is for
  TqelTransactionId DeadlineRequest{};  // and that step's request
  TqelSTUNRequestOptions Options;
  TIdIPVersion IPVersion = Id_IPv4;
  std::string Host;  // the server asked now, as given (a name, or a redirect's address)
  std::uint16_t Port = 0;
  SocketAddress Server;  // Host:Port resolved once
  SocketAddress First;  // the server asked first
  std::vector<SocketAddress> Tried;  // the servers of the redirects followed (none for most exchanges)
  int Redirects = 0;
};

// The transaction id of a message (the caller checked its 20 bytes of header).
inline TqelTransactionId TransactionIdOf(ByteSpan bytes) noexcept {
  TqelTransactionId id{};
  std::copy_n(bytes.begin() + 8, id.size(), id.begin());
  return id;
}

// Whether this thread is delivering a TCP answer of aClient right now (in DoTCPBinary):
// what that answer asks next must not connect on this thread.
bool DeliveringTcpAnswer(const TqelSTUNClient_Base* aClient) noexcept;

}  // namespace qel
