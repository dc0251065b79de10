// --config FILE: a TOML file read by a TOML parser, each key checked against the option it
// names before CLI11 applies it. A file that is not TOML, a key that names no option or a
// value of the wrong kind is a usage error that names the line.
#pragma once

#include <CLI/CLI.hpp>

#include <istream>
#include <string>
#include <vector>

namespace qel::cli {

// The keys are the long option names without their dashes (a positional argument by its
// name). A flag takes true or false; a number option an integer; a repeatable option a
// string or an array of strings; any other option a string (or an integer, taken as its
// digits). Nested tables are refused: the programs have no sections.
class TomlConfig : public CLI::Config {
 public:
  explicit TomlConfig(const CLI::App& app) : FApp(app) {}
  std::string to_config(const CLI::App*, bool, bool, std::string) const override { return {}; }
  // Throws CLI::ConfigError with "FILE line N: REASON".
  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override;

 private:
  const CLI::App& FApp;
};

}  // namespace qel::cli
