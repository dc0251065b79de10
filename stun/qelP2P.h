// The two published components.
#pragma once

#include "velotrix/stun/qelSTUN_Client.h"
#include "velotrix/stun/qelSTUN_Server.h"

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
