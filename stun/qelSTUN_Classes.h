// The STUN codec: the 20-byte header, the attribute objects with their value encodings,
// the attribute list, and the whole message with MESSAGE-INTEGRITY,
// MESSAGE-INTEGRITY-SHA256 and FINGERPRINT.
//
// Reading never trusts the datagram: every field is read through bounds checks against
// the bytes received, and a value that runs past them or is too short for its layout fails
// the read with "Invalid Attribute Length" instead of being read beyond the input.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "velotrix/platform/bytes.h"
#include "velotrix/platform/exception.h"
#include "velotrix/platform/ip_address.h"
#include "velotrix/platform/persistent.h"
#include "velotrix/platform/small_pool.h"
#include "velotrix/stun/qelSTUN_Helpers.h"
#include "velotrix/stun/qelSTUN_Types.h"

namespace qel {

// Every failure of the codec: "Invalid Header Format", "Invalid Attribute Length",
// "Invalid Message Length", "Invalid Transaction Id", "Invalid IPv4 Address: ...",
// "Invalid IPv6 Address: ...".
QEL_DECLARE_EXCEPTION(EqelSTUNError, Exception);

inline constexpr std::string_view kStunInvalidHeaderFormat = "Invalid Header Format";
inline constexpr std::string_view kStunInvalidAttributeLength = "Invalid Attribute Length";
inline constexpr std::string_view kStunInvalidMessageLength = "Invalid Message Length";

using TqelTransactionId = std::array<std::uint8_t, kStunTransactionIdSize>;

// ---------------------------------------------------------------------------------------
// Header

class TqelSTUN_Header {
 public:
  TqelSTUN_Header() = default;
  virtual ~TqelSTUN_Header() = default;

  TqelStunMessageClass MessageType_Class() const noexcept { return FMessageType_Class; }
  void SetMessageType_Class(TqelStunMessageClass value) noexcept { FMessageType_Class = value; }
  TqelStunMessageMethod MessageType_Method() const noexcept { return FMessageType_Method; }
  void SetMessageType_Method(TqelStunMessageMethod value) noexcept {
    FMessageType_Method = value;
    FMethodNumber = value;
  }
  // The 12-bit method number that Write puts in the type: the method's ordinal, or any
  // method at all (an answer carries its request's method, whichever it is).
  std::uint16_t MethodNumber() const noexcept { return FMethodNumber; }
  void SetMethodNumber(std::uint16_t value) noexcept {
    FMethodNumber = static_cast<std::uint16_t>(value & 0x0FFF);
    FMessageType_Method = FMethodNumber == stmmBinding ? stmmBinding : stmmUnknown;
  }
  std::uint32_t MagicCookie() const noexcept { return FMagicCookie; }
  void SetMagicCookie(std::uint32_t value) noexcept { FMagicCookie = value; }
  std::uint16_t MessageLength() const noexcept { return FMessageLength; }
  void SetMessageLength(std::uint16_t value) noexcept { FMessageLength = value; }
  std::uint16_t MessageType() const noexcept { return FMessageType; }
  void SetMessageType(std::uint16_t value) noexcept { FMessageType = value; }
  const TqelTransactionId& TransactionId() const noexcept { return FTransactionId; }
  // Takes exactly 12 bytes; anything else fails with "Invalid Transaction Id".
  void SetTransactionId(ByteSpan value);

  // The transaction id as text: one character per byte (its code point), up to the first
  // zero byte. The key under which requests, retransmissions and integrity keys are filed.
  std::string TransactionIdString() const;

  // Parses bytes 0..19. Type, length and cookie are taken first (0 where they do not fit);
  // fewer than 20 bytes then fail with "Invalid Header Format", leaving the id as it was.
  void Read(ByteSpan aBytes);
  // The 20 header bytes: the type composed from class and method, then MessageLength and
  // MagicCookie as they stand, then the transaction id.
  TqelBytes Write() const;
  void WriteTo(TqelBytes& out) const;

 private:
  std::uint32_t FMagicCookie = 0;
  TqelStunMessageClass FMessageType_Class = stmcRequest;
  std::uint16_t FMessageLength = 0;
  std::uint16_t FMessageType = 0;
  TqelStunMessageMethod FMessageType_Method = stmmUnknown;
  std::uint16_t FMethodNumber = stmmUnknown;
  TqelTransactionId FTransactionId{};
};

// ---------------------------------------------------------------------------------------
// Value helpers

TqelBytes TextToBytes(std::string_view text);
// count bytes from start, clipped to the bytes given.
std::string BytesToText(ByteSpan bytes, std::size_t start, std::size_t count);
// Four dotted decimal parts (0..255 each; parts after the fourth are ignored), xor-ed with
// the big-endian bytes of aKey when it is not 0.
std::array<std::uint8_t, 4> IPv4ToBytes(std::string_view aAddress, std::uint32_t aKey);
// Standard IPv6 text, xor-ed with aKey's 4 bytes followed by the transaction id (missing
// id bytes count as zero) when aKey is not 0.
std::array<std::uint8_t, 16> IPv6ToBytes(std::string_view aAddress, std::uint32_t aKey, ByteSpan aTransactionId);

// ---------------------------------------------------------------------------------------
// Attributes

class TqelSTUN_Attribute {
 public:
  TqelSTUN_Attribute() = default;
  TqelSTUN_Attribute(const TqelSTUN_Attribute&) = delete;
  TqelSTUN_Attribute& operator=(const TqelSTUN_Attribute&) = delete;
  virtual ~TqelSTUN_Attribute() = default;
  // Attributes live for one message; they come from the thread's small-object pool.
  QEL_POOLED_NEW

  TqelStunMessageAttribute AttributeType() const noexcept { return FAttributeType; }
  void SetAttributeType(TqelStunMessageAttribute value) noexcept { FAttributeType = value; }
  std::uint16_t AttributeLength() const noexcept { return FAttributeLength; }
  void SetAttributeLength(std::uint16_t value) noexcept { FAttributeLength = value; }
  // The address as text. A read attribute keeps the address it decoded as bytes and makes
  // the text on first use (most readers never ask for most addresses); safe from several
  // threads at once, like any other const member.
  const std::string& Address() const {
    if (FAddressState.load(std::memory_order_acquire) != kAddressReady) FormatPendingAddress();
    return FAddress;
  }
  void SetAddress(std::string value) {
    FAddress = std::move(value);
    FAddressBytesFamily = 0;
    FAddressState.store(kAddressReady, std::memory_order_relaxed);
  }
  // The address from its bytes in network order (4 for IPv4, 16 for IPv6), as a socket
  // layer holds it: written to the wire as they are; the text is made only if asked for.
  // Other lengths are refused (EqelSTUNError). The family field is set apart, as ever.
  void SetAddressBytes(ByteSpan value);
  std::uint16_t Family() const noexcept { return FFamily; }
  void SetFamily(std::uint16_t value) noexcept { FFamily = value; }
  // The family field as an IP version (2 is IPv6, anything else reads as IPv4), and the
  // field set from one.
  TIdIPVersion IPVersion() const noexcept { return FFamily == 2 ? Id_IPv6 : Id_IPv4; }
  void SetIPVersion(TIdIPVersion value) noexcept { FFamily = value == Id_IPv6 ? 2 : 1; }
  std::uint16_t Port() const noexcept { return FPort; }
  void SetPort(std::uint16_t value) noexcept { FPort = value; }

  // The value's length rounded up to a multiple of 4.
  virtual std::size_t GetPaddedLength() const;
  // Reads the attribute that starts at aOffset in the message bytes and returns in aOffset
  // the start of the next one (value stepped over by its declared length, then aligned).
  virtual void Read(ByteSpan Value, std::size_t& aOffset);
  // The whole type-length-value bytes, padded with zeros to a multiple of 4.
  virtual TqelBytes Write() const;
  // Appends Write's bytes to out.
  void WriteTo(TqelBytes& out) const;
  // Writes Write's bytes into dst, which holds at least 4 + GetPaddedLength() bytes that
  // are zero; returns the count written.
  std::size_t WriteInto(std::span<std::uint8_t> dst) const;

 protected:
  explicit TqelSTUN_Attribute(TqelStunMessageAttribute kind) noexcept : FAttributeType(kind) {}

  // The value codec of the kind. The base has no value: reading decodes nothing and
  // writing writes nothing. DoReadValue gets exactly the declared value bytes;
  // DoWriteValue gets a writer of exactly DoValueLength bytes.
  virtual std::size_t DoValueLength() const { return 0; }
  virtual void DoWriteValue(TqelByteWriter& /*out*/) const {}
  virtual void DoReadValue(ByteSpan /*value*/) {}

  // Address layout shared by the address kinds; xorKey 0 writes and reads in clear.
  std::size_t AddressValueLength() const noexcept;
  void WriteAddressValue(TqelByteWriter& out, std::uint32_t xorKey, ByteSpan transactionId) const;
  void ReadAddressValue(ByteSpan value, std::uint32_t xorKey, ByteSpan transactionId);

  [[noreturn]] static void FailLength();

  // The type-length header of the attribute at start: its value's bounds, checked to lie
  // within bytes, and where the next attribute starts.
  struct TqelSTUN_AttributeExtent {
    std::uint16_t Code;
    std::uint16_t Length;
    std::size_t ValueStart;
    std::size_t Next;
  };
  static TqelSTUN_AttributeExtent ExtentAt(ByteSpan bytes, std::size_t start);

 private:
  // The message's reader has parsed and bounds-checked the type and length already; it
  // makes and reads each attribute through ReadAttributeAs, one direct call per kind.
  friend class TqelSTUN_Message;
  template <typename T>
  friend std::unique_ptr<TqelSTUN_Attribute> ReadAttributeAs(ByteSpan value, const TqelTransactionId& transactionId);

  void FormatPendingAddress() const;

  // FAddress is written by a const reader only after it moved FAddressState from pending
  // to formatting (one reader wins), and published by storing ready (release).
  enum : std::uint8_t { kAddressReady, kAddressPending, kAddressFormatting };
  mutable std::string FAddress;
  std::array<std::uint8_t, 16> FAddressBytes{};  // decoded (clear) address of a read attribute
  std::uint8_t FAddressBytesFamily = 0;          // 1: the first 4 bytes count; 2: all 16
  mutable std::atomic<std::uint8_t> FAddressState{kAddressReady};
  std::uint16_t FFamily = 0;
  std::uint16_t FPort = 0;
  TqelStunMessageAttribute FAttributeType = stmaMapped_None;
  std::uint16_t FAttributeLength = 0;
};

using TqelSTUN_AttributePtr = std::unique_ptr<TqelSTUN_Attribute>;
// The "class" of a kind: makes a fresh attribute object of it.
using TqelSTUN_AttributeClass = TqelSTUN_AttributePtr (*)();

class TqelSTUN_Attribute_None : public TqelSTUN_Attribute {
 public:
  static constexpr TqelStunMessageAttribute Kind = stmaMapped_None;
  TqelSTUN_Attribute_None() noexcept : TqelSTUN_Attribute(Kind) {}
};

class TqelSTUN_Attribute_MAPPED_ADDRESS : public TqelSTUN_Attribute {
 public:
  static constexpr TqelStunMessageAttribute Kind = stmaMapped_Address;
  TqelSTUN_Attribute_MAPPED_ADDRESS() noexcept : TqelSTUN_Attribute(Kind) {}

 protected:
  explicit TqelSTUN_Attribute_MAPPED_ADDRESS(TqelStunMessageAttribute kind) noexcept : TqelSTUN_Attribute(kind) {}
  std::size_t DoValueLength() const override { return AddressValueLength(); }
  void DoWriteValue(TqelByteWriter& out) const override { WriteAddressValue(out, 0, {}); }
  void DoReadValue(ByteSpan value) override { ReadAddressValue(value, 0, {}); }
};

class TqelSTUN_Attribute_XOR_MAPPED_ADDRESS : public TqelSTUN_Attribute {
 public:
  static constexpr TqelStunMessageAttribute Kind = stmaXOR_Mapped_Address;
  TqelSTUN_Attribute_XOR_MAPPED_ADDRESS() noexcept : TqelSTUN_Attribute(Kind) {}

  // The message's transaction id, part of the IPv6 key. Holds up to 12 bytes; an empty
  // value clears it.
  ByteSpan TransactionId() const noexcept { return {FTransactionId.data(), FTransactionIdSize}; }
  void SetTransactionId(ByteSpan value) noexcept;
  void SetTransactionId(const TqelTransactionId& value) noexcept {
    FTransactionId = value;
    FTransactionIdSize = static_cast<std::uint8_t>(value.size());
  }

 protected:
  std::size_t DoValueLength() const override { return AddressValueLength(); }
  void DoWriteValue(TqelByteWriter& out) const override { WriteAddressValue(out, kStunMagicCookie, TransactionId()); }
  void DoReadValue(ByteSpan value) override { ReadAddressValue(value, kStunMagicCookie, TransactionId()); }

 private:
  TqelTransactionId FTransactionId{};
  std::uint8_t FTransactionIdSize = 0;
};

// Shared by the kinds whose value is UTF-8 text, taken and written without normalisation.
class TqelSTUN_Attribute_Text : public TqelSTUN_Attribute {
 protected:
  explicit TqelSTUN_Attribute_Text(TqelStunMessageAttribute kind) noexcept : TqelSTUN_Attribute(kind) {}
  std::size_t DoValueLength() const override { return FText.size(); }
  void DoWriteValue(TqelByteWriter& out) const override { out.Bytes(AsBytes(FText)); }
  void DoReadValue(ByteSpan value) override { FText.assign(reinterpret_cast<const char*>(value.data()), value.size()); }
  std::string FText;
};

#define QEL_STUN_TEXT_ATTRIBUTE(ClassName, KindValue, Property)                    \
  class ClassName : public TqelSTUN_Attribute_Text {                               \
   public:                                                                          \
    static constexpr TqelStunMessageAttribute Kind = KindValue;                    \
    ClassName() noexcept : TqelSTUN_Attribute_Text(Kind) {}                        \
    const std::string& Property() const noexcept { return FText; }                 \
    void Set##Property(std::string value) { FText = std::move(value); }            \
  }

QEL_STUN_TEXT_ATTRIBUTE(TqelSTUN_Attribute_USERNAME, stmaUsername, Username);
QEL_STUN_TEXT_ATTRIBUTE(TqelSTUN_Attribute_REALM, stmaRealm, Realm);
QEL_STUN_TEXT_ATTRIBUTE(TqelSTUN_Attribute_NONCE, stmaNonce, Nonce);
QEL_STUN_TEXT_ATTRIBUTE(TqelSTUN_Attribute_SOFTWARE, stmaSoftware, Software);
QEL_STUN_TEXT_ATTRIBUTE(TqelSTUN_Attribute_Alternate_Domain, stmaAlternate_Domain, Domain);
#undef QEL_STUN_TEXT_ATTRIBUTE

// Shared by MESSAGE-INTEGRITY and MESSAGE-INTEGRITY-SHA256: the MAC payload and the key
// (never written to the wire). A message's Write computes the payload with the key; a
// message's Read stores the key the payload was checked with.
class TqelSTUN_Attribute_Integrity : public TqelSTUN_Attribute {
 public:
  const TqelBytes& Key() const noexcept { return FKey; }
  void SetKey(ByteSpan value) { FKey.assign(value.begin(), value.end()); }
  const TqelBytes& PayLoad() const noexcept { return FPayLoad; }
  void SetPayLoad(ByteSpan value) { FPayLoad.assign(value.begin(), value.end()); }

 protected:
  TqelSTUN_Attribute_Integrity(TqelStunMessageAttribute kind, std::size_t payloadSize)
      : TqelSTUN_Attribute(kind), FPayLoad(payloadSize, 0) {}
  std::size_t DoValueLength() const override { return FPayLoad.size(); }
  void DoWriteValue(TqelByteWriter& out) const override { out.Bytes(FPayLoad); }
  void DoReadValue(ByteSpan value) override { SetPayLoad(value); }

 private:
  TqelBytes FKey;
  TqelBytes FPayLoad;
};

class TqelSTUN_Attribute_MESSAGE_INTEGRITY : public TqelSTUN_Attribute_Integrity {
 public:
  static constexpr TqelStunMessageAttribute Kind = stmaMesssage_Integrity;
  TqelSTUN_Attribute_MESSAGE_INTEGRITY() : TqelSTUN_Attribute_Integrity(Kind, 20) {}
};

class TqelSTUN_Attribute_MESSAGE_INTEGRITY_SHA256 : public TqelSTUN_Attribute_Integrity {
 public:
  static constexpr TqelStunMessageAttribute Kind = stmaMesssage_Integrity_SHA256;
  TqelSTUN_Attribute_MESSAGE_INTEGRITY_SHA256() : TqelSTUN_Attribute_Integrity(Kind, 32) {}
};

class TqelSTUN_Attribute_FINGERPRINT : public TqelSTUN_Attribute {
 public:
  static constexpr TqelStunMessageAttribute Kind = stmaFingerprint;
  TqelSTUN_Attribute_FINGERPRINT() noexcept : TqelSTUN_Attribute(Kind) {}
  std::uint32_t Fingerprint() const noexcept { return FFingerprint; }
  void SetFingerprint(std::uint32_t value) noexcept { FFingerprint = value; }

 protected:
  std::size_t DoValueLength() const override { return 4; }
  void DoWriteValue(TqelByteWriter& out) const override { out.Cardinal(FFingerprint); }
  void DoReadValue(ByteSpan value) override;

 private:
  std::uint32_t FFingerprint = 0;
};

class TqelSTUN_Attribute_ERROR_CODE : public TqelSTUN_Attribute {
 public:
  static constexpr TqelStunMessageAttribute Kind = stmaError_Code;
  TqelSTUN_Attribute_ERROR_CODE() noexcept : TqelSTUN_Attribute(Kind) {}
  std::uint16_t Code() const noexcept { return FCode; }
  void SetCode(std::uint16_t value) noexcept { FCode = value; }
  const std::string& Reason() const noexcept { return FReason; }
  void SetReason(std::string value) { FReason = std::move(value); }

 protected:
  std::size_t DoValueLength() const override { return 4 + FReason.size(); }
  void DoWriteValue(TqelByteWriter& out) const override;
  void DoReadValue(ByteSpan value) override;

 private:
  std::uint16_t FCode = 0;
  std::string FReason;
};

class TqelSTUN_Attribute_UNKNOWN_ATTRIBUTES : public TqelSTUN_Attribute {
 public:
  static constexpr TqelStunMessageAttribute Kind = stmaUnknown_Attributes;
  TqelSTUN_Attribute_UNKNOWN_ATTRIBUTES() noexcept : TqelSTUN_Attribute(Kind) {}
  TqelStunMessageAttributes UnknownAttributes() const noexcept { return FUnknownAttributes; }
  void SetUnknownAttributes(TqelStunMessageAttributes value) noexcept { FUnknownAttributes = value; }
  // Type codes outside the kind table, written after the kinds (and read back as such).
  const std::vector<std::uint16_t>& UnknownCodes() const noexcept { return FUnknownCodes; }
  void SetUnknownCodes(std::vector<std::uint16_t> value) { FUnknownCodes = std::move(value); }

 protected:
  std::size_t DoValueLength() const override;
  void DoWriteValue(TqelByteWriter& out) const override;
  void DoReadValue(ByteSpan value) override;

 private:
  TqelStunMessageAttributes FUnknownAttributes;
  std::vector<std::uint16_t> FUnknownCodes;
};

#define QEL_STUN_PLAIN_ATTRIBUTE(ClassName, BaseName, KindValue)             \
  class ClassName : public BaseName {                                         \
   public:                                                                    \
    static constexpr TqelStunMessageAttribute Kind = KindValue;              \
    ClassName() noexcept : BaseName(Kind) {}                                 \
  }

// Address kinds that add nothing to MAPPED-ADDRESS.
QEL_STUN_PLAIN_ATTRIBUTE(TqelSTUN_Attribute_ALTERNATE_SERVER, TqelSTUN_Attribute_MAPPED_ADDRESS, stmaAlternate_Server);
QEL_STUN_PLAIN_ATTRIBUTE(TqelSTUN_Attribute_RESPONSE_ORIGIN, TqelSTUN_Attribute_MAPPED_ADDRESS, stmaResponse_Origin);
QEL_STUN_PLAIN_ATTRIBUTE(TqelSTUN_Attribute_OTHER_ADDRESS, TqelSTUN_Attribute_MAPPED_ADDRESS, stmaOther_Address);
QEL_STUN_PLAIN_ATTRIBUTE(TqelSTUN_Attribute_SOURCE_ADDRESS, TqelSTUN_Attribute_MAPPED_ADDRESS, stmaSource_Address);
QEL_STUN_PLAIN_ATTRIBUTE(TqelSTUN_Attribute_CHANGED_ADDRESS, TqelSTUN_Attribute_MAPPED_ADDRESS, stmaChanged_Address);
// Kinds written with an empty value and stepped over when read.
QEL_STUN_PLAIN_ATTRIBUTE(TqelSTUN_Attribute_PADDING, TqelSTUN_Attribute, stmaPadding);
QEL_STUN_PLAIN_ATTRIBUTE(TqelSTUN_Attribute_CACHE_TIMEOUT, TqelSTUN_Attribute, stmaCache_Timeout);
// Kinds that are carried but never decoded or written with a value.
QEL_STUN_PLAIN_ATTRIBUTE(TqelSTUN_Attribute_Password_Algorithm, TqelSTUN_Attribute, stmaPassword_Algorithm);
QEL_STUN_PLAIN_ATTRIBUTE(TqelSTUN_Attribute_Userhash, TqelSTUN_Attribute, stmaUserhash);
#undef QEL_STUN_PLAIN_ATTRIBUTE

// The flags of a behaviour-discovery request: answer from the other IP address, the other
// port, or both. A 4-byte value; an empty one (as older writers sent) reads as no flags.
class TqelSTUN_Attribute_CHANGE_REQUEST : public TqelSTUN_Attribute {
 public:
  static constexpr TqelStunMessageAttribute Kind = stmaChange_Request;
  static constexpr std::uint32_t kChangeIP = 0x04;
  static constexpr std::uint32_t kChangePort = 0x02;
  TqelSTUN_Attribute_CHANGE_REQUEST() noexcept : TqelSTUN_Attribute(Kind) {}
  std::uint32_t Flags() const noexcept { return FFlags; }
  void SetFlags(std::uint32_t value) noexcept { FFlags = value; }
  bool ChangeIP() const noexcept { return (FFlags & kChangeIP) != 0; }
  bool ChangePort() const noexcept { return (FFlags & kChangePort) != 0; }

 protected:
  std::size_t DoValueLength() const override { return 4; }
  void DoWriteValue(TqelByteWriter& out) const override { out.Cardinal(FFlags); }
  void DoReadValue(ByteSpan value) override;

 private:
  std::uint32_t FFlags = 0;
};

// The port a response is to be sent to (at the request's source address): a 16-bit port
// and two bytes of padding.
class TqelSTUN_Attribute_RESPONSE_PORT : public TqelSTUN_Attribute {
 public:
  static constexpr TqelStunMessageAttribute Kind = stmaResponse_Port;
  TqelSTUN_Attribute_RESPONSE_PORT() noexcept : TqelSTUN_Attribute(Kind) {}
  std::uint16_t ResponsePort() const noexcept { return FResponsePort; }
  void SetResponsePort(std::uint16_t value) noexcept { FResponsePort = value; }

 protected:
  std::size_t DoValueLength() const override { return 4; }
  void DoWriteValue(TqelByteWriter& out) const override {
    out.Word(FResponsePort);
    out.Word(0);
  }
  void DoReadValue(ByteSpan value) override;

 private:
  std::uint16_t FResponsePort = 0;
};

// Carries the address layout it inherits. Its real value is a list of algorithms, which
// may be shorter than an address; such a value is not an error: only what fits is taken.
class TqelSTUN_Attribute_Password_Algorithms : public TqelSTUN_Attribute_MAPPED_ADDRESS {
 public:
  static constexpr TqelStunMessageAttribute Kind = stmaPassword_Algorithms;
  TqelSTUN_Attribute_Password_Algorithms() noexcept : TqelSTUN_Attribute_MAPPED_ADDRESS(Kind) {}

 protected:
  void DoReadValue(ByteSpan value) override;
};

// PRIORITY of an ICE connectivity check: the priority the checking agent would give a
// peer-reflexive candidate learned from it. A 4-byte value.
class TqelSTUN_Attribute_PRIORITY : public TqelSTUN_Attribute {
 public:
  static constexpr TqelStunMessageAttribute Kind = stmaPriority;
  TqelSTUN_Attribute_PRIORITY() noexcept : TqelSTUN_Attribute(Kind) {}
  std::uint32_t Priority() const noexcept { return FPriority; }
  void SetPriority(std::uint32_t value) noexcept { FPriority = value; }

 protected:
  std::size_t DoValueLength() const override { return 4; }
  void DoWriteValue(TqelByteWriter& out) const override { out.Cardinal(FPriority); }
  void DoReadValue(ByteSpan value) override;

 private:
  std::uint32_t FPriority = 0;
};

// USE-CANDIDATE: the controlling agent nominates the pair being checked. No value.
class TqelSTUN_Attribute_USE_CANDIDATE : public TqelSTUN_Attribute {
 public:
  static constexpr TqelStunMessageAttribute Kind = stmaUse_Candidate;
  TqelSTUN_Attribute_USE_CANDIDATE() noexcept : TqelSTUN_Attribute(Kind) {}
};

// Shared by ICE-CONTROLLED and ICE-CONTROLLING: the agent's role and its 64-bit
// tie-breaker. An 8-byte value.
class TqelSTUN_Attribute_IceRole : public TqelSTUN_Attribute {
 public:
  std::uint64_t TieBreaker() const noexcept { return FTieBreaker; }
  void SetTieBreaker(std::uint64_t value) noexcept { FTieBreaker = value; }

 protected:
  explicit TqelSTUN_Attribute_IceRole(TqelStunMessageAttribute kind) noexcept : TqelSTUN_Attribute(kind) {}
  std::size_t DoValueLength() const override { return 8; }
  void DoWriteValue(TqelByteWriter& out) const override {
    out.Cardinal(static_cast<std::uint32_t>(FTieBreaker >> 32));
    out.Cardinal(static_cast<std::uint32_t>(FTieBreaker));
  }
  void DoReadValue(ByteSpan value) override;

 private:
  std::uint64_t FTieBreaker = 0;
};

class TqelSTUN_Attribute_ICE_CONTROLLED : public TqelSTUN_Attribute_IceRole {
 public:
  static constexpr TqelStunMessageAttribute Kind = stmaIce_Controlled;
  TqelSTUN_Attribute_ICE_CONTROLLED() noexcept : TqelSTUN_Attribute_IceRole(Kind) {}
};

class TqelSTUN_Attribute_ICE_CONTROLLING : public TqelSTUN_Attribute_IceRole {
 public:
  static constexpr TqelStunMessageAttribute Kind = stmaIce_Controlling;
  TqelSTUN_Attribute_ICE_CONTROLLING() noexcept : TqelSTUN_Attribute_IceRole(Kind) {}
};

// The class of a kind (TqelSTUN_Attribute_None for stmaMapped_None).
TqelSTUN_AttributeClass AttributeClass(TqelStunMessageAttribute kind) noexcept;

// ---------------------------------------------------------------------------------------
// Attribute list: ordered, owns its attributes.

// Walks a list of owning pointers, yielding each as a plain pointer: T* from a mutable
// list, const T* from a const one, so nothing reached through a const message changes it.
template <typename T, typename Base>
class TqelOwnedIterator {
 public:
  using iterator_concept = std::random_access_iterator_tag;
  using iterator_category = std::input_iterator_tag;  // its reference is a value
  using value_type = T*;
  using difference_type = std::ptrdiff_t;
  using reference = T*;

  TqelOwnedIterator() = default;
  explicit TqelOwnedIterator(Base it) noexcept : FIt(it) {}
  T* operator*() const noexcept { return FIt->get(); }
  T* operator[](difference_type n) const noexcept { return FIt[n].get(); }
  TqelOwnedIterator& operator++() noexcept {
    ++FIt;
    return *this;
  }
  TqelOwnedIterator operator++(int) noexcept { return TqelOwnedIterator(FIt++); }
  TqelOwnedIterator& operator--() noexcept {
    --FIt;
    return *this;
  }
  TqelOwnedIterator operator--(int) noexcept { return TqelOwnedIterator(FIt--); }
  TqelOwnedIterator& operator+=(difference_type n) noexcept {
    FIt += n;
    return *this;
  }
  TqelOwnedIterator& operator-=(difference_type n) noexcept {
    FIt -= n;
    return *this;
  }
  friend TqelOwnedIterator operator+(TqelOwnedIterator i, difference_type n) noexcept { return i += n; }
  friend TqelOwnedIterator operator+(difference_type n, TqelOwnedIterator i) noexcept { return i += n; }
  friend TqelOwnedIterator operator-(TqelOwnedIterator i, difference_type n) noexcept { return i -= n; }
  friend difference_type operator-(const TqelOwnedIterator& a, const TqelOwnedIterator& b) noexcept {
    return a.FIt - b.FIt;
  }
  friend bool operator==(const TqelOwnedIterator& a, const TqelOwnedIterator& b) noexcept { return a.FIt == b.FIt; }
  friend auto operator<=>(const TqelOwnedIterator& a, const TqelOwnedIterator& b) noexcept { return a.FIt <=> b.FIt; }

 private:
  Base FIt{};
};

class TqelSTUN_AttributeList {
  using Storage = std::vector<TqelSTUN_AttributePtr, PoolAllocator<TqelSTUN_AttributePtr>>;

 public:
  using iterator = TqelOwnedIterator<TqelSTUN_Attribute, Storage::const_iterator>;
  using const_iterator = TqelOwnedIterator<const TqelSTUN_Attribute, Storage::const_iterator>;

  TqelSTUN_AttributeList() = default;
  TqelSTUN_AttributeList(const TqelSTUN_AttributeList&) = delete;
  TqelSTUN_AttributeList& operator=(const TqelSTUN_AttributeList&) = delete;

  TqelSTUN_Attribute& Add(TqelSTUN_AttributePtr attribute) {
    if (!attribute) FailNil();
    if (FItems.capacity() == 0) FItems.reserve(8);  // one allocation for a usual message
    FItems.push_back(std::move(attribute));
    return *FItems.back();
  }
  // Makes an attribute of class T, appends it and returns it for filling in.
  template <typename T>
  T& Add() {
    auto p = std::make_unique<T>();
    T& ref = *p;
    Add(std::move(p));
    return ref;
  }

  std::size_t Count() const noexcept { return FItems.size(); }
  // The attribute at index; a bad index raises std::out_of_range.
  TqelSTUN_Attribute& Items(std::size_t index) { return *FItems.at(index); }
  const TqelSTUN_Attribute& Items(std::size_t index) const { return *FItems.at(index); }
  // In wire order: `for (const auto* a : list)`.
  iterator begin() noexcept { return iterator(FItems.cbegin()); }
  iterator end() noexcept { return iterator(FItems.cend()); }
  const_iterator begin() const noexcept { return const_iterator(FItems.cbegin()); }
  const_iterator end() const noexcept { return const_iterator(FItems.cend()); }
  void Clear() noexcept { FItems.clear(); }

  // The first attribute of kind aType in list order, or nullptr.
  TqelSTUN_Attribute* GetAttribute(TqelStunMessageAttribute aType) noexcept { return Find(aType); }
  const TqelSTUN_Attribute* GetAttribute(TqelStunMessageAttribute aType) const noexcept { return Find(aType); }
  // The same, typed; nullptr also when the first of that kind is not of class T.
  template <typename T>
  T* Get() noexcept {
    return As<T>(Find(T::Kind));
  }
  template <typename T>
  const T* Get() const noexcept {
    return As<T>(Find(T::Kind));
  }

  // The sum over the list of (padded value length + 4): the bytes Write gives.
  std::size_t PaddedLength() const;
  TqelBytes Write() const;
  void WriteTo(TqelBytes& out) const;

 private:
  [[noreturn]] static void FailNil();
  TqelSTUN_Attribute* Find(TqelStunMessageAttribute aType) const noexcept;
  template <typename T>
  static T* As(TqelSTUN_Attribute* a) noexcept {
    // Read attributes are exactly the class of their kind: skip the cast's search then.
    if (a != nullptr && typeid(*a) == typeid(T)) return static_cast<T*>(a);
    return dynamic_cast<T*>(a);
  }
  Storage FItems;
};

// ---------------------------------------------------------------------------------------
// Message

class TqelSTUN_Message;

using TqelSTUNRequestMessageIntegrityKeyEvent =
    std::function<void(TqelSTUN_Message* Sender, const std::string& aTransactionId, TqelBytes& MessageIntegrityKey)>;
using TqelSTUNRequestMessageIntegrityPasswordEvent = std::function<void(
    TqelSTUN_Message* Sender, const std::string& aUsername, const std::string& aRealm, std::string& Password)>;

class TqelSTUN_Message {
 public:
  TqelSTUN_Message() = default;
  TqelSTUN_Message(const TqelSTUN_Message&) = delete;
  TqelSTUN_Message& operator=(const TqelSTUN_Message&) = delete;
  virtual ~TqelSTUN_Message() = default;

  TqelSTUN_Header& Header() noexcept { return FHeader; }
  const TqelSTUN_Header& Header() const noexcept { return FHeader; }
  TqelSTUN_AttributeList& Attributes() noexcept { return FAttributes; }
  const TqelSTUN_AttributeList& Attributes() const noexcept { return FAttributes; }

  // Writing: stfsFingerprintValid asks Write for integrity (when credentials are set) and
  // a FINGERPRINT. Reading: the result of the FINGERPRINT check.
  TqelStunFingerprintState Fingerprint() const noexcept { return FFingerprint; }
  void SetFingerprint(TqelStunFingerprintState value) noexcept { FFingerprint = value; }
  // Reading: the verdict of the last integrity attribute checked, either kind (a
  // MESSAGE-INTEGRITY-SHA256, which follows a MESSAGE-INTEGRITY, decides when both are there).
  TqelStunMessageIntegrityState MessageIntegrity() const noexcept { return FMessageIntegrity; }
  void SetMessageIntegrity(TqelStunMessageIntegrityState value) noexcept { FMessageIntegrity = value; }
  // Reading: the result of the MESSAGE-INTEGRITY-SHA256 check alone (stisNone without one).
  TqelStunMessageIntegrityState MessageIntegritySHA256() const noexcept { return FMessageIntegritySHA256; }
  void SetMessageIntegritySHA256(TqelStunMessageIntegrityState value) noexcept { FMessageIntegritySHA256 = value; }
  // Writing: the mechanism with which Write adds integrity. Reading: with
  // stauShortTermCredential the integrity attributes are checked under the short-term key
  // (the password; for MESSAGE-INTEGRITY also MD5 of it, an older rule) with USERNAME
  // alone; otherwise REALM and NONCE ask for the long-term key, and without them only a
  // MESSAGE-INTEGRITY-SHA256 is checked (under the password).
  TqelStunCredentials Credentials() const noexcept { return FCredentials; }
  void SetCredentials(TqelStunCredentials value) noexcept { FCredentials = value; }
  // Writing with credentials: add a MESSAGE-INTEGRITY-SHA256 after the MESSAGE-INTEGRITY,
  // under the same key. Off by default: a peer that does not know the kind refuses the
  // request (it is comprehension-required), so only ask for it when the peer supports it.
  bool WriteIntegritySHA256() const noexcept { return FWriteIntegritySHA256; }
  void SetWriteIntegritySHA256(bool value) noexcept { FWriteIntegritySHA256 = value; }
  const std::string& Nonce() const noexcept { return FNonce; }
  void SetNonce(std::string value) { FNonce = std::move(value); }
  const std::string& Password() const noexcept { return FPassword; }
  void SetPassword(std::string value) { FPassword = std::move(value); }
  const std::string& Realm() const noexcept { return FRealm; }
  void SetRealm(std::string value) { FRealm = std::move(value); }
  const std::string& Username() const noexcept { return FUsername; }
  void SetUsername(std::string value) { FUsername = std::move(value); }

  const TqelSTUNRequestMessageIntegrityKeyEvent& OnRequestMessageIntegrityKey() const noexcept {
    return FOnRequestMessageIntegrityKey;
  }
  void SetOnRequestMessageIntegrityKey(TqelSTUNRequestMessageIntegrityKeyEvent handler) {
    FOnRequestMessageIntegrityKey = std::move(handler);
  }
  const TqelSTUNRequestMessageIntegrityPasswordEvent& OnRequestMessageIntegrityPassword() const noexcept {
    return FOnRequestMessageIntegrityPassword;
  }
  void SetOnRequestMessageIntegrityPassword(TqelSTUNRequestMessageIntegrityPasswordEvent handler) {
    FOnRequestMessageIntegrityPassword = std::move(handler);
  }

  // The message as bytes, computed afresh on every call from what the message holds: the
  // same message always gives the same bytes, and nothing in it changes.
  //  - The header's length field is the length of what is written (Header().MessageLength()
  //    is left as it was set or read).
  //  - Attributes go out in list order, except FINGERPRINT, which is never taken from the
  //    list. A MESSAGE-INTEGRITY or MESSAGE-INTEGRITY-SHA256 of the list is computed where
  //    it stands with its Key (one without a key goes out as it holds).
  //  - With Fingerprint = stfsFingerprintValid, then: when credentials are set, USERNAME,
  //    REALM and NONCE (long-term), MESSAGE-INTEGRITY and, with WriteIntegritySHA256,
  //    MESSAGE-INTEGRITY-SHA256, both under MessageIntegrityKey; last a FINGERPRINT.
  // Fails with "Invalid Message Length" past 65535 attribute bytes, or as an attribute's
  // value codec does.
  virtual TqelBytes Write() const;
  // What Write gives, into out: its content is replaced and its storage reused, so a
  // caller that writes message after message into one buffer allocates nothing.
  void WriteTo(TqelBytes& out) const;

  // The key of the integrity attributes that Write adds with the current credentials: MD5
  // of user:realm:password (long-term) or the password itself (short-term). Empty when
  // Write adds none (no credentials, or Fingerprint is not stfsFingerprintValid).
  TqelBytes MessageIntegrityKey() const;

  // Parses one received datagram into this fresh message (the header's class and method
  // taken from its type; a method other than Binding as stmmUnknown, its number in
  // MethodNumber), checking FINGERPRINT and the integrity attributes it meets (results in
  // Fingerprint, MessageIntegrity and MessageIntegritySHA256). A checked integrity attribute keeps the key it was checked
  // with, so the message writes again as it was read.
  void Read(ByteSpan Bytes);
  // The type codes of the attributes Read stepped over because the kind table does not
  // know them (before any MESSAGE-INTEGRITY, in wire order): a receiver refuses those in
  // the comprehension-required range 0x0000-0x7FFF.
  const std::vector<std::uint16_t>& SkippedAttributeTypes() const noexcept { return FSkippedAttributeTypes; }

 protected:
  // Appends the header and every attribute of the list to out, computing the list's
  // integrity attributes and leaving out its FINGERPRINTs; the length field is set by the
  // caller.
  virtual void DoWrite(TqelBytes& out) const;
  void DoWriteMessageIntegrity(TqelBytes& out) const;
  void DoWriteFingerprint(TqelBytes& out) const;
  void DoReadHeader(ByteSpan bytes);
  void DoReadAttributes(ByteSpan bytes);
  void DoValidateMessageIntegrity(TqelSTUN_Attribute_Integrity& attribute, ByteSpan bytes, std::size_t attributeStart,
                                  std::size_t attributeEnd);
  bool DoValidateFingerprint(const TqelSTUN_Attribute_FINGERPRINT& attribute, ByteSpan bytes) const;

 private:
  // The key text of the current credentials: user:realm:password or the password.
  std::string KeyText() const;
  // Appends an integrity attribute's bytes to out, its MAC taken over out with the length
  // field patched to end where the attribute ends.
  static void AppendIntegrity(TqelBytes& out, TqelStunMessageAttribute kind, ByteSpan key);

  TqelSTUN_AttributeList FAttributes;
  TqelStunFingerprintState FFingerprint = stfsNone;
  TqelStunCredentials FCredentials = stauNone;
  bool FWriteIntegritySHA256 = false;
  TqelSTUN_Header FHeader;
  TqelStunMessageIntegrityState FMessageIntegrity = stisNone;
  TqelStunMessageIntegrityState FMessageIntegritySHA256 = stisNone;
  // The key the integrity checks of one read made: the lookup and the digest run once,
  // however many integrity attributes the message carries. Each read starts without it.
  TqelBytes FReadKey;
  bool FReadKeyMade = false;
  std::string FNonce;
  std::string FPassword;
  std::string FRealm;
  std::string FUsername;
  std::vector<std::uint16_t> FSkippedAttributeTypes;
  TqelSTUNRequestMessageIntegrityKeyEvent FOnRequestMessageIntegrityKey;
  TqelSTUNRequestMessageIntegrityPasswordEvent FOnRequestMessageIntegrityPassword;
};

// ---------------------------------------------------------------------------------------
// Options shared by the client and the server.

namespace fields {
struct STUNOptions {
  bool FFingerprint = false;
  bool FSoftware = true;
};
}  // namespace fields

// Fields: one list, copied whole by Assign (see the option objects of the socket layer).
class TqelSTUN_Options : public Persistent, private fields::STUNOptions {
 public:
  TqelSTUN_Options() = default;
  void Assign(const Persistent& source) override;
  const char* ClassName() const noexcept override { return "TqelSTUN_Options"; }

  // Mark written messages with a FINGERPRINT (and integrity, when credentials are set).
  bool Fingerprint() const noexcept { return FFingerprint; }
  void SetFingerprint(bool value) noexcept { FFingerprint = value; }
  // Add a SOFTWARE attribute.
  bool Software() const noexcept { return FSoftware; }
  void SetSoftware(bool value) noexcept { FSoftware = value; }
};

}  // namespace qel
