// qelSTUNClient: the client window as a desktop program.
#include "apps/client/FSTUNClient.h"
#include "apps/gui/gui_support.h"

namespace {

const char* kDescription =
    "The STUN client window: asks a STUN server (UDP or TCP, with long-term credentials if\n"
    "you like) for this host's reflexive address and logs every answer.";

}  // namespace

int main(int argc, char** argv) {
  return qel::gui::RunDesktopProgram<qel::TFRMSTUNClient>(argc, argv, "qelSTUNClient", kDescription,
                                                        qel::TqelComponent_Base().Version());
}
