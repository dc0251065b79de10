// What the two desktop windows share: the main-thread queue run by Qt's event loop, the
// application's error report, the demo's settings, the window style and small builders
// for controls placed at fixed positions.
#pragma once

#include <QApplication>
#include <QFrame>
#include <QObject>
#include <QRect>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "velotrix/platform/exception.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace qel {
class WakeEvent;
}

namespace qel::gui {

// Runs the calls posted to the main thread from Qt's event loop: every post signals a wake
// descriptor that a socket notifier watches, so workers never call into Qt. Make one after
// the QApplication and before any component; it must outlive the components.
class MainThreadPump : public QObject {
 public:
  MainThreadPump();
  ~MainThreadPump() override;

 private:
  std::shared_ptr<WakeEvent> FWake;  // shared with the hook, which a worker may still hold
};

// The application's error report: a modal message box with the error's message.
void ShowException(const std::exception_ptr& e);

// Runs handler, reporting any exception it raises through ShowException: what a window's
// event handlers go through, so nothing escapes into Qt's event loop.
void Guarded(const std::function<void()>& handler);

// A port number typed by the user: an integer (StrToInt) within 0..65535, else
// EConvertError "'TEXT' is not a valid port number".
int PortFromText(const QString& text);

// The demo's user name and password, read from the settings file shared by both windows
// (organization "Velotrix", application "STUN": ~/.config/Velotrix/STUN.conf on Linux,
// keys demo/username and demo/password). Absent: "qel_user" and an empty password.
// Nothing here writes the file.
struct DemoCredentials {
  QString Username;
  QString Password;
};
DemoCredentials ReadDemoCredentials();

// Stores password as the demo password in that settings file and makes the file readable
// by its owner only; returns the file's path. What `--set-demo-password` of both programs
// calls with the line it reads.
QString StoreDemoPassword(const QString& password);

// The programs' command line, handled before any display is needed: "--help" prints the
// usage (what the program is: `description`) and "--version" the version, on standard
// output; "--set-demo-password" reads one line from standard input (not echoed on a
// terminal) and stores it. `version` is the components' version. Each returns the exit status; anything else returns -1 and the
// program shows its window (Qt takes its own options, such as -platform).
int HandleCommandLine(int argc, char** argv, const char* applicationName, const char* description,
                      const std::string& version);

// A window program's main: its command line (no display needed), or the application
// object, the pump, the window as the main form, and the event loop until it closes.
template <typename Form>
int RunDesktopProgram(int argc, char** argv, const char* applicationName, const char* description,
                      const std::string& version);

// The look both windows share: caption, client area, Tahoma 8 point where installed (else
// the platform's sans-serif at 8 point), the colour of a button face, centred on screen.
void StyleForm(QWidget* form, const QString& caption, int clientWidth, int clientHeight);

// Controls placed at fixed positions in their parent, named (object name) as the window's
// member that holds them. A label takes at least the size of its text.
QFrame* NewPanel(QWidget* parent, const char* name, QRect geometry);
QLabel* NewLabel(QWidget* parent, const char* name, QRect geometry, const QString& caption, bool bold = false);
QLineEdit* NewEdit(QWidget* parent, const char* name, QRect geometry, const QString& text);
QLineEdit* NewPasswordEdit(QWidget* parent, const char* name, QRect geometry, const QString& text);
QCheckBox* NewCheckBox(QWidget* parent, const char* name, QRect geometry, const QString& caption, bool checked);
QPushButton* NewButton(QWidget* parent, const char* name, QRect geometry, const QString& caption);
QPlainTextEdit* NewMemo(QWidget* parent, const char* name, QRect geometry);

// Appends text as a new line at the end of memo.
void AppendLine(QPlainTextEdit* memo, const std::string& text);

template <typename Form>
int RunDesktopProgram(int argc, char** argv, const char* applicationName, const char* description,
                      const std::string& version) {
  if (const int status = HandleCommandLine(argc, argv, applicationName, description, version); status >= 0)
    return status;
  QApplication application(argc, argv);
  QApplication::setApplicationName(applicationName);
  MainThreadPump pump;  // outlives the window and its component
  Form form;
  form.show();
  return QApplication::exec();
}

}  // namespace qel::gui
