// The vocabulary of the STUN codec: enumerations, the attribute-kind table and the
// protocol constants.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "velotrix/platform/enum_set.h"

namespace qel {

enum TqelSTUNTransport : std::uint8_t { stunUDP, stunTCP };

// The ordinal is the 2-bit class of the message type.
enum TqelStunMessageClass : std::uint8_t {
  stmcRequest,
  stmcIndication,
  stmcResponseSuccess,
  stmcResponseError
};

// The ordinal is the 12-bit method number.
enum TqelStunMessageMethod : std::uint8_t { stmmUnknown, stmmBinding };

enum TqelStunMessageAttribute : std::uint8_t {
  stmaMapped_None,
  stmaMapped_Address,
  stmaXOR_Mapped_Address,
  stmaUsername,
  stmaMesssage_Integrity,
  stmaFingerprint,
  stmaError_Code,
  stmaRealm,
  stmaNonce,
  stmaUnknown_Attributes,
  stmaSoftware,
  stmaAlternate_Server,
  stmaChange_Request,
  stmaResponse_Port,
  stmaPadding,
  stmaCache_Timeout,
  stmaResponse_Origin,
  stmaOther_Address,
  stmaSource_Address,
  stmaChanged_Address,
  stmaMesssage_Integrity_SHA256,
  stmaPassword_Algorithm,
  stmaUserhash,
  stmaPassword_Algorithms,
  stmaAlternate_Domain,
  // The connectivity-check attributes of ICE.
  stmaPriority,
  stmaUse_Candidate,
  stmaIce_Controlled,
  stmaIce_Controlling
};
inline constexpr int kStunAttributeKindCount = 29;

using TqelStunMessageAttributes = EnumSet<TqelStunMessageAttribute>;

enum TqelStunFingerprintState : std::uint8_t {
  stfsNone,
  stfsFingerprintValid,
  stfsFingerprintInvalid
};

enum TqelStunMessageIntegrityState : std::uint8_t {
  stisNone,
  stisMessageIntegrityValid,
  stisMessageIntegrityInvalid,
  stisMessageIntegrityInvalidRequest
};

enum TqelStunCredentials : std::uint8_t {
  stauNone,
  stauShortTermCredential,
  stauLongTermCredential
};

// How an attribute kind's value is laid out on the wire.
enum class TqelStunValueEncoding : std::uint8_t {
  None,          // not decoded on reading, nothing written
  Address,       // family, port, address bytes
  XorAddress,    // the same, xor-ed with the magic cookie (and transaction id for IPv6)
  Text,          // UTF-8 bytes
  ErrorCode,     // zero, class, number, reason
  AttributeList, // 16-bit attribute codes
  Integrity,     // MAC payload
  Fingerprint,   // 32-bit CRC
  Flags,         // 32-bit flags
  Port,          // 16-bit port, 2 bytes of padding
  Empty,         // written empty, not decoded
  Number,        // 32-bit unsigned number
  TieBreaker     // 64-bit unsigned number
};

struct TqelStunAttributeKindInfo {
  TqelStunMessageAttribute Kind;
  std::uint16_t Code;
  TqelStunValueEncoding Encoding;
  std::string_view Name;
};

// The one table of attribute kinds, indexed by ordinal.
inline constexpr std::array<TqelStunAttributeKindInfo, kStunAttributeKindCount> kStunAttributeKinds{{
    {stmaMapped_None, 0x0000, TqelStunValueEncoding::None, "UNKNOWN"},
    {stmaMapped_Address, 0x0001, TqelStunValueEncoding::Address, "MAPPED-ADDRESS"},
    {stmaXOR_Mapped_Address, 0x0020, TqelStunValueEncoding::XorAddress, "XOR-MAPPED-ADDRESS"},
    {stmaUsername, 0x0006, TqelStunValueEncoding::Text, "USERNAME"},
    {stmaMesssage_Integrity, 0x0008, TqelStunValueEncoding::Integrity, "MESSAGE-INTEGRITY"},
    {stmaFingerprint, 0x8028, TqelStunValueEncoding::Fingerprint, "FINGERPRINT"},
    {stmaError_Code, 0x0009, TqelStunValueEncoding::ErrorCode, "ERROR-CODE"},
    {stmaRealm, 0x0014, TqelStunValueEncoding::Text, "REALM"},
    {stmaNonce, 0x0015, TqelStunValueEncoding::Text, "NONCE"},
    {stmaUnknown_Attributes, 0x000A, TqelStunValueEncoding::AttributeList, "UNKNOWN-ATTRIBUTES"},
    {stmaSoftware, 0x8022, TqelStunValueEncoding::Text, "SOFTWARE"},
    {stmaAlternate_Server, 0x8023, TqelStunValueEncoding::Address, "ALTERNATE-SERVER"},
    {stmaChange_Request, 0x0003, TqelStunValueEncoding::Flags, "CHANGE-REQUEST"},
    {stmaResponse_Port, 0x0027, TqelStunValueEncoding::Port, "RESPONSE-PORT"},
    {stmaPadding, 0x0026, TqelStunValueEncoding::Empty, "PADDING"},
    {stmaCache_Timeout, 0x8027, TqelStunValueEncoding::Empty, "CACHE-TIMEOUT"},
    {stmaResponse_Origin, 0x802B, TqelStunValueEncoding::Address, "RESPONSE-ORIGIN"},
    {stmaOther_Address, 0x802C, TqelStunValueEncoding::Address, "OTHER-ADDRESS"},
    {stmaSource_Address, 0x0004, TqelStunValueEncoding::Address, "SOURCE-ADDRESS"},
    {stmaChanged_Address, 0x0005, TqelStunValueEncoding::Address, "CHANGED-ADDRESS"},
    {stmaMesssage_Integrity_SHA256, 0x001C, TqelStunValueEncoding::Integrity, "MESSAGE-INTEGRITY-SHA256"},
    {stmaPassword_Algorithm, 0x001D, TqelStunValueEncoding::None, "PASSWORD-ALGORITHM"},
    {stmaUserhash, 0x001E, TqelStunValueEncoding::None, "USERHASH"},
    {stmaPassword_Algorithms, 0x8002, TqelStunValueEncoding::Address, "PASSWORD-ALGORITHMS"},
    {stmaAlternate_Domain, 0x8003, TqelStunValueEncoding::Text, "ALTERNATE-DOMAIN"},
    {stmaPriority, 0x0024, TqelStunValueEncoding::Number, "PRIORITY"},
    {stmaUse_Candidate, 0x0025, TqelStunValueEncoding::Empty, "USE-CANDIDATE"},
    {stmaIce_Controlled, 0x8029, TqelStunValueEncoding::TieBreaker, "ICE-CONTROLLED"},
    {stmaIce_Controlling, 0x802A, TqelStunValueEncoding::TieBreaker, "ICE-CONTROLLING"},
}};

constexpr const TqelStunAttributeKindInfo& AttributeKindInfo(TqelStunMessageAttribute kind) noexcept {
  return kStunAttributeKinds[static_cast<std::size_t>(kind) < kStunAttributeKinds.size() ? kind : 0];
}

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::size_t kStunHeaderSize = 20;
inline constexpr std::size_t kStunTransactionIdSize = 12;
inline constexpr std::size_t kStunAttributeAlignment = 4;
inline constexpr std::size_t kStunAttributeHeaderSize = 4;
inline constexpr std::uint32_t kStunFingerprintXor = 0x5354554E;
inline constexpr std::size_t kStunMessageIntegritySize = 24;        // 4 + 20
inline constexpr std::size_t kStunMessageIntegritySHA256Size = 36;  // 4 + 32
inline constexpr std::size_t kStunFingerprintSize = 8;              // 4 + 4

}  // namespace qel
