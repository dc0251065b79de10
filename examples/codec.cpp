// Writes STUN messages with the codec and reads them back: a Binding request with long-term
// credentials and a FINGERPRINT, checked as a server checks it; a success response carrying
// the reflexive address; and a damaged datagram, refused.
#include <velotrix/stun/qelSTUN_Classes.h>

#include <iostream>
#include <string>

using namespace qel;

int main() {
  // A client takes 12 random bytes; fixed here so the output is always the same.
  const TqelTransactionId transactionId{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

  TqelSTUN_Message request;
  request.Header().SetMessageType_Class(stmcRequest);
  request.Header().SetMessageType_Method(stmmBinding);
  request.Header().SetMagicCookie(kStunMagicCookie);
  request.Header().SetTransactionId(transactionId);
  request.SetCredentials(stauLongTermCredential);
  request.SetUsername("alice");
  request.SetRealm("example.org");
  request.SetNonce("f//499k954d6OL34oL9FSTvy64sA");  // from the server's challenge
  request.SetPassword("wonderland");
  request.SetFingerprint(stfsFingerprintValid);  // adds the credentials, integrity and FINGERPRINT
  TqelBytes datagram = request.Write();           // the same bytes on every call
  std::cout << "request: " << datagram.size() << " bytes\n";

  // What a server does with it: the password of the user and realm the request names
  // checks MESSAGE-INTEGRITY while the message is read.
  TqelSTUN_Message received;
  received.SetOnRequestMessageIntegrityPassword(
      [](TqelSTUN_Message*, const std::string& username, const std::string& realm, std::string& password) {
        if (username == "alice" && realm == "example.org") password = "wonderland";
      });
  received.Read(datagram);
  std::cout << "request read: integrity "
            << (received.MessageIntegrity() == stisMessageIntegrityValid ? "valid" : "invalid") << ", fingerprint "
            << (received.Fingerprint() == stfsFingerprintValid ? "valid" : "invalid") << '\n';

  TqelSTUN_Message response;
  response.Header().SetMessageType_Class(stmcResponseSuccess);
  response.Header().SetMessageType_Method(stmmBinding);
  response.Header().SetMagicCookie(kStunMagicCookie);
  response.Header().SetTransactionId(received.Header().TransactionId());
  auto& mapped = response.Attributes().Add<TqelSTUN_Attribute_XOR_MAPPED_ADDRESS>();
  mapped.SetTransactionId(received.Header().TransactionId());
  mapped.SetFamily(1);  // IPv4
  mapped.SetAddress("192.0.2.1");
  mapped.SetPort(32853);
  response.SetFingerprint(stfsFingerprintValid);
  datagram = response.Write();

  TqelSTUN_Message answer;
  answer.Read(datagram);  // throws EqelSTUNError on a malformed datagram
  if (answer.Fingerprint() == stfsFingerprintInvalid) return 1;
  if (auto* address = answer.Attributes().Get<TqelSTUN_Attribute_XOR_MAPPED_ADDRESS>())
    std::cout << "reflexive address: " << address->Address() << ':' << address->Port() << '\n';

  // Reading is safe on any input: a datagram cut short is refused with a reason.
  datagram.resize(datagram.size() - 3);
  try {
    TqelSTUN_Message damaged;
    damaged.Read(datagram);
  } catch (const EqelSTUNError& e) {
    std::cout << "damaged datagram refused: " << e.Message() << '\n';
  }
  return 0;
}
