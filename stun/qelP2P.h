// The two published components.
#pragma once

#include "stun/qelSTUN_Client.h"
#include "stun/qelSTUN_Server.h"

namespace qel {

class TqelSTUNClient : public TqelSTUNClient_Base {
 public:
  ~TqelSTUNClient() override { Shutdown(); }
};

class TqelSTUNServer : public TqelSTUNServer_Base {
 public:
  ~TqelSTUNServer() override { Shutdown(); }
};

}  // namespace qel
