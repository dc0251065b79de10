// The log lines both client programs (window and headless) print for an exchange, so the
// two read the same.
#pragma once

#include <string>
#include <vector>

#include "velotrix/stun/qelSTUN_Client.h"
#include "velotrix/stun/qelSTUN_NatBehavior.h"

namespace qel::apps {

// An address as the programs print it: "ADDR:PORT", IPv6 as "[ADDR]:PORT" in its shortest
// form ("[::1]:3478"); a text that is not a numeric address is shown as it is.
std::string AddressText(const std::string& ip, int port);

// "*** HOST:PORT***": the line logged when a request goes out (port as the user typed it;
// an IPv6 address in brackets, "*** [::1]:3478***").
std::string RequestLine(const std::string& host, const std::string& port);

// "#binding: IP:PORT" (AddressText), then one line per FINGERPRINT, SOFTWARE, RESPONSE-ORIGIN,
// OTHER-ADDRESS, SOURCE-ADDRESS and CHANGED-ADDRESS attribute in message order, then "".
std::vector<std::string> SuccessLines(const TqelSTUN_Message& aMessage, const TqelSTUN_ResponseBinding& aBinding);

// Text that came from the network (a reason, SOFTWARE, a user name) is escaped: no line
// break or terminal control in it reaches the output.

// "#error: CODE REASON".
std::string ErrorLine(const TqelSTUN_ResponseError& aError);

// A request that got no answer: "#timeout: no response from ADDR:PORT within N ms", or
// "#integrity: ..." when every answer failed its integrity check. Empty for the other
// outcomes, which their own lines report.
std::string FailureLine(const TqelSTUNOutcome& aOutcome);

// "#exception: MESSAGE"; for refused credentials followed by
// " (peer ADDR:PORT, user "NAME")" (never the password or the key).
std::string ExceptionLine(const Exception& E);

// A NAT behaviour discovery's outcome. Complete: "#mapping: KIND", "#filtering: KIND",
// "#nat: none|present", "#local_address: ADDR", "#other_address: ADDR", then
// "#mapped_address: ADDR (TEST)" per answered test, then "". Otherwise
// "#nat_behavior: " + why, the addresses seen so far, then "".
std::vector<std::string> NatBehaviorLines(const TqelSTUNNatBehaviorResult& aResult);

}  // namespace qel::apps
