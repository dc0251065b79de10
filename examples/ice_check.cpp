// An ICE connectivity check and its answer, both ends in one program: an embedded server
// that requires short-term credentials and looks the password of the check's USERNAME up,
// and a client that sends the check (USERNAME "remote:local", PRIORITY, ICE-CONTROLLING,
// USE-CANDIDATE, MESSAGE-INTEGRITY keyed with the password, FINGERPRINT) and checks the
// answer's integrity under the same key.
//
//   ice_check [PASSWORD]      the password the client signs with (default: the right one)
//
// Exit status: 0 the check was answered, 1 it was refused, 2 no answer in time.
#include <velotrix/stun/qelP2P.h>

#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

using namespace qel;

int main(int argc, char** argv) {
  // The remote agent's password for this session, keyed by the USERNAME its checks carry
  // ("remote ufrag:local ufrag").
  const std::map<std::string, std::string> sessions{{"R9fk:L3nq", "kE9pQ2vXs7Lm4nB8tY1wZ6"}};
  const std::string password = argc > 1 ? argv[1] : sessions.begin()->second;

  std::promise<int> outcome;
  std::once_flag settled;
  auto settle = [&](int status) { std::call_once(settled, [&] { outcome.set_value(status); }); };

  TqelSTUNServer server;
  server.SetNotifyEvents(neNoSync);  // handlers run on the listener thread: no main loop needed
  auto& auth = server.STUNOptions().Authentication();
  auth.SetEnabled(true);
  auth.ShortTermCredentials().SetEnabled(true);
  server.SetOnSTUNRequestAuthorization([&sessions](TqelSTUNServer_Base*, const TqelSTUN_Message&,
                                                   const std::string& username, const std::string& /*no realm*/,
                                                   std::string& pw) {
    if (auto it = sessions.find(username); it != sessions.end()) pw = it->second;
  });
  server.SetOnSTUNRequestSuccess([](TqelSTUNServer_Base*, const TqelSTUN_Message& check, TqelSTUN_Message&, bool&) {
    const auto* priority = check.Attributes().Get<TqelSTUN_Attribute_PRIORITY>();
    const bool nominated = check.Attributes().GetAttribute(stmaUse_Candidate) != nullptr;
    std::cout << "server: check verified, priority " << (priority ? priority->Priority() : 0)
              << (nominated ? ", nominated" : "") << std::endl;
  });
  auto& binding = server.Bindings().Add();
  binding.IP = "127.0.0.1";
  binding.Port = 0;
  server.SetActive(true);
  if (!server.Active()) {
    std::cerr << "ice_check: " << server.LastStartError() << '\n';
    return 1;
  }

  // Declared after what its handlers use, so it is destroyed (its threads stopped) first.
  TqelSTUNClient client;
  client.SetNotifyEvents(neNoSync);
  client.SetHost("127.0.0.1");
  client.SetPort(server.Bindings().Items(0).Port);
  client.RetransmissionOptions().SetRTO(100);
  client.STUNOptions().SetFingerprint(true);  // integrity is written with the FINGERPRINT
  auto& credentials = client.STUNOptions().Authentication();
  credentials.SetCredentials(stauShortTermCredential);
  credentials.SetUsername("R9fk:L3nq");
  credentials.SetPassword(password);
  // The check's own attributes go in before the integrity is computed over them.
  client.SetOnSTUNBeforeSend([](TqelSTUNClient_Base*, TqelSTUN_Message& check) {
    check.Attributes().Add<TqelSTUN_Attribute_PRIORITY>().SetPriority(1853824767);
    check.Attributes().Add<TqelSTUN_Attribute_ICE_CONTROLLING>().SetTieBreaker(0x5c1e3a9b7d2f4e61);
    check.Attributes().Add<TqelSTUN_Attribute_USE_CANDIDATE>();
  });
  client.SetOnSTUNResponseSuccess(
      [&](TqelSTUNClient_Base*, const TqelSTUN_Message&, const TqelSTUN_ResponseBinding& mapped) {
        // Reaching here, the answer's MESSAGE-INTEGRITY verified under the password.
        std::cout << "client: answered, peer-reflexive address " << mapped.RemoteIP() << ':' << mapped.RemotePort()
                  << std::endl;
        settle(0);
      });
  client.SetOnSTUNResponseError([&](TqelSTUNClient_Base*, const TqelSTUN_Message&, const TqelSTUN_ResponseError& e) {
    std::cout << "client: refused, " << e.Code() << ' ' << e.Reason() << std::endl;
    settle(1);
  });
  client.SetOnSTUNException([&](TqelSTUN_Component*, const Exception& e) {
    std::cerr << "ice_check: " << e.Message() << '\n';
    settle(1);
  });

  std::future<int> result = outcome.get_future();
  client.SendRequest();
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    std::cerr << "ice_check: no answer\n";
    return 2;
  }
  return result.get();
}
