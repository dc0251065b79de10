// Small helpers shared by the codec suites.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "velotrix/runtime/qelBase_Helpers.h"
#include "velotrix/stun/qelSTUN_Classes.h"

namespace qel::test {

inline TqelBytes FromHex(const std::string& hex) {
  TqelBytes out;
  int hi = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string Hex(ByteSpan b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The bytes of one "[name] N bytes" section of the vectors file.
inline TqelBytes LoadVector(const std::string& name) {
  std::ifstream in(std::string(QEL_TEST_DATA_DIR) + "/rfc5769.txt");
  EXPECT_TRUE(in) << "missing test data";
  std::string line, hex;
  bool inSection = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      inSection = line.rfind("[" + name + "]", 0) == 0;
      continue;
    }
    if (line.empty() || line[0] == '#') {
      if (inSection && line.empty() && !hex.empty()) break;
      continue;
    }
    if (inSection) hex += line;
  }
  return FromHex(hex);
}

inline TqelTransactionId TxId(const char* twelveLetters) {
  TqelTransactionId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(twelveLetters[i]);
  return id;
}

// A Binding request header ready to be filled with attributes.
inline void MakeBindingRequest(TqelSTUN_Message& m, const char* txid = "abcdefghijkl") {
  m.Header().SetMessageType_Class(stmcRequest);
  m.Header().SetMessageType_Method(stmmBinding);
  m.Header().SetMagicCookie(kStunMagicCookie);
  m.Header().SetTransactionId(TxId(txid));
}

}  // namespace qel::test
