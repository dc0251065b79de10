// The server program's users file: what it accepts and how it names what it refuses.
#include <gtest/gtest.h>

#include "apps/cli/users_file.h"

namespace qel::cli {
namespace {

using Users = std::map<std::string, std::string>;

TEST(UsersFile, AcceptsCommentsBlanksCrLfAndColonsInPasswords) {
  EXPECT_EQ(ParseUsers("# users\n\n  # indented comment\r\nalice:secret\r\nbob:a:b: c\n\t\ncarol:x", "f", true),
            (Users{{"alice", "secret"}, {"bob", "a:b: c"}, {"carol", "x"}}));
  EXPECT_EQ(ParseUsers("# nobody\n", "f", false), Users{});
}

// ICE user names hold ':': escaped in the name, while the password stays as it is written.
TEST(UsersFile, EscapedColonsAndBackslashesInNames) {
  EXPECT_EQ(ParseUsers(R"(ufragA\:ufragB:pass:word
dom\\ain:x\y
\::colon)", "f", true),
            (Users{{"ufragA:ufragB", "pass:word"}, {"dom\\ain", "x\\y"}, {":", "colon"}}));
}

TEST(UsersFile, RefusesWhatCouldNeverAuthenticateAndNamesTheLine) {
  const std::pair<const char*, const char*> refused[] = {
      {"alice:secret\nbob:\n", "f: line 2 has an empty password"},
      {"alice:secret\r\nbob:\r\n", "f: line 2 has an empty password"},
      {"alice\n", "f: line 1 is not username:password"},
      {":secret\n", "f: line 1 is not username:password"},
      {"a:1\n# again\na:2\n", "f: line 3 names a user a second time"},
      {"# only comments\n\n", "f holds no user"},
      // A backslash that escapes neither ':' nor a backslash (a file written before escapes?).
      {"alice:secret\nDOMAIN\\bob:pw\n", R"(f: line 2 is ambiguous: a '\' in a user name must be written '\\' (and a ':' '\:'))"},
      {"alice\\:secret\n", "f: line 1 is not username:password"},
      {"trailing\\", R"(f: line 1 is ambiguous: a '\' in a user name must be written '\\' (and a ':' '\:'))"},
      {"", "f holds no user"},
  };
  for (const auto& [text, message] : refused) {
    try {
      ParseUsers(text, "f", true);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const UsersFileError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  EXPECT_THROW(ReadUsersFile("/nonexistent/users.txt", false), UsersFileError);
}

}  // namespace
}  // namespace qel::cli
