// The common base and shared types of the STUN client and server components.
#pragma once

#include <functional>

#include "velotrix/runtime/qelBase_Classes.h"
#include "velotrix/runtime/qelSocket_Classes.h"

namespace qel {

inline constexpr std::string_view kStunSoftware = "Velotrix 4.5.0";

class TqelSTUN_Component : public TqelComponent_Base {};

// The log-file options of the STUN components.
QEL_DECLARE_OPTIONS(TqelSTUNLogFile, TqelSocketLogFile);

using TqelSTUNExceptionEvent = std::function<void(TqelSTUN_Component* Sender, const Exception& E)>;

}  // namespace qel
