// Asks a STUN server for this host's reflexive (public) address and prints it.
//
//   reflexive_address HOST [PORT] [USER]     the password of USER comes from STUN_PASSWORD
//
// Exit status: 0 an address arrived, 1 an error response or a failure, 2 no answer in time,
// 64 a usage error.
#include <velotrix/stun/qelP2P.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

using namespace qel;

int main(int argc, char** argv) {
  int port = 3478;
  if (argc > 2) {
    const std::string_view text = argv[2];
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) argc = 0;
  }
  if (argc < 2 || argc > 4) {
    std::cerr << "usage: reflexive_address HOST [PORT] [USER]\n";
    return 64;
  }

  // The first outcome decides the exit status; anything later finds it settled.
  std::promise<int> outcome;
  std::once_flag settled;
  auto settle = [&](int status) { std::call_once(settled, [&] { outcome.set_value(status); }); };

  // Declared after what its handlers use, so it is destroyed (its threads stopped) first.
  TqelSTUNClient client;
  client.SetNotifyEvents(neNoSync);  // handlers run on the transport's thread: no main loop needed
  client.SetHost(argv[1]);
  client.SetPort(port);
  if (std::string_view(argv[1]).find(':') != std::string_view::npos) client.SetIPVersion(Id_IPv6);
  client.RetransmissionOptions().SetRTO(250);        // sent at 0, 0.25, 0.75, 1.75 and 3.75 s
  client.RetransmissionOptions().SetMaxRetries(5);
  if (argc > 3) {
    const char* password = std::getenv("STUN_PASSWORD");
    if (password == nullptr) {
      std::cerr << "reflexive_address: set STUN_PASSWORD to the password of " << argv[3] << '\n';
      return 64;
    }
    // Long-term credentials: the client answers the server's challenge by itself.
    auto& auth = client.STUNOptions().Authentication();
    auth.SetCredentials(stauLongTermCredential);
    auth.SetUsername(argv[3]);
    auth.SetPassword(password);
    client.STUNOptions().SetFingerprint(true);
  }

  client.SetOnSTUNResponseSuccess(
      [&](TqelSTUNClient_Base*, const TqelSTUN_Message&, const TqelSTUN_ResponseBinding& binding) {
        const bool v6 = binding.IPVersion() == ipV6;
        std::cout << (v6 ? "[" : "") << binding.RemoteIP() << (v6 ? "]:" : ":") << binding.RemotePort() << '\n';
        settle(0);
      });
  client.SetOnSTUNResponseError(
      [&](TqelSTUNClient_Base*, const TqelSTUN_Message&, const TqelSTUN_ResponseError& error) {
        std::cerr << "reflexive_address: error " << error.Code() << ' ' << error.Reason() << '\n';
        settle(1);
      });
  client.SetOnSTUNException([&](TqelSTUN_Component*, const Exception& e) {
    std::cerr << "reflexive_address: " << e.Message() << '\n';
    settle(1);
  });

  std::future<int> result = outcome.get_future();
  client.SendRequest();
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    std::cerr << "reflexive_address: no answer from " << argv[1] << " port " << port << '\n';
    return 2;
  }
  return result.get();
}
