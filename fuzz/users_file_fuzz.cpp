// Feeds any text to the server program's users-file parser: it returns users or refuses
// with its error, never crashes, and what it returns is usable (a name and a password that
// are not empty, neither holding a line break) and reads back the same when written out
// again in the file's own syntax (a name's ':' and '\' escaped, lines ended by CR LF so a
// password that ends in CR keeps it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/cli/users_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto users = qel::cli::ParseUsers(text, "fuzz", size % 2 == 0);
    std::string again;
    for (const auto& [name, password] : users) {
      if (name.empty() || password.empty() || name.find('\n') != std::string::npos ||
          password.find('\n') != std::string::npos)
        std::abort();
      for (const char c : name) {
        if (c == ':' || c == '\\') again += '\\';
        again += c;
      }
      again += ':' + password + "\r\n";
    }
    if (!users.empty() && qel::cli::ParseUsers(again, "fuzz", true) != users) std::abort();
  } catch (const qel::cli::UsersFileError&) {
  }
  return 0;
}
