// Asks a STUN server for this host's reflexive (public) address and prints it.
//
//   reflexive_address HOST [PORT [USER]]     the password of USER comes from STUN_PASSWORD
//
// Exit status: 0 an address arrived, 1 an error response or a failure, 2 no answer within
// 5 s, 64 a usage error.
#include <velotrix/stun/qelSTUN_Simple.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  const char* password = std::getenv("STUN_PASSWORD");
  const int port = argc > 2 ? std::atoi(argv[2]) : 3478;
  if (argc < 2 || argc > 4 || port < 1 || port > 65535 || (argc > 3 && password == nullptr))
    return std::cerr << "usage: [STUN_PASSWORD=...] reflexive_address HOST [PORT [USER]]\n", 64;
  const velotrix::QueryOptions options{
      .username = argc > 3 ? argv[3] : "", .password = password ? password : "", .timeout = std::chrono::seconds(5)};
  const auto result = velotrix::QueryBinding(argv[1], static_cast<std::uint16_t>(port), options).get();
  (result ? std::cout : std::cerr << "reflexive_address: ") << result.Text() << '\n';
  return result ? 0 : result.Outcome().Failure == qel::stfTimeout ? 2 : 1;
}
