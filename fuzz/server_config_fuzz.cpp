// Feeds any text to the server program as its --config file, through the program's own
// command line and settings parse (its main, built here under another name), with --check:
// the program must end with its settings checked (0) or a usage error (64), never crash,
// hang or end otherwise. Names never reach a resolver here (a host name is refused as if it
// did not resolve), so the run stays off the network. The files a config names are read
// as the program would read them (relative names from where the fuzzer runs).
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

int QelServerMain(int argc, char** argv);  // the program's main

// Every name lookup of the process is numeric only.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  addrinfo numeric = hints ? *hints : addrinfo{};
  numeric.ai_flags |= AI_NUMERICHOST;
  return real(node, service, &numeric, res);
}

namespace {

struct Workspace {
  std::string file;
  Workspace() {
    char dir[] = "/tmp/qel-fuzz-config-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    file = std::string(dir) + "/qelstun-server.toml";
    // What the program prints goes nowhere (libFuzzer reports on stderr, not here).
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Workspace& w = *new Workspace;
  if (FILE* f = std::fopen(w.file.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  std::string program = "qelstun-server", config = "--config", check = "--check";
  char* argv[] = {program.data(), config.data(), w.file.data(), check.data(), nullptr};
  std::ostringstream out, err;
  auto* oldOut = std::cout.rdbuf(out.rdbuf());
  auto* oldErr = std::cerr.rdbuf(err.rdbuf());
  const int rc = QelServerMain(4, argv);
  std::cout.rdbuf(oldOut);
  std::cerr.rdbuf(oldErr);
  if (rc != 0 && rc != 64) {
    std::fprintf(stderr, "==FUZZ CHECK== the program ended with %d: %s\n", rc, err.str().c_str());
    std::abort();
  }
  return 0;
}
