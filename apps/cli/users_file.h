// The server program's users file: "username:password" lines for the password lookup.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qel::cli {

// A users file that cannot be used; the message names the file and the line.
class UsersFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses the text of a users file: one "username:password" per line. The first ':' not
// escaped ends the name; in the name "\:" stands for ':' (an ICE user name holds one) and
// "\\" for '\'. The password is the rest of the line as it stands, ':' and '\' included
// (a CR before the LF dropped). Blank lines and lines whose first non-blank character is
// '#' are skipped. A line without a name, without ':', with an empty password, with any
// other '\' in the name (ambiguous), or naming a user twice is refused, and so is a file
// that holds no user at all when `requireUser` is set. `name` is how messages call the file.
std::map<std::string, std::string> ParseUsers(std::string_view text, const std::string& name, bool requireUser);

// Reads and parses the file at `path`; unreadable is refused too.
std::map<std::string, std::string> ReadUsersFile(const std::string& path, bool requireUser);

}  // namespace qel::cli
