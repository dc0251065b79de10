#include "apps/cli/users_file.h"

#include <fstream>
#include <sstream>

namespace qel::cli {

std::map<std::string, std::string> ParseUsers(std::string_view text, const std::string& name, bool requireUser) {
  std::map<std::string, std::string> users;
  int number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    const std::string where = name + ": line " + std::to_string(number);
    // The name ends at the first ':' that no '\' escapes; "\:" and "\\" stand for ':' and
    // '\' in it. Any other '\' is refused: the line could mean two things (a file written
    // before escapes took a '\' as itself).
    std::string user;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == ':') {
        colon = i;
        break;
      }
      if (line[i] == '\\') {
        if (i + 1 == line.size() || (line[i + 1] != ':' && line[i + 1] != '\\'))
          throw UsersFileError(where + " is ambiguous: a '\\' in a user name must be written '\\\\' (and a ':' '\\:')");
        ++i;
      }
      user += line[i];
    }
    if (colon == std::string_view::npos || colon == 0) throw UsersFileError(where + " is not username:password");
    // An empty password would mean "no such user" to the server: such a line never works.
    if (colon + 1 == line.size()) throw UsersFileError(where + " has an empty password");
    if (!users.emplace(std::move(user), std::string(line.substr(colon + 1))).second)
      throw UsersFileError(where + " names a user a second time");
  }
  if (requireUser && users.empty()) throw UsersFileError(name + " holds no user");
  return users;
}

std::map<std::string, std::string> ReadUsersFile(const std::string& path, bool requireUser) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsersFileError("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return ParseUsers(text.str(), path, requireUser);
}

}  // namespace qel::cli
