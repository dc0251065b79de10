// A STUN server that answers Binding requests of the users it knows (long-term credentials)
// until SIGINT or SIGTERM.
//
//   minimal_server USERS [ADDRESS] [PORT]    USERS: a file of name:password lines
//                                            default 127.0.0.1 3478; port 0 picks a free one
#include <velotrix/stun/qelP2P.h>

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

using namespace qel;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::cerr << "usage: minimal_server USERS [ADDRESS] [PORT]\n";
    return 64;
  }
  std::map<std::string, std::string> users;
  std::ifstream file(argv[1]);
  for (std::string line; std::getline(file, line);) {
    if (auto colon = line.find(':'); colon != std::string::npos) users[line.substr(0, colon)] = line.substr(colon + 1);
  }
  if (users.empty()) {
    std::cerr << "minimal_server: no name:password lines in " << argv[1] << '\n';
    return 64;
  }

  // Block the stop signals before any thread starts, so that only sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  TqelSTUNServer server;
  server.SetNotifyEvents(neNoSync);  // handlers run on the listener threads: no main loop needed
  auto& auth = server.STUNOptions().Authentication();
  auth.SetEnabled(true);
  auth.LongTermCredentials().SetEnabled(true);
  auth.LongTermCredentials().SetRealm("example.org");
  // Asked for the password of a request's user; left empty, the request is refused.
  server.SetOnSTUNRequestAuthorization([&users](TqelSTUNServer_Base*, const TqelSTUN_Message&,
                                                const std::string& username, const std::string& /*realm*/,
                                                std::string& password) {
    if (auto it = users.find(username); it != users.end()) password = it->second;
  });
  server.SetOnSTUNException(
      [](TqelSTUN_Component*, const Exception& e) { std::cerr << "minimal_server: " << e.Message() << '\n'; });

  auto& binding = server.Bindings().Add();
  binding.IP = argc > 2 ? argv[2] : "127.0.0.1";
  binding.Port = static_cast<std::uint16_t>(argc > 3 ? std::atoi(argv[3]) : 3478);
  if (binding.IP.find(':') != std::string::npos) binding.IPVersion = Id_IPv6;
  server.SetActive(true);
  if (!server.Active()) {
    std::cerr << "minimal_server: " << server.LastStartError() << '\n';
    return 1;
  }
  std::cout << "listening on " << binding.IP << " port " << server.Bindings().Items(0).Port << std::endl;

  int signal = 0;
  sigwait(&stop, &signal);
  server.SetActive(false);
  return 0;
}
