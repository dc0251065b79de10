// Kept so that code written when the transport engine lived here still compiles: include
// "velotrix/net/tls.h" (library Velotrix::net) instead.
#pragma once

#include "velotrix/net/tls.h"
