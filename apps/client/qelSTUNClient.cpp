// qelSTUNClient: the client window as a desktop program.
#include <QApplication>

#include "apps/client/FSTUNClient.h"
#include "apps/gui/gui_support.h"

int main(int argc, char** argv) {
  // "--set-demo-password" stores the password both windows start with, and needs no display.
  if (const int status = qel::gui::HandleSettingsCommand(argc, argv); status >= 0) return status;
  QApplication application(argc, argv);
  QApplication::setApplicationName("qelSTUNClient");
  qel::gui::MainThreadPump pump;  // outlives the window and its component
  qel::TFRMSTUNClient FRMSTUNClient;
  FRMSTUNClient.show();
  return QApplication::exec();
}
