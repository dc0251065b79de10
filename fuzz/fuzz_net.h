// What the harnesses that talk to a component over loopback sockets share: bounded waits,
// loopback endpoints, the framing of a byte stream into STUN messages and the check that
// every answer a server gave is a well-formed response to something that was asked.
#pragma once

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "velotrix/stun/qelP2P.h"

namespace qel::fuzz {

// A fault the harness found in what the component did (not a fault of the harness): reported
// and ended like a sanitizer report, so libFuzzer keeps the input.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "==FUZZ CHECK== %s\n", what.c_str());
  std::abort();
}

// Moves the calling thread (and the threads it makes from now on) into a network namespace
// of its own, with its loopback interface up and nothing else: nothing a harness does can
// reach another host. False where that is not allowed (no privilege).
inline bool PrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq r{};
  std::strcpy(r.ifr_name, "lo");
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &r) == 0;
  if (fd >= 0) ::close(fd);
  if (!up) Fail("a network namespace without its loopback interface");
  return true;
}

// libFuzzer watches for time-outs with an alarm signal that interrupts a blocking call now
// and then: a call that was only interrupted is made again. call returns what a socket
// call returns (less than 0 with errno).
template <class Call>
auto Uninterrupted(Call call) {
  for (;;) {
    const auto r = call();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

// The same for a TLS call on a blocking socket (OpenSSL reports the interruption as a
// wish to read or write again).
template <class Call>
int Uninterrupted(SSL* ssl, Call call) {
  for (;;) {
    const int r = call();
    if (r > 0) return r;
    const int code = errno;
    const int e = SSL_get_error(ssl, r);
    if (!((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_SYSCALL) && code == EINTR)) {
      errno = code;
      return r;
    }
  }
}

// Until done() or ms passed; true when done() held. Yields between looks: the other side
// is a thread of the component on the other core.
inline bool WaitUntil(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (int spins = 0;; ++spins) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    if (spins < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

// A loopback socket address of the family of ip ("127.x.y.z" or "::1").
inline sockaddr_storage Loopback(const char* ip, std::uint16_t port, socklen_t& size) {
  sockaddr_storage s{};
  if (std::string(ip).find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip, &a->sin6_addr);
    size = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a->sin_addr);
    size = sizeof(sockaddr_in);
  }
  return s;
}

// A blocking TCP connection to ip:port, or -1.
inline int ConnectTcp(const char* ip, std::uint16_t port) {
  socklen_t size = 0;
  const sockaddr_storage to = Loopback(ip, port, size);
  const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), size) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether fd has something to read (or its end) within ms.
inline bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return Uninterrupted([&] { return ::poll(&p, 1, ms); }) == 1;
}

// One record of an input made of records [flags][length: 2 bytes][bytes]. A length that
// runs past the input's end takes what is left of it.
struct Record {
  std::uint8_t flags;
  ByteSpan bytes;
};

// The records of data[at..size), at most max of them.
inline std::vector<Record> Records(const std::uint8_t* data, std::size_t size, std::size_t at, int max) {
  std::vector<Record> out;
  for (int n = 0; n < max && at + 3 <= size; ++n) {
    const std::size_t length = std::min<std::size_t>((std::size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
    out.push_back(Record{data[at], ByteSpan(data + at + 3, length)});
    at += 3 + length;
  }
  return out;
}

// bytes with id as their transaction id (when they are long enough to carry one).
inline TqelBytes WithTransactionId(ByteSpan bytes, const TqelTransactionId& id) {
  TqelBytes out(bytes.begin(), bytes.end());
  if (out.size() >= kStunHeaderSize) std::copy(id.begin(), id.end(), out.begin() + 8);
  return out;
}

// Cuts a byte stream into STUN messages by their header's length, as a stream peer frames
// them; stops at the first bytes that cannot start one. rest: what is left over.
inline std::vector<ByteSpan> Frames(ByteSpan stream, std::size_t maxLength, std::size_t* rest = nullptr) {
  std::vector<ByteSpan> out;
  std::size_t at = 0;
  while (stream.size() - at >= kStunHeaderSize && (stream[at] & 0xC0) == 0) {
    const std::size_t body = (std::size_t{stream[at + 2]} << 8) | stream[at + 3];
    if (body % 4 != 0 || kStunHeaderSize + body > maxLength || stream.size() - at < kStunHeaderSize + body) break;
    out.push_back(stream.subspan(at, kStunHeaderSize + body));
    at += kStunHeaderSize + body;
  }
  if (rest) *rest = stream.size() - at;
  return out;
}

inline TqelTransactionId TransactionIdOf(ByteSpan message) {
  TqelTransactionId id{};
  if (message.size() >= kStunHeaderSize) std::copy(message.begin() + 8, message.begin() + 20, id.begin());
  return id;
}

// The transaction ids of the requests among messages (what a server may answer).
inline std::multiset<TqelTransactionId> Asked(const std::vector<ByteSpan>& messages) {
  std::multiset<TqelTransactionId> ids;
  for (ByteSpan m : messages)
    if ((m[0] & 0x01) == 0 && (m[1] & 0x10) == 0) ids.insert(TransactionIdOf(m));  // class bits 00: a request
  return ids;
}

// Every answer decodes, is a success or error response, and answers a request that was
// asked (each request at most once): a server never answers what is not a request, never
// answers twice, never sends anything but STUN.
inline void CheckAnswers(const std::vector<ByteSpan>& answers, std::multiset<TqelTransactionId> asked,
                         const char* where) {
  for (ByteSpan a : answers) {
    TqelSTUN_Message m;
    try {
      m.Read(TqelBytes(a.begin(), a.end()));
    } catch (const Exception& e) {
      Fail(std::string(where) + ": an answer that does not decode: " + e.Message());
    }
    const auto c = m.Header().MessageType_Class();
    if (c != stmcResponseSuccess && c != stmcResponseError)
      Fail(std::string(where) + ": an answer that is not a response");
    const auto it = asked.find(m.Header().TransactionId());
    if (it == asked.end()) Fail(std::string(where) + ": an answer to nothing that was asked (or a second one)");
    asked.erase(it);
  }
}

// bytes as a server would sign them for a client: when they decode, their integrity
// attributes get key and FINGERPRINT is made again (if they had one), so the paths behind a
// valid signature run although each run's transaction ids differ. Anything else stays as it is.
inline TqelBytes SignedAsServer(const TqelBytes& bytes, const TqelBytes& key) {
  TqelSTUN_Message m;
  try {
    m.Read(bytes);
  } catch (const Exception&) {
    return bytes;
  }
  bool fingerprint = false;
  for (TqelSTUN_Attribute* a : m.Attributes()) {
    if (a->AttributeType() == stmaFingerprint) fingerprint = true;
    if (a->AttributeType() == stmaMesssage_Integrity || a->AttributeType() == stmaMesssage_Integrity_SHA256)
      static_cast<TqelSTUN_Attribute_Integrity*>(a)->SetKey(key);
  }
  m.SetFingerprint(fingerprint ? stfsFingerprintValid : stfsNone);
  try {
    return m.Write();
  } catch (const Exception&) {
    return bytes;
  }
}

}  // namespace qel::fuzz
