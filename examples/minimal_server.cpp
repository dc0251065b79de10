// A STUN server that answers the users named on its command line (long-term credentials;
// anyone when none is named) until SIGINT or SIGTERM.
//
//   minimal_server ADDRESS PORT [USER:PASSWORD...]     port 0 picks a free one
#include <velotrix/stun/qelSTUN_Simple.h>

#include <cstdlib>
#include <iostream>
#include <map>

int main(int argc, char** argv) try {
  if (argc < 3) return std::cerr << "usage: minimal_server ADDRESS PORT [USER:PASSWORD...]\n", 64;
  std::map<std::string, std::string> users;
  for (int i = 3; i < argc; ++i) {
    const std::string user = argv[i];
    if (auto colon = user.find(':'); colon != std::string::npos) users[user.substr(0, colon)] = user.substr(colon + 1);
  }
  velotrix::ServerOptions options{.address = argv[1], .port = static_cast<std::uint16_t>(std::atoi(argv[2]))};
  // Asked for the password of a request's user, on the server's threads; an unknown user is refused.
  if (!users.empty())
    options.passwords = [users](const std::string& user, const std::string&) -> std::optional<std::string> {
      if (auto it = users.find(user); it != users.end()) return it->second;
      return std::nullopt;
    };
  velotrix::Server server(options);  // listening from here on
  std::cout << "listening on " << velotrix::ToString(server.Bound()) << std::endl;
  velotrix::WaitForStopSignal();
} catch (const std::exception& e) {  // the server could not listen
  std::cerr << "minimal_server: " << e.what() << '\n';
  return 1;
}
