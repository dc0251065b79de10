// Codec benchmarks. The first seven line up with the usual codec benchmarks of STUN
// libraries: (1) write a Binding request with USERNAME, NONCE, REALM and FINGERPRINT;
// (2) write the server's default success response; (3) read that response with a
// FINGERPRINT and take its mapped address; (4)/(5) add and check MESSAGE-INTEGRITY;
// (6)/(7) add and check FINGERPRINT. Steps (4) to (7) are measured both as the step
// alone (what the codec does inside Write and Read) and as whole messages.
#include <benchmark/benchmark.h>

#include "velotrix/runtime/qelBase_Helpers.h"
#include "velotrix/stun/qelSTUN_Classes.h"

namespace qel {
namespace {

void BindingHeader(TqelSTUN_Message& m, TqelStunMessageClass cls = stmcRequest) {
  static const TqelTransactionId kTx = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'};
  m.Header().SetMessageType_Class(cls);
  m.Header().SetMessageType_Method(stmmBinding);
  m.Header().SetMagicCookie(kStunMagicCookie);
  m.Header().SetTransactionId(kTx);
}

TqelBytes WriteRequest(bool fingerprint) {
  TqelSTUN_Message m;
  BindingHeader(m);
  m.Attributes().Add<TqelSTUN_Attribute_USERNAME>().SetUsername("user");
  m.Attributes().Add<TqelSTUN_Attribute_NONCE>().SetNonce("nonce");
  m.Attributes().Add<TqelSTUN_Attribute_REALM>().SetRealm("example.org");
  if (fingerprint) {
    m.SetFingerprint(stfsFingerprintValid);
  } else {
    m.Header().SetMessageLength(static_cast<std::uint16_t>(m.Attributes().PaddedLength()));
  }
  return m.Write();
}

// The server's default success response (RESPONSE-ORIGIN, SOURCE-ADDRESS, SOFTWARE on).
TqelBytes WriteResponse(bool fingerprint) {
  TqelSTUN_Message m;
  BindingHeader(m, stmcResponseSuccess);
  auto& x = m.Attributes().Add<TqelSTUN_Attribute_XOR_MAPPED_ADDRESS>();
  x.SetTransactionId(m.Header().TransactionId());
  x.SetFamily(1);
  x.SetAddress("192.0.2.1");
  x.SetPort(32853);
  auto& o = m.Attributes().Add<TqelSTUN_Attribute_RESPONSE_ORIGIN>();
  o.SetFamily(1);
  o.SetAddress("127.0.0.1");
  o.SetPort(3478);
  auto& s = m.Attributes().Add<TqelSTUN_Attribute_SOURCE_ADDRESS>();
  s.SetFamily(1);
  s.SetAddress("127.0.0.1");
  s.SetPort(3478);
  m.Attributes().Add<TqelSTUN_Attribute_SOFTWARE>().SetSoftware("Velotrix 4.5.0");
  if (fingerprint) {
    m.SetFingerprint(stfsFingerprintValid);
  } else {
    m.Header().SetMessageLength(static_cast<std::uint16_t>(m.Attributes().PaddedLength()));
  }
  return m.Write();
}

TqelBytes WriteLongTerm(bool credentials) {
  TqelSTUN_Message m;
  BindingHeader(m);
  m.SetFingerprint(stfsFingerprintValid);
  m.SetUsername("user");
  m.SetRealm("example.org");
  m.SetNonce("f//499k954d6OL34oL9FSTvy64sA");
  m.SetPassword("secret");
  if (credentials) m.SetCredentials(stauLongTermCredential);
  return m.Write();
}

void BM_1_WriteRequestWithFingerprint(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(WriteRequest(true));
}
BENCHMARK(BM_1_WriteRequestWithFingerprint);

void BM_2_WriteSuccessResponse(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(WriteResponse(false));
}
BENCHMARK(BM_2_WriteSuccessResponse);

void ReadResponse(benchmark::State& st, const TqelBytes& bytes) {
  for (auto _ : st) {
    TqelSTUN_Message m;
    m.Read(bytes);
    const auto* x = m.Attributes().Get<TqelSTUN_Attribute_XOR_MAPPED_ADDRESS>();
    benchmark::DoNotOptimize(x->Address().data());
    benchmark::DoNotOptimize(x->Port());
    benchmark::DoNotOptimize(m.Fingerprint());
  }
}
void BM_3_ReadResponseWithFingerprint(benchmark::State& st) { ReadResponse(st, WriteResponse(true)); }
BENCHMARK(BM_3_ReadResponseWithFingerprint);
void BM_3b_ReadResponseWithoutFingerprint(benchmark::State& st) { ReadResponse(st, WriteResponse(false)); }
BENCHMARK(BM_3b_ReadResponseWithoutFingerprint);

// (4)/(5), the step alone: the MAC over an encoded request under the session's key,
// appended as the attribute, and the check of a received one.
void BM_4_AddMessageIntegrityStep(benchmark::State& st) {
  const TqelBytes request = WriteRequest(false);
  const auto key = MD5Digest(AsBytes("user:example.org:secret"));
  TqelBytes out;
  out.reserve(request.size() + 64);
  for (auto _ : st) {
    out.assign(request.begin(), request.end());
    PutWord(static_cast<std::uint16_t>(out.size() - 20 + 24), out, 2);
    TqelSTUN_Attribute_MESSAGE_INTEGRITY mi;
    mi.SetPayLoad(HmacSha1({out}, key));
    mi.WriteTo(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_4_AddMessageIntegrityStep);

void BM_5_CheckMessageIntegrityStep(benchmark::State& st) {
  TqelBytes msg = WriteRequest(false);
  const auto key = MD5Digest(AsBytes("user:example.org:secret"));
  const std::size_t start = msg.size();
  PutWord(static_cast<std::uint16_t>(msg.size() - 20 + 24), msg, 2);
  TqelSTUN_Attribute_MESSAGE_INTEGRITY mi;
  mi.SetPayLoad(HmacSha1({msg}, key));
  mi.WriteTo(msg);
  const ByteSpan bytes(msg);
  const std::uint8_t len[2] = {msg[2], msg[3]};
  for (auto _ : st) {
    const auto mac = HmacSha1({bytes.first(2), len, bytes.subspan(4, start - 4)}, key);
    benchmark::DoNotOptimize(ConstantTimeEqual(bytes.subspan(start + 4, 20), mac));
  }
}
BENCHMARK(BM_5_CheckMessageIntegrityStep);

// (4)/(5) as whole messages: a long-term request written with credentials (USERNAME, REALM,
// NONCE, key derivation, MESSAGE-INTEGRITY, FINGERPRINT), and read back with the password.
void BM_4b_WriteLongTermRequest(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(WriteLongTerm(true));
}
BENCHMARK(BM_4b_WriteLongTermRequest);

void BM_5b_ReadLongTermRequest(benchmark::State& st) {
  const TqelBytes bytes = WriteLongTerm(true);
  for (auto _ : st) {
    TqelSTUN_Message m;
    m.SetOnRequestMessageIntegrityPassword(
        [](TqelSTUN_Message*, const std::string&, const std::string&, std::string& pw) { pw = "secret"; });
    m.Read(bytes);
    if (m.MessageIntegrity() != stisMessageIntegrityValid) st.SkipWithError("integrity did not verify");
  }
}
BENCHMARK(BM_5b_ReadLongTermRequest);

// (6)/(7), the step alone: CRC over the message, appended as the attribute; and the check.
void BM_6_AddFingerprintStep(benchmark::State& st) {
  const TqelBytes request = WriteRequest(false);
  TqelBytes out;
  out.reserve(request.size() + 16);
  for (auto _ : st) {
    out.assign(request.begin(), request.end());
    PutWord(static_cast<std::uint16_t>(out.size() - 20 + 8), out, 2);
    TqelSTUN_Attribute_FINGERPRINT fp;
    fp.SetFingerprint(GetCRC32(out) ^ kStunFingerprintXor);
    fp.WriteTo(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_6_AddFingerprintStep);

void BM_7_CheckFingerprintStep(benchmark::State& st) {
  const TqelBytes msg = WriteRequest(true);
  const ByteSpan bytes(msg);
  for (auto _ : st) {
    const bool ok = (GetCRC32(bytes.first(bytes.size() - 8)) ^ kStunFingerprintXor) == ReadCardinal(bytes, bytes.size() - 4);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_7_CheckFingerprintStep);

// (6) as whole messages: the same request written without and with FINGERPRINT.
void BM_6b_WriteRequestWithoutFingerprint(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(WriteRequest(false));
}
BENCHMARK(BM_6b_WriteRequestWithoutFingerprint);

}  // namespace
}  // namespace qel
