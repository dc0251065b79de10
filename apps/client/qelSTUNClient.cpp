// qelSTUNClient: the client window as a desktop program.
#include "apps/client/FSTUNClient.h"
#include "apps/gui/gui_support.h"

int main(int argc, char** argv) { return qel::gui::RunDesktopProgram<qel::TFRMSTUNClient>(argc, argv, "qelSTUNClient"); }
