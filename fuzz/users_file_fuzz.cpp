// Feeds any text to the server program's users-file parser: it returns users or refuses
// with its error, never crashes, and what it returns is usable (a name without ':', a
// password that is not empty).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/cli/users_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto users = qel::cli::ParseUsers(text, "fuzz", size % 2 == 0);
    for (const auto& [name, password] : users)
      if (name.empty() || name.find(':') != std::string::npos || password.empty() ||
          password.find('\n') != std::string::npos)
        std::abort();
  } catch (const qel::cli::UsersFileError&) {
  }
  return 0;
}
