// Command-line parsing shared by the two programs: CLI11 with a TOML --config file, and
// usage errors reported the same way (reason, hint, exit 64).
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "apps/cli/cli_support.h"
#include "apps/cli/config_file.h"
#include "apps/cli/traffic_log.h"

namespace qel::cli {

// Adds --config FILE: a TOML file whose keys are the long option names without their dashes
// ("listen = [\"127.0.0.1:3478\"]", "fingerprint = true"); options given on the command line
// win over the file; a file that is not TOML, a key that names no option and a value of the
// wrong kind are usage errors naming the line (config_file.h).
inline void AddConfigOption(CLI::App& app) {
  app.set_config("--config", "", "read options from FILE (TOML; keys are the long option names)");
  app.config_formatter(std::make_shared<TomlConfig>(app));
  app.allow_config_extras(CLI::config_extras_mode::error);
}

// --log-file, --log-hex and --pcap: what both programs record of their datagrams.
inline void AddTrafficOptions(CLI::App& app, std::string& logFile, bool& logHex, std::string& pcapFile) {
  app.add_option("--log-file", logFile,
                 "append every datagram sent and received to FILE: time, direction, addresses, message type, "
                 "transaction id, attributes");
  app.add_flag("--log-hex", logHex, "with --log-file: add each datagram's bytes in hex");
  app.add_option("--pcap", pcapFile, "write every datagram sent and received to FILE as a packet capture (pcap)");
}

// Opens what those options name into recorder. Returns the exit status when a file cannot
// be opened (reported as a usage error to err), nothing when the program is to go on.
inline std::optional<int> OpenTrafficRecorder(std::optional<TrafficRecorder>& recorder, const std::string& program,
                                              const std::string& logFile, bool logHex, const std::string& pcapFile,
                                              std::ostream& err = std::cerr) {
  try {
    recorder.emplace(logFile, logHex, pcapFile);
  } catch (const UsageError& e) {
    return ReportUsage(err, program, e.what(), e.Hint());
  }
  return std::nullopt;
}

// Parses argv, then runs check (which throws UsageError or CLI::ValidationError for options
// that cannot work together). Returns the exit status when the program is to end at once
// (help shown, usage error reported to err), nothing when it is to go on.
inline std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv, const std::function<void()>& check,
                                           std::ostream& err = std::cerr) {
  const std::string program = app.get_name();
  try {
    app.parse(argc, argv);
    check();
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ConfigError& e) {
    return ReportUsage(err, program, e.what(),
                       "the keys are the long option names without their dashes; flags take true or false, "
                       "repeatable options a list [\"...\"]");
  } catch (const CLI::ParseError& e) {
    return ReportUsage(err, program, e.what(), "");
  } catch (const UsageError& e) {
    return ReportUsage(err, program, e.what(), e.Hint());
  }
  return std::nullopt;
}

}  // namespace qel::cli
