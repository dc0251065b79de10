// Kept so that code written when this lived in platform/net still compiles: include
// "velotrix/platform/socket.h" instead.
#pragma once

#include "velotrix/platform/socket.h"
