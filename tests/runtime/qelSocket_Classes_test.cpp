#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "velotrix/runtime/qelSocket_Classes.h"
#include "velotrix/runtime/qelSocket_Classes_Indy.h"

namespace qel {
namespace {

// Every option class: defaults, a copy of every field, and the refusal of an unrelated
// source naming both classes.
template <typename T>
void CheckRefusesUnrelated(const char* name) {
  T target;
  TqelSocketLogFile unrelated;
  if (std::string(name) == "TqelSocketLogFile") return;
  try {
    target.Assign(unrelated);
    FAIL() << name;
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), std::string("Cannot assign a TqelSocketLogFile to a ") + name);
  }
}

TEST(Options, DefaultsMatchTheTable) {
  EXPECT_EQ(TqelSocketHeartBeat_Options().Interval(), 60);
  EXPECT_EQ(TqelTCPWatchDog_Options().Interval(), 60);
  EXPECT_EQ(TqelTCPWatchDog_Options().Attempts(), 0);
  EXPECT_FALSE(TqelSocketKeepAlive().Enabled());
  EXPECT_EQ(TqelSocketProxy_Options().ProxyType(), pxyHTTP);
  EXPECT_EQ(TqelSocketOpenSSL_Options().APIVersion(), oslAPI_1_0);
  EXPECT_EQ(TqelSocketSChannel_Options().CertStorePath(), scspStoreCurrentUser);
  EXPECT_EQ(TqelSocketTLS_Options().IOHandler(), iohOpenSSL);
  EXPECT_EQ(TqelSocketTLS_Options().Version(), tlsUndefined);
}

TEST(Options, AssignCopiesEveryField) {
  {
    TqelSocketKeepAlive a, b;
    a.SetEnabled(true), a.SetInterval(5), a.SetTime(7);
    b.Assign(a);
    EXPECT_TRUE(b.Enabled());
    EXPECT_EQ(b.Interval(), 5);
    EXPECT_EQ(b.Time(), 7);
  }
  {
    TqelSocketLogFile a, b;
    a.SetEnabled(true), a.SetFileName("x.log");
    b.Assign(a);
    EXPECT_TRUE(b.Enabled());
    EXPECT_EQ(b.FileName(), "x.log");
  }
  {
    TqelSocketThrottle a, b;
    a.SetEnabled(true), a.SetBitsPerSec(9);
    b.Assign(a);
    EXPECT_TRUE(b.Enabled());
    EXPECT_EQ(b.BitsPerSec(), 9);
  }
  {
    TqelSocketProxy_Options a, b;
    a.SetEnabled(true), a.SetHost("h"), a.SetPassword("p"), a.SetPort(1080), a.SetProxyType(pxySocks5), a.SetUsername("u");
    b.Assign(a);
    EXPECT_TRUE(b.Enabled());
    EXPECT_EQ(b.Host() + b.Password() + b.Username(), "hpu");
    EXPECT_EQ(b.Port(), 1080);
    EXPECT_EQ(b.ProxyType(), pxySocks5);
  }
  {
    TqelSocketHeartBeat_Options a, b;
    a.SetEnabled(true), a.SetInterval(3);
    b.Assign(a);
    EXPECT_TRUE(b.Enabled());
    EXPECT_EQ(b.Interval(), 3);
  }
  {
    TqelTCPWatchDog_Options a, b;
    a.SetEnabled(true), a.SetInterval(3), a.SetAttempts(4);
    b.Assign(a);
    EXPECT_TRUE(b.Enabled());
    EXPECT_EQ(b.Interval(), 3);
    EXPECT_EQ(b.Attempts(), 4);
  }
}

TEST(Options, TlsAssignCopiesOwnedObjectsAndListWithoutReplacingThem) {
  TqelSocketTLS_Options a, b;
  a.SetCertFile("c"), a.SetKeyFile("k"), a.SetPassword("p"), a.SetRootCertFile("r");
  a.SetVerifyCertificate(true), a.SetVerifyDepth(3), a.SetVersion(tls1_3);
  a.SetIOHandler(iohSChannel);
  a.SetALPNProtocols({"h2", "stun.turn"});
  a.OpenSSL_Options().SetAPIVersion(oslAPI_1_1);
  a.OpenSSL_Options().SetLibPath(oslpDefaultFolder);
  a.SChannel_Options().SetCertHash("ab12");
  a.SChannel_Options().SetCertStoreName(scsnCA);
  a.SChannel_Options().SetCertStorePath(scspStoreLocalMachine);
  const auto* ownedBefore = &b.OpenSSL_Options();
  b.Assign(a);
  EXPECT_EQ(&b.OpenSSL_Options(), ownedBefore);
  EXPECT_EQ(b.CertFile() + b.KeyFile() + b.Password() + b.RootCertFile(), "ckpr");
  EXPECT_TRUE(b.VerifyCertificate());
  EXPECT_EQ(b.VerifyDepth(), 3);
  EXPECT_EQ(b.Version(), tls1_3);
  EXPECT_EQ(b.IOHandler(), iohSChannel);
  EXPECT_EQ(b.ALPNProtocols(), (std::vector<std::string>{"h2", "stun.turn"}));
  EXPECT_EQ(b.OpenSSL_Options().APIVersion(), oslAPI_1_1);
  EXPECT_EQ(b.OpenSSL_Options().LibPath(), oslpDefaultFolder);
  EXPECT_EQ(b.SChannel_Options().CertHash(), "ab12");
  EXPECT_EQ(b.SChannel_Options().CertStoreName(), scsnCA);
  EXPECT_EQ(b.SChannel_Options().CertStorePath(), scspStoreLocalMachine);

  // From the base class only the seven base fields come.
  TqelSocketTLS_Options_Base base;
  base.SetCertFile("base");
  b.Assign(base);
  EXPECT_EQ(b.CertFile(), "base");
  EXPECT_EQ(b.IOHandler(), iohSChannel);
  EXPECT_EQ(b.Password(), "");
}

TEST(Options, UnrelatedSourcesAreRefused) {
  CheckRefusesUnrelated<TqelSocketKeepAlive>("TqelSocketKeepAlive");
  CheckRefusesUnrelated<TqelSocketThrottle>("TqelSocketThrottle");
  CheckRefusesUnrelated<TqelSocketOpenSSL_Options>("TqelSocketOpenSSL_Options");
  CheckRefusesUnrelated<TqelSocketSChannel_Options>("TqelSocketSChannel_Options");
  CheckRefusesUnrelated<TqelSocketTLS_Options_Base>("TqelSocketTLS_Options_Base");
  CheckRefusesUnrelated<TqelSocketTLS_Options>("TqelSocketTLS_Options");
  CheckRefusesUnrelated<TqelSocketProxy_Options>("TqelSocketProxy_Options");
  CheckRefusesUnrelated<TqelSocketHeartBeat_Options>("TqelSocketHeartBeat_Options");
  CheckRefusesUnrelated<TqelTCPWatchDog_Options>("TqelTCPWatchDog_Options");
  CheckRefusesUnrelated<TqelOpenSSLClient_Options>("TqelOpenSSLClient_Options");
  TqelSocketLogFile log;
  TqelSocketKeepAlive keep;
  EXPECT_THROW(log.Assign(keep), EConvertError);
}

struct Conn : TqelSocketConnection {
 protected:
  bool GetActive() const override { return false; }
  std::string GetIP() const override { return {}; }
  std::string GetLocalIP() const override { return {}; }
  int GetLocalPort() const override { return 0; }
  int GetPort() const override { return 0; }
  TwsIPVersion GetIPVersion() const override { return ipV6; }
};

TEST(Connection, GuidIsMadeOnceAndNeverShared) {
  Conn a, b;
  const std::string g = a.Guid();
  EXPECT_EQ(g.size(), 32u);
  EXPECT_EQ(a.Guid(), g);
  EXPECT_NE(b.Guid(), g);
  EXPECT_EQ(a.RecBytes(), 0);
  EXPECT_EQ(a.SendBytes(), 0);
  EXPECT_EQ(a.Data(), nullptr);
  EXPECT_THROW(a.DoEnterCSIndex(6), EListError);
  a.DoEnterCSIndex(5);
  a.DoLeaveCSIndex(5);
  auto shared = std::make_shared<Conn>();
  std::weak_ptr<Conn> watch = shared;
  auto keep = shared;
  TqelSocketConnection_Base::Free(shared);
  EXPECT_EQ(shared, nullptr);
  EXPECT_TRUE(keep->Freed());
  keep.reset();
  EXPECT_TRUE(watch.expired());
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (true) {
    auto end = all.find("\r\n", pos);
    if (end == std::string::npos) break;
    lines.push_back(all.substr(pos, end - pos));
    pos = end + 2;
  }
  EXPECT_EQ(pos, all.size()) << "every line ends in CR LF";
  return lines;
}

TEST(LogFile, LineFormats) {
  const std::string path = ::testing::TempDir() + "qel_log_lines.log";
  std::remove(path.c_str());
  {
    TqelIdLogFileClient log;
    log.SetFilename(path);
    log.SetActive(true);
    log.Connect();
    log.Sent("a\r\nb\rc\nd");
    log.Received(std::string("x\0y", 3));
    log.LogSendString("raw\r\n");
    log.LogRecvDecodedString("dec\n");
    log.SetReplaceCRLF(false);
    log.Sent("p\nq");
    // Received bytes that try to end the line, forge another and drive a terminal.
    log.LogRecvString("x\r\nStat Connected.\x1b[2J\x7f\xc2\x9b\\");
    log.Disconnect();
    log.SetActive(false);
    log.Connect();  // inactive: nothing
  }
  const auto lines = Lines(path);
  const std::string ts = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "Stat Connected.");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("Sent " + ts + ": a<EOL>b<CR>c<LF>d"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2].substr(0, 30), std::regex("Recv " + ts + ": "))) << lines[2];
  EXPECT_EQ(lines[2].substr(30), "x<00>y");
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("Sent " + ts + ": raw<0D><0A>"))) << lines[3];
  EXPECT_TRUE(std::regex_match(lines[4], std::regex("Recv " + ts + ": dec<0A>"))) << lines[4];
  EXPECT_TRUE(std::regex_match(lines[5], std::regex("Sent " + ts + ": p<0A>q"))) << lines[5];
  EXPECT_EQ(lines[6].substr(30), "x<0D><0A>Stat Connected.<1B>[2J<7F><C2><9B>\\") << lines[6];
  EXPECT_EQ(lines[7], "Stat Disconnected.");
  std::remove(path.c_str());
}

TEST(LogFile, ThreadsNeverInterleaveLines) {
  const std::string path = ::testing::TempDir() + "qel_log_threads.log";
  std::remove(path.c_str());
  {
    TqelIdLogFileBase log;
    log.SetFilename(path);
    log.SetActive(true);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) log.LogSendDecodedString(std::string(100, static_cast<char>('a' + t)));
      });
    for (auto& t : ts) t.join();
  }
  const auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    const std::string data = l.substr(l.size() - 100);
    EXPECT_EQ(data, std::string(100, data[0]));
  }
  std::remove(path.c_str());
}

TEST(LogFile, UnwritableFileIsAClearError) {
  TqelIdLogFileBase log;
  log.SetFilename("/nonexistent-dir/x.log");
  EXPECT_THROW(log.SetActive(true), EExternalError);
}

}  // namespace
}  // namespace qel
