// Kept so that code written when the transport engine lived here still compiles: include
// "velotrix/net/stream.h" (library Velotrix::net) instead.
#pragma once

#include "velotrix/net/stream.h"
