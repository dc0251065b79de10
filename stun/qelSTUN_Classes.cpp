#include "velotrix/stun/qelSTUN_Classes.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <thread>

#include "velotrix/platform/ip_address.h"
#include "velotrix/runtime/qelBase_Helpers.h"

namespace qel {
namespace {

constexpr std::size_t AlignUp(std::size_t n) noexcept {
  return (n + (kStunAttributeAlignment - 1)) & ~(kStunAttributeAlignment - 1);
}

// The 16 key bytes of an IPv6 XOR address: the cookie, then the transaction id.
std::array<std::uint8_t, 16> XorKey16(std::uint32_t key, ByteSpan transactionId) noexcept {
  std::array<std::uint8_t, 16> k{};
  k[0] = static_cast<std::uint8_t>(key >> 24);
  k[1] = static_cast<std::uint8_t>(key >> 16);
  k[2] = static_cast<std::uint8_t>(key >> 8);
  k[3] = static_cast<std::uint8_t>(key);
  std::copy_n(transactionId.begin(), std::min<std::size_t>(transactionId.size(), 12), k.begin() + 4);
  return k;
}

void AppendLatin1AsUtf8(std::uint8_t b, std::string& out) {
  if (b < 0x80) {
    out.push_back(static_cast<char>(b));
  } else {
    out.push_back(static_cast<char>(0xC0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Header

void TqelSTUN_Header::SetTransactionId(ByteSpan value) {
  if (value.size() != FTransactionId.size()) throw EqelSTUNError("Invalid Transaction Id");
  std::copy(value.begin(), value.end(), FTransactionId.begin());
}

std::string TqelSTUN_Header::TransactionIdString() const {
  std::string s;
  for (std::uint8_t b : FTransactionId) {
    if (b == 0) break;
    AppendLatin1AsUtf8(b, s);
  }
  return s;
}

void TqelSTUN_Header::Read(ByteSpan aBytes) {
  FMessageType = ReadWord(aBytes, 0);
  FMessageLength = ReadWord(aBytes, 2);
  FMagicCookie = ReadCardinal(aBytes, 4);
  if (aBytes.size() < kStunHeaderSize) throw EqelSTUNError(std::string(kStunInvalidHeaderFormat));
  std::copy_n(aBytes.begin() + 8, kStunTransactionIdSize, FTransactionId.begin());
}

void TqelSTUN_Header::WriteTo(TqelBytes& out) const {
  const std::size_t start = out.size();
  out.resize(start + kStunHeaderSize);
  TqelByteWriter w(std::span<std::uint8_t>(out).subspan(start));
  w.Word(ComposeMessageType(FMessageType_Class, FMethodNumber));
  w.Word(FMessageLength);
  w.Cardinal(FMagicCookie);
  w.Bytes(FTransactionId);
}

TqelBytes TqelSTUN_Header::Write() const {
  TqelBytes out;
  out.reserve(kStunHeaderSize);
  WriteTo(out);
  return out;
}

// ---------------------------------------------------------------------------------------
// Value helpers

TqelBytes TextToBytes(std::string_view text) { return ToBytes(text); }

std::string BytesToText(ByteSpan bytes, std::size_t start, std::size_t count) {
  if (start >= bytes.size() || count == 0) return {};
  return ToText(bytes.subspan(start, std::min(count, bytes.size() - start)));
}

std::array<std::uint8_t, 4> IPv4ToBytes(std::string_view aAddress, std::uint32_t aKey) {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    unsigned value = 0;
    std::size_t digits = 0;
    while (pos < aAddress.size() && aAddress[pos] >= '0' && aAddress[pos] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(aAddress[pos] - '0');
      ++pos;
      ++digits;
    }
    const bool endsPart = pos == aAddress.size() || aAddress[pos] == '.';
    if (digits == 0 || digits > 3 || value > 255 || !endsPart || (part < 3 && pos == aAddress.size()))
      throw EqelSTUNError("Invalid IPv4 Address: " + std::string(aAddress));
    out[part] = static_cast<std::uint8_t>(value);
    ++pos;  // past the '.'
  }
  if (aKey != 0) {
    out[0] ^= static_cast<std::uint8_t>(aKey >> 24);
    out[1] ^= static_cast<std::uint8_t>(aKey >> 16);
    out[2] ^= static_cast<std::uint8_t>(aKey >> 8);
    out[3] ^= static_cast<std::uint8_t>(aKey);
  }
  return out;
}

std::array<std::uint8_t, 16> IPv6ToBytes(std::string_view aAddress, std::uint32_t aKey, ByteSpan aTransactionId) {
  std::array<std::uint8_t, 16> out{};
  if (!ParseIPv6(aAddress, out)) throw EqelSTUNError("Invalid IPv6 Address: " + std::string(aAddress));
  if (aKey != 0) {
    const auto k = XorKey16(aKey, aTransactionId);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= k[i];
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Attribute base

void TqelSTUN_Attribute::FailLength() { throw EqelSTUNError(std::string(kStunInvalidAttributeLength)); }

void TqelSTUN_Attribute_CHANGE_REQUEST::DoReadValue(ByteSpan value) {
  if (value.empty()) {
    FFlags = 0;
    return;
  }
  if (value.size() != 4) FailLength();
  FFlags = ReadCardinal(value, 0);
}

void TqelSTUN_Attribute_RESPONSE_PORT::DoReadValue(ByteSpan value) {
  if (value.size() != 4) FailLength();
  FResponsePort = ReadWord(value, 0);
}

std::size_t TqelSTUN_Attribute::GetPaddedLength() const { return AlignUp(DoValueLength()); }

TqelSTUN_Attribute::TqelSTUN_AttributeExtent TqelSTUN_Attribute::ExtentAt(ByteSpan bytes, std::size_t start) {
  if (start > bytes.size() || bytes.size() - start < kStunAttributeHeaderSize) FailLength();
  const std::uint8_t* head = bytes.data() + start;  // four bytes, checked above
  const auto code = static_cast<std::uint16_t>((head[0] << 8) | head[1]);
  const auto length = static_cast<std::uint16_t>((head[2] << 8) | head[3]);
  const std::size_t valueStart = start + kStunAttributeHeaderSize;
  if (bytes.size() - valueStart < length) FailLength();
  return {code, length, valueStart, AlignUp(valueStart + length)};
}

void TqelSTUN_Attribute::Read(ByteSpan Value, std::size_t& aOffset) {
  const auto e = ExtentAt(Value, aOffset);
  FAttributeType = CodeToAttribute(e.Code);
  FAttributeLength = e.Length;
  DoReadValue(Value.subspan(e.ValueStart, e.Length));
  aOffset = e.Next;
}

std::size_t TqelSTUN_Attribute::WriteInto(std::span<std::uint8_t> dst) const {
  const std::size_t valueLength = DoValueLength();
  if (valueLength > std::numeric_limits<std::uint16_t>::max()) FailLength();
  const std::size_t total = kStunAttributeHeaderSize + AlignUp(valueLength);
  if (dst.size() < total) throw std::length_error("attribute buffer too small");
  TqelByteWriter head(dst.first(kStunAttributeHeaderSize));
  head.Word(AttributeToCode(FAttributeType));
  head.Word(static_cast<std::uint16_t>(valueLength));
  TqelByteWriter value(dst.subspan(kStunAttributeHeaderSize, valueLength));
  DoWriteValue(value);
  if (value.Remaining() != 0) throw std::length_error("value shorter than its declared length");
  return total;
}

void TqelSTUN_Attribute::WriteTo(TqelBytes& out) const {
  const std::size_t start = out.size();
  out.resize(start + kStunAttributeHeaderSize + GetPaddedLength());
  try {
    WriteInto(std::span<std::uint8_t>(out).subspan(start));
  } catch (...) {
    out.resize(start);
    throw;
  }
}

TqelBytes TqelSTUN_Attribute::Write() const {
  TqelBytes out;
  out.reserve(kStunAttributeHeaderSize + GetPaddedLength());
  WriteTo(out);
  return out;
}

std::size_t TqelSTUN_Attribute::AddressValueLength() const noexcept {
  return 4 + (FFamily == 1 ? 4 : FFamily == 2 ? 16 : 0);
}

void TqelSTUN_Attribute::SetAddressBytes(ByteSpan value) {
  if (value.size() != 4 && value.size() != 16)
    throw EqelSTUNError("Invalid address of " + std::to_string(value.size()) + " bytes");
  std::copy(value.begin(), value.end(), FAddressBytes.begin());
  FAddressBytesFamily = value.size() == 4 ? 1 : 2;
  FAddressState.store(kAddressPending, std::memory_order_relaxed);  // not shared while it is set
}

void TqelSTUN_Attribute::WriteAddressValue(TqelByteWriter& out, std::uint32_t xorKey, ByteSpan transactionId) const {
  out.Word(FFamily);
  out.Word(static_cast<std::uint16_t>(FPort ^ (xorKey >> 16)));
  if (FAddressBytesFamily != 0 && FAddressBytesFamily == FFamily) {
    // The bytes as they are: no text is made or parsed.
    const std::size_t n = FFamily == 1 ? 4 : 16;
    std::array<std::uint8_t, 16> b{};
    std::copy_n(FAddressBytes.begin(), n, b.begin());
    if (xorKey != 0) {
      const auto k = XorKey16(xorKey, transactionId);
      for (std::size_t i = 0; i < n; ++i) b[i] ^= k[i];
    }
    out.Bytes(ByteSpan(b.data(), n));
    return;
  }
  if (FFamily == 1) {
    out.Bytes(IPv4ToBytes(Address(), xorKey));
  } else if (FFamily == 2) {
    out.Bytes(IPv6ToBytes(Address(), xorKey, transactionId));
  }
}

void TqelSTUN_Attribute::ReadAddressValue(ByteSpan value, std::uint32_t xorKey, ByteSpan transactionId) {
  if (value.size() < 4) FailLength();
  const std::uint16_t family = ReadWord(value, 0);
  const std::uint16_t port = static_cast<std::uint16_t>(ReadWord(value, 2) ^ (xorKey >> 16));
  if (family == 1) {
    if (value.size() < 8) FailLength();
    const std::uint32_t v = ReadCardinal(value, 4) ^ xorKey;
    FAddressBytes[0] = static_cast<std::uint8_t>(v >> 24);
    FAddressBytes[1] = static_cast<std::uint8_t>(v >> 16);
    FAddressBytes[2] = static_cast<std::uint8_t>(v >> 8);
    FAddressBytes[3] = static_cast<std::uint8_t>(v);
    FAddressBytesFamily = 1;
    FAddressState.store(kAddressPending, std::memory_order_relaxed);  // not shared while it is read
  } else if (family == 2) {
    if (value.size() < 20) FailLength();
    std::copy_n(value.begin() + 4, 16, FAddressBytes.begin());
    if (xorKey != 0) {
      const auto k = XorKey16(xorKey, transactionId);
      for (std::size_t i = 0; i < FAddressBytes.size(); ++i) FAddressBytes[i] ^= k[i];
    }
    FAddressBytesFamily = 2;
    FAddressState.store(kAddressPending, std::memory_order_relaxed);
  }
  FFamily = family;
  FPort = port;
}

void TqelSTUN_Attribute::FormatPendingAddress() const {
  for (;;) {
    std::uint8_t state = kAddressPending;
    if (FAddressState.compare_exchange_strong(state, kAddressFormatting, std::memory_order_acquire)) break;
    if (state == kAddressReady) return;
    // Another reader is making the text: a few dozen nanoseconds of work that never waits
    // on anything, so waiting for it beats a lock every reader would pay for.
    std::this_thread::yield();
  }
  try {
    // The family the bytes were decoded with: FFamily may have been set since.
    if (FAddressBytesFamily == 2) {
      char buf[40];
      FAddress.assign(buf, FormatIPv6Groups(FAddressBytes.data(), buf));
    } else {
      // In place (15 characters fit the string's own buffer): copying the text from a
      // buffer just written byte by byte stalls on the copy's wide loads.
      FAddress.resize(15);
      FAddress.resize(FormatIPv4(FAddressBytes.data(), FAddress.data()));
    }
  } catch (...) {
    // Out of memory for an IPv6 text: back to pending, so a waiting or later reader tries
    // again instead of waiting for ever.
    FAddressState.store(kAddressPending, std::memory_order_release);
    throw;
  }
  FAddressState.store(kAddressReady, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------
// Attribute kinds

void TqelSTUN_Attribute_XOR_MAPPED_ADDRESS::SetTransactionId(ByteSpan value) noexcept {
  FTransactionIdSize = static_cast<std::uint8_t>(std::min(value.size(), FTransactionId.size()));
  std::copy_n(value.begin(), FTransactionIdSize, FTransactionId.begin());
}

void TqelSTUN_Attribute_FINGERPRINT::DoReadValue(ByteSpan value) {
  if (value.size() < 4) FailLength();
  FFingerprint = ReadCardinal(value, 0);
}

void TqelSTUN_Attribute_ERROR_CODE::DoWriteValue(TqelByteWriter& out) const {
  out.Word(0);
  out.Word(static_cast<std::uint16_t>((((FCode / 100) & 7) << 8) | (FCode % 100)));
  out.Bytes(AsBytes(FReason));
}

void TqelSTUN_Attribute_ERROR_CODE::DoReadValue(ByteSpan value) {
  if (value.size() < 4) FailLength();
  const std::uint16_t a = ReadWord(value, 2);
  FCode = static_cast<std::uint16_t>((a & 0xFF) + ((a >> 8) & 7) * 100);
  FReason = BytesToText(value, 4, value.size() - 4);
}

std::size_t TqelSTUN_Attribute_UNKNOWN_ATTRIBUTES::DoValueLength() const {
  // Only the members of the kind table are written, then the codes outside it.
  constexpr std::uint32_t kKinds = (std::uint32_t{1} << kStunAttributeKindCount) - 1;
  return 2 * (static_cast<std::size_t>(std::popcount(FUnknownAttributes.Bits() & kKinds)) + FUnknownCodes.size());
}

void TqelSTUN_Attribute_UNKNOWN_ATTRIBUTES::DoWriteValue(TqelByteWriter& out) const {
  for (int ordinal = 0; ordinal < kStunAttributeKindCount; ++ordinal) {
    const auto kind = static_cast<TqelStunMessageAttribute>(ordinal);
    if (FUnknownAttributes.Contains(kind)) out.Word(AttributeToCode(kind));
  }
  for (const std::uint16_t code : FUnknownCodes) out.Word(code);
}

void TqelSTUN_Attribute_UNKNOWN_ATTRIBUTES::DoReadValue(ByteSpan value) {
  // A value that is not a whole number of 16-bit codes ends in half a code.
  if (value.size() % 2 != 0) FailLength();
  for (std::size_t i = 0; i < value.size(); i += 2) {
    const std::uint16_t code = ReadWord(value, i);
    const TqelStunMessageAttribute kind = CodeToAttribute(code);
    FUnknownAttributes.Include(kind);  // an unknown code counts as stmaMapped_None, and ...
    if (kind == stmaMapped_None && code != AttributeToCode(stmaMapped_None)) FUnknownCodes.push_back(code);  // ... kept
  }
}

void TqelSTUN_Attribute_PRIORITY::DoReadValue(ByteSpan value) {
  if (value.size() != 4) FailLength();
  FPriority = ReadCardinal(value, 0);
}

void TqelSTUN_Attribute_IceRole::DoReadValue(ByteSpan value) {
  if (value.size() != 8) FailLength();
  FTieBreaker = (std::uint64_t{ReadCardinal(value, 0)} << 32) | ReadCardinal(value, 4);
}

void TqelSTUN_Attribute_Password_Algorithms::DoReadValue(ByteSpan value) {
  const std::size_t need = value.size() < 4 ? 0 : 4 + (ReadWord(value, 0) == 1 ? 4 : ReadWord(value, 0) == 2 ? 16 : 0);
  if (need != 0 && value.size() >= need) {
    ReadAddressValue(value, 0, {});
  } else if (value.size() >= 4) {
    SetFamily(ReadWord(value, 0));
    SetPort(ReadWord(value, 2));
  }
}

// Makes an attribute of class T and reads its value (the bytes the message reader has
// bounds-checked). The object is built here, so the value codec's call is a direct one.
template <typename T>
TqelSTUN_AttributePtr ReadAttributeAs(ByteSpan value, const TqelTransactionId& transactionId) {
  auto attribute = std::make_unique<T>();
  if constexpr (std::is_same_v<T, TqelSTUN_Attribute_XOR_MAPPED_ADDRESS>) attribute->SetTransactionId(transactionId);
  TqelSTUN_Attribute& base = *attribute;
  base.FAttributeLength = static_cast<std::uint16_t>(value.size());
  base.DoReadValue(value);
  return attribute;
}

namespace {

template <typename T>
TqelSTUN_AttributePtr Make() {
  return std::make_unique<T>();
}

using TqelSTUN_AttributeReader = TqelSTUN_AttributePtr (*)(ByteSpan, const TqelTransactionId&);

struct KindClass {
  TqelSTUN_AttributeClass Make;
  TqelSTUN_AttributeReader Read;
};

// The classes in the order of the kind table (checked: each class's Kind is its index).
template <typename... T>
constexpr std::array<KindClass, sizeof...(T)> KindClasses() {
  constexpr std::array<TqelStunMessageAttribute, sizeof...(T)> kinds{T::Kind...};
  static_assert([&] {
    for (std::size_t i = 0; i < kinds.size(); ++i)
      if (static_cast<std::size_t>(kinds[i]) != i) return false;
    return true;
  }());
  return {{{Make<T>, ReadAttributeAs<T>}...}};
}

// Indexed by ordinal, in the order of the kind table.
constexpr auto kAttributeClasses = KindClasses<
    TqelSTUN_Attribute_None, TqelSTUN_Attribute_MAPPED_ADDRESS, TqelSTUN_Attribute_XOR_MAPPED_ADDRESS,
    TqelSTUN_Attribute_USERNAME, TqelSTUN_Attribute_MESSAGE_INTEGRITY, TqelSTUN_Attribute_FINGERPRINT,
    TqelSTUN_Attribute_ERROR_CODE, TqelSTUN_Attribute_REALM, TqelSTUN_Attribute_NONCE,
    TqelSTUN_Attribute_UNKNOWN_ATTRIBUTES, TqelSTUN_Attribute_SOFTWARE, TqelSTUN_Attribute_ALTERNATE_SERVER,
    TqelSTUN_Attribute_CHANGE_REQUEST, TqelSTUN_Attribute_RESPONSE_PORT, TqelSTUN_Attribute_PADDING,
    TqelSTUN_Attribute_CACHE_TIMEOUT, TqelSTUN_Attribute_RESPONSE_ORIGIN, TqelSTUN_Attribute_OTHER_ADDRESS,
    TqelSTUN_Attribute_SOURCE_ADDRESS, TqelSTUN_Attribute_CHANGED_ADDRESS,
    TqelSTUN_Attribute_MESSAGE_INTEGRITY_SHA256, TqelSTUN_Attribute_Password_Algorithm,
    TqelSTUN_Attribute_Userhash, TqelSTUN_Attribute_Password_Algorithms, TqelSTUN_Attribute_Alternate_Domain,
    TqelSTUN_Attribute_PRIORITY, TqelSTUN_Attribute_USE_CANDIDATE, TqelSTUN_Attribute_ICE_CONTROLLED,
    TqelSTUN_Attribute_ICE_CONTROLLING>();
static_assert(kAttributeClasses.size() == kStunAttributeKindCount);

}  // namespace

TqelSTUN_AttributeClass AttributeClass(TqelStunMessageAttribute kind) noexcept {
  return kAttributeClasses[AttributeKindInfo(kind).Kind].Make;
}

// ---------------------------------------------------------------------------------------
// Attribute list

void TqelSTUN_AttributeList::FailNil() { throw EqelSTUNError("Cannot add a nil attribute"); }

TqelSTUN_Attribute* TqelSTUN_AttributeList::Find(TqelStunMessageAttribute aType) const noexcept {
  for (const auto& a : FItems)
    if (a->AttributeType() == aType) return a.get();
  return nullptr;
}

std::size_t TqelSTUN_AttributeList::PaddedLength() const {
  std::size_t n = 0;
  for (const auto& a : FItems) n += a->GetPaddedLength() + kStunAttributeHeaderSize;
  return n;
}

void TqelSTUN_AttributeList::WriteTo(TqelBytes& out) const {
  const std::size_t start = out.size();
  out.resize(start + PaddedLength());
  try {
    std::size_t pos = start;
    for (const auto& a : FItems) pos += a->WriteInto(std::span<std::uint8_t>(out).subspan(pos));
  } catch (...) {
    out.resize(start);
    throw;
  }
}

TqelBytes TqelSTUN_AttributeList::Write() const {
  TqelBytes out;
  out.reserve(PaddedLength());
  WriteTo(out);
  return out;
}

// ---------------------------------------------------------------------------------------
// Message: writing
//
// The message is encoded into one buffer. Integrity and fingerprint are computed over that
// buffer as it stands, with its length field patched to count the attribute being added.
// Nothing of the message changes, so every call gives the same bytes.

namespace {

// Sets the length field of out to what it holds past the header plus `pending` bytes.
void PatchLength(TqelBytes& out, std::size_t pending) {
  const std::size_t n = out.size() - kStunHeaderSize + pending;
  if (n > std::numeric_limits<std::uint16_t>::max()) throw EqelSTUNError(std::string(kStunInvalidMessageLength));
  PutWord(static_cast<std::uint16_t>(n), out, 2);
}

}  // namespace

void TqelSTUN_Message::AppendIntegrity(TqelBytes& out, TqelStunMessageAttribute kind, ByteSpan key) {
  const bool sha256 = kind == stmaMesssage_Integrity_SHA256;
  PatchLength(out, sha256 ? kStunMessageIntegritySHA256Size : kStunMessageIntegritySize);
  const std::size_t start = out.size();
  const std::size_t size = sha256 ? kStunMessageIntegritySHA256Size : kStunMessageIntegritySize;
  out.resize(start + size);
  TqelByteWriter w(std::span<std::uint8_t>(out).subspan(start));
  w.Word(AttributeToCode(kind));
  w.Word(static_cast<std::uint16_t>(size - kStunAttributeHeaderSize));
  const ByteSpan covered = ByteSpan(out).first(start);
  if (sha256) {
    w.Bytes(HmacSha256({covered}, key));
  } else {
    w.Bytes(HmacSha1({covered}, key));
  }
}

void TqelSTUN_Message::DoWrite(TqelBytes& out) const {
  FHeader.WriteTo(out);
  for (const TqelSTUN_Attribute* a : FAttributes) {
    const TqelStunMessageAttribute kind = a->AttributeType();
    if (kind == stmaFingerprint) continue;  // only Write's own, always last
    if (kind == stmaMesssage_Integrity || kind == stmaMesssage_Integrity_SHA256) {
      const auto& integrity = static_cast<const TqelSTUN_Attribute_Integrity&>(*a);
      if (!integrity.Key().empty()) {
        AppendIntegrity(out, kind, integrity.Key());
        continue;
      }
    }
    a->WriteTo(out);
  }
}

std::string TqelSTUN_Message::KeyText() const {
  if (FCredentials != stauLongTermCredential) return FPassword;
  std::string keyText;
  keyText.reserve(FUsername.size() + FRealm.size() + FPassword.size() + 2);
  keyText.append(FUsername).append(":").append(FRealm).append(":").append(FPassword);
  return keyText;
}

TqelBytes TqelSTUN_Message::MessageIntegrityKey() const {
  if (FFingerprint != stfsFingerprintValid || FCredentials == stauNone) return {};
  // Short-term credentials key the MAC with the password itself, as every peer does;
  // long-term ones with MD5 of user:realm:password.
  if (FCredentials == stauShortTermCredential) return ToBytes(FPassword);
  const TqelMD5Digest key = MD5Digest(AsBytes(KeyText()));
  return TqelBytes(key.begin(), key.end());
}

void TqelSTUN_Message::DoWriteMessageIntegrity(TqelBytes& out) const {
  TqelSTUN_Attribute_USERNAME user;
  user.SetUsername(FUsername);
  user.WriteTo(out);
  if (FCredentials == stauLongTermCredential) {
    TqelSTUN_Attribute_REALM realm;
    realm.SetRealm(FRealm);
    realm.WriteTo(out);
    TqelSTUN_Attribute_NONCE nonce;
    nonce.SetNonce(FNonce);
    nonce.WriteTo(out);
  }
  // Both integrity attributes are keyed alike: the password (short-term) or the long-term key.
  const TqelBytes key = MessageIntegrityKey();
  AppendIntegrity(out, stmaMesssage_Integrity, key);
  if (FWriteIntegritySHA256) AppendIntegrity(out, stmaMesssage_Integrity_SHA256, key);
}

void TqelSTUN_Message::DoWriteFingerprint(TqelBytes& out) const {
  PatchLength(out, kStunFingerprintSize);
  const std::uint32_t crc = GetCRC32(out) ^ kStunFingerprintXor;
  const std::size_t start = out.size();
  out.resize(start + kStunFingerprintSize);
  TqelByteWriter w(std::span<std::uint8_t>(out).subspan(start));
  w.Word(AttributeToCode(stmaFingerprint));
  w.Word(4);
  w.Cardinal(crc);
}

TqelBytes TqelSTUN_Message::Write() const {
  TqelBytes out;
  WriteTo(out);
  return out;
}

void TqelSTUN_Message::WriteTo(TqelBytes& out) const {
  out.clear();
  std::size_t expected = kStunHeaderSize + FAttributes.PaddedLength();
  const bool sealed = FFingerprint == stfsFingerprintValid;
  if (sealed) {
    expected += kStunFingerprintSize;
    if (FCredentials != stauNone)
      expected += 3 * kStunAttributeHeaderSize + AlignUp(FUsername.size()) + AlignUp(FRealm.size()) +
                  AlignUp(FNonce.size()) + kStunMessageIntegritySize +
                  (FWriteIntegritySHA256 ? kStunMessageIntegritySHA256Size : 0);
  }
  out.reserve(expected);
  DoWrite(out);
  if (sealed) {
    if (FCredentials == stauShortTermCredential || FCredentials == stauLongTermCredential)
      DoWriteMessageIntegrity(out);
    DoWriteFingerprint(out);
  } else {
    PatchLength(out, 0);
  }
}

// ---------------------------------------------------------------------------------------
// Message: reading

void TqelSTUN_Message::DoReadHeader(ByteSpan bytes) {
  FHeader.Read(bytes);
  // The header reads only the raw type; a message takes its class and method too, so it
  // writes again as what it was (a method other than Binding is stmmUnknown, its number kept).
  FHeader.SetMessageType_Class(GetMessageClass(FHeader.MessageType()));
  FHeader.SetMethodNumber(GetMessageMethod(FHeader.MessageType()));
}

namespace {

// What the FINGERPRINT of bytes must hold: it covers everything but its own 8 bytes.
std::uint32_t FingerprintOf(ByteSpan bytes) noexcept {
  return GetCRC32(bytes.first(bytes.size() - kStunFingerprintSize)) ^ kStunFingerprintXor;
}

// The type-length word of a FINGERPRINT attribute.
constexpr std::uint32_t kFingerprintHead = (std::uint32_t{AttributeKindInfo(stmaFingerprint).Code} << 16) | 4;

}  // namespace

void TqelSTUN_Message::DoReadAttributes(ByteSpan bytes) {
  FReadKey.clear();
  FReadKeyMade = false;
  std::size_t offset = kStunHeaderSize;
  bool integritySeen = false;
  // When the datagram ends in a FINGERPRINT header its CRC is started before the attributes
  // are made: the CPU then runs the CRC's chain of dependent steps alongside the object
  // work instead of after it. The value is the one DoValidateFingerprint computes.
  const bool endsInFingerprint = bytes.size() >= kStunHeaderSize + kStunFingerprintSize &&
                                 ReadCardinal(bytes, bytes.size() - kStunFingerprintSize) == kFingerprintHead;
  const std::uint32_t expectedFingerprint = endsInFingerprint ? FingerprintOf(bytes) : 0;
  while (offset + 1 < bytes.size()) {
    // The type-length header is parsed once here; the value goes straight to the kind's
    // codec (what TqelSTUN_Attribute::Read does, without decoding the type twice).
    const std::size_t start = offset;
    const auto extent = TqelSTUN_Attribute::ExtentAt(bytes, start);
    offset = extent.Next;
    const TqelStunMessageAttribute kind = CodeToAttribute(extent.Code);
    if (kind == stmaMapped_None) {  // unknown kinds are stepped over and dropped, and noted
      if (!integritySeen) FSkippedAttributeTypes.push_back(extent.Code);
      continue;
    }

    TqelSTUN_AttributePtr attribute = kAttributeClasses[kind].Read(
        bytes.subspan(extent.ValueStart, extent.Length), FHeader.TransactionId());
    // After MESSAGE-INTEGRITY only FINGERPRINT and MESSAGE-INTEGRITY-SHA256 count; the
    // rest is read (a malformed value still fails) and dropped.
    if (integritySeen && kind != stmaFingerprint && kind != stmaMesssage_Integrity_SHA256) continue;

    TqelSTUN_Attribute& added = FAttributes.Add(std::move(attribute));
    if (kind == stmaMesssage_Integrity) {
      integritySeen = true;
      DoValidateMessageIntegrity(static_cast<TqelSTUN_Attribute_Integrity&>(added), bytes, start, offset);
    } else if (kind == stmaMesssage_Integrity_SHA256) {
      DoValidateMessageIntegrity(static_cast<TqelSTUN_Attribute_Integrity&>(added), bytes, start, offset);
    } else if (kind == stmaFingerprint) {
      const auto& fingerprint = static_cast<TqelSTUN_Attribute_FINGERPRINT&>(added);
      const bool valid = endsInFingerprint ? fingerprint.Fingerprint() == expectedFingerprint
                                           : DoValidateFingerprint(fingerprint, bytes);
      FFingerprint = valid ? stfsFingerprintValid : stfsFingerprintInvalid;
    }
  }
}

void TqelSTUN_Message::Read(ByteSpan Bytes) {
  DoReadHeader(Bytes);
  DoReadAttributes(Bytes);
}

bool TqelSTUN_Message::DoValidateFingerprint(const TqelSTUN_Attribute_FINGERPRINT& attribute, ByteSpan bytes) const {
  if (bytes.size() < kStunFingerprintSize) return false;
  return FingerprintOf(bytes) == attribute.Fingerprint();
}

// The MAC covers the bytes before the integrity attribute, with the copy's length field
// saying that the message ends where that attribute ends: what a writer hashed, whatever
// follows the attribute (nothing, a FINGERPRINT, a MESSAGE-INTEGRITY-SHA256). The bytes
// are MAC-ed in pieces rather than copied.
void TqelSTUN_Message::DoValidateMessageIntegrity(TqelSTUN_Attribute_Integrity& attribute, ByteSpan bytes,
                                                  std::size_t attributeStart, std::size_t attributeEnd) {
  const bool sha256 = attribute.AttributeType() == stmaMesssage_Integrity_SHA256;
  // Both kinds report into MessageIntegrity (the later one decides); SHA-256 also on its own.
  auto report = [&](TqelStunMessageIntegrityState state) {
    FMessageIntegrity = state;
    if (sha256) FMessageIntegritySHA256 = state;
  };
  report(stisMessageIntegrityInvalid);
  TqelBytes olderKey;  // a second key a short-term MESSAGE-INTEGRITY may have been made with
  if (FOnRequestMessageIntegrityKey) {
    if (!FReadKeyMade) FOnRequestMessageIntegrityKey(this, FHeader.TransactionIdString(), FReadKey);
    FReadKeyMade = true;
  } else {
    const auto* user = FAttributes.Get<TqelSTUN_Attribute_USERNAME>();
    if (user == nullptr) {
      report(stisMessageIntegrityInvalidRequest);
      return;
    }
    // Long-term when REALM and NONCE say so (unless the reader expects short-term
    // credentials): MD5 of user:realm:password keys either kind. Short-term otherwise: the
    // password itself, which MESSAGE-INTEGRITY may only use when the reader expects it.
    const auto* realmAttr = FAttributes.Get<TqelSTUN_Attribute_REALM>();
    const bool shortTermReader = FCredentials == stauShortTermCredential;
    const bool longTerm = !shortTermReader && realmAttr != nullptr && FAttributes.GetAttribute(stmaNonce) != nullptr;
    if (!longTerm && !sha256 && !shortTermReader) {
      report(stisMessageIntegrityInvalidRequest);
      return;
    }
    // USERNAME, REALM and NONCE are the message's own (the first of each kind), the same
    // for every integrity attribute: so are the password and the key.
    if (!FReadKeyMade) {
      const std::string realm = longTerm ? realmAttr->Realm() : std::string();
      std::string password;
      if (FOnRequestMessageIntegrityPassword)
        FOnRequestMessageIntegrityPassword(this, user->Username(), realm, password);
      if (longTerm) {
        const std::string keyText = user->Username() + ":" + realm + ":" + password;
        FReadKey = GetMD5(AsBytes(keyText));
      } else {
        FReadKey = ToBytes(password);
      }
      FReadKeyMade = true;
    }
    // Clients of an older rule keyed a short-term MESSAGE-INTEGRITY with MD5 of the password
    // (the short-term key is the password itself).
    if (!longTerm && !sha256 && !FReadKey.empty()) olderKey = GetMD5(FReadKey);
  }
  const TqelBytes& key = FReadKey;

  // An empty key is known to everybody: it proves nothing.
  if (key.empty()) return;

  // attributeEnd is aligned and may lie past a datagram that ends unpadded; the length
  // field counts the attribute as written, padding included.
  const std::size_t length = attributeEnd - kStunHeaderSize;
  if (length > std::numeric_limits<std::uint16_t>::max()) return;
  const std::uint8_t lengthField[2] = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  const ByteSpan head = bytes.first(2);
  const ByteSpan rest = bytes.subspan(4, attributeStart - 4);
  const ByteSpan payload = attribute.PayLoad();
  const auto matches = [&](ByteSpan k) {
    if (sha256) {
      const auto mac = HmacSha256({head, lengthField, rest}, k);
      return payload.size() >= mac.size() && ConstantTimeEqual(payload.first(mac.size()), mac);
    }
    const auto mac = HmacSha1({head, lengthField, rest}, k);
    return payload.size() >= mac.size() && ConstantTimeEqual(payload.first(mac.size()), mac);
  };
  const bool current = matches(key);
  if (!current && (olderKey.empty() || !matches(olderKey))) return;
  report(stisMessageIntegrityValid);
  // The message writes again as it was read only with the key that checked it.
  attribute.SetKey(current ? key : olderKey);
}

// ---------------------------------------------------------------------------------------
// Options

void TqelSTUN_Options::Assign(const Persistent& source) {
  if (const auto* s = dynamic_cast<const TqelSTUN_Options*>(&source)) {
    static_cast<fields::STUNOptions&>(*this) = *s;
    return;
  }
  Persistent::Assign(source);
}

}  // namespace qel
