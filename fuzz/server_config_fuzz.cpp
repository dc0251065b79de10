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
#include <sys/mman.h>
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

// The program's settings parse makes and frees some thousand small objects per input: with
// the sanitizer's default quarantine (256 MB) of freed memory each input touched memory that
// had left every cache, at a third of the speed of this one. A freed object is still held
// back for tens of thousands of allocations, far longer than one parse.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=64"; }

namespace {

// The config file lives in memory (a file system's truncate and write per input were a
// good part of each input's time); the program reads it by its /proc name.
struct Workspace {
  int fd = ::memfd_create("qelstun-server.toml", MFD_CLOEXEC);
  std::string file = "/proc/self/fd/" + std::to_string(fd);
  Workspace() {
    if (fd < 0) std::abort();
    // What the program prints goes nowhere (libFuzzer reports on stderr, not here).
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Workspace& w = *new Workspace;
  if (::ftruncate(w.fd, 0) != 0 || ::pwrite(w.fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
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
