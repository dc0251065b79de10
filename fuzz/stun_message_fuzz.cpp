// Reads any datagram as a STUN message with both integrity events set, re-encodes what it
// parsed and reads that back, and writes the whole message twice. A crash, a sanitizer report or a broken invariant is a find.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "velotrix/stun/qelSTUN_Classes.h"

using namespace qel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan input(data, size);
  TqelSTUN_Message m;
  // The last byte chooses whether the key event answers (it then takes precedence) or the
  // password event does, so both validation routes are reached.
  const bool useKey = size > 0 && (data[size - 1] & 1) != 0;
  m.SetOnRequestMessageIntegrityPassword(
      [](TqelSTUN_Message*, const std::string& user, const std::string& realm, std::string& password) {
        password = user.size() > realm.size() ? user : realm;
      });
  if (useKey) {
    m.SetOnRequestMessageIntegrityKey(
        [](TqelSTUN_Message*, const std::string& id, TqelBytes& key) { key.assign(id.begin(), id.end()); });
  }
  try {
    m.Read(input);
  } catch (const EqelSTUNError&) {
    return 0;
  }

  // Re-encode every attribute that was kept; a decoded attribute must write and read back.
  TqelSTUN_Message copy;
  copy.Header().SetMessageType_Class(GetMessageClass(m.Header().MessageType()));
  copy.Header().SetMagicCookie(m.Header().MagicCookie());
  copy.Header().SetTransactionId(m.Header().TransactionId());
  TqelBytes attrs;
  std::size_t kept = 0;
  for (const auto& a : m.Attributes()) {
    try {
      const TqelBytes w = a->Write();
      if (w.size() != 4 + a->GetPaddedLength()) std::abort();
      attrs.insert(attrs.end(), w.begin(), w.end());
      ++kept;
    } catch (const EqelSTUNError&) {
      // A value read only in part (a short algorithms list) need not write back.
    }
  }
  TqelBytes bytes = copy.Header().Write();
  bytes.insert(bytes.end(), attrs.begin(), attrs.end());
  TqelSTUN_Message back;
  try {
    back.Read(bytes);
  } catch (const EqelSTUNError&) {
    std::abort();  // what we wrote must read
  }
  if (back.Attributes().Count() > kept) std::abort();

  // The whole message written again: the same bytes every time, nothing added to it, and
  // what it writes reads (a value that was read only in part may refuse to write).
  const std::size_t count = m.Attributes().Count();
  TqelBytes once;
  try {
    once = m.Write();
  } catch (const EqelSTUNError&) {
    return 0;
  }
  if (m.Write() != once || m.Attributes().Count() != count) std::abort();
  TqelSTUN_Message again;
  try {
    again.Read(once);
  } catch (const EqelSTUNError&) {
    std::abort();
  }
  if (again.Attributes().Count() > count) std::abort();
  return 0;
}
