// qelSTUNServer: the server window as a desktop program.
#include "apps/gui/gui_support.h"
#include "apps/server/FSTUNServer.h"

namespace {

const char* kDescription =
    "The STUN server window: answers Binding requests on one address and port (127.0.0.1:3478\n"
    "to begin with), with long-term credentials if you like, and logs what happens.";

}  // namespace

int main(int argc, char** argv) {
  return qel::gui::RunDesktopProgram<qel::TFRMSTUNServer>(argc, argv, "qelSTUNServer", kDescription,
                                                        qel::TqelComponent_Base().Version());
}
