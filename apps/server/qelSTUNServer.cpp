// qelSTUNServer: the server window as a desktop program.
#include "apps/gui/gui_support.h"
#include "apps/server/FSTUNServer.h"

int main(int argc, char** argv) { return qel::gui::RunDesktopProgram<qel::TFRMSTUNServer>(argc, argv, "qelSTUNServer"); }
