#include "apps/gui/gui_support.h"

#include <termios.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSocketNotifier>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string_view>

#include "velotrix/platform/app/main_thread.h"
#include "velotrix/platform/socket.h"
#include "velotrix/platform/text.h"

namespace qel::gui {

MainThreadPump::MainThreadPump() : FWake(std::make_shared<WakeEvent>()) {
  auto* notifier = new QSocketNotifier(FWake->Fd(), QSocketNotifier::Read, this);  // owned by the pump
  connect(notifier, &QSocketNotifier::activated, this, [this] {
    // Clear first: a post that lands while we drain signals again and is not lost.
    FWake->Clear();
    app::Drain();
  });
  app::SetWakeupHook([wake = FWake] { wake->Signal(); });
  app::SetExceptionHandler([](std::exception_ptr e) { ShowException(e); });
  // Calls posted before the pump existed.
  if (app::Pending() > 0) FWake->Signal();
}

MainThreadPump::~MainThreadPump() {
  app::SetWakeupHook(nullptr);
  app::SetExceptionHandler(nullptr);
}

void ShowException(const std::exception_ptr& e) {
  QMessageBox box(QMessageBox::Critical, QApplication::applicationName(),
                  QString::fromStdString(ExceptionMessage(e)), QMessageBox::Ok, QApplication::activeWindow());
  box.setObjectName("ExceptionBox");
  box.exec();
}

void Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (...) {
    ShowException(std::current_exception());
  }
}

int PortFromText(const QString& text) {
  const std::string t = text.toStdString();
  const int port = StrToInt(t);
  if (port < 0 || port > 65535) throw EConvertError("'" + t + "' is not a valid port number");
  return port;
}

namespace {

// The settings file both windows share.
QSettings DemoSettings() { return QSettings("Velotrix", "STUN"); }

}  // namespace

DemoCredentials ReadDemoCredentials() {
  const QSettings settings = DemoSettings();
  return {settings.value("demo/username", "qel_user").toString(), settings.value("demo/password").toString()};
}

QString StoreDemoPassword(const QString& password) {
  QSettings settings = DemoSettings();
  settings.setValue("demo/password", password);
  settings.sync();
  QFile::setPermissions(settings.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  return settings.fileName();
}

namespace {

int StoreDemoPasswordFromInput() {
  termios saved{};
  const bool tty = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fputs("Demo password: ", stderr);
  }
  std::string line;
  const bool read = static_cast<bool>(std::getline(std::cin, line));
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  if (!read) {
    std::fputs("no password given on standard input\n", stderr);
    return 1;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const QString path = StoreDemoPassword(QString::fromStdString(line));
  std::fprintf(stderr, "demo password stored in %s\n", qPrintable(path));
  return 0;
}

}  // namespace

int HandleCommandLine(int argc, char** argv, const char* applicationName, const char* description,
                      const std::string& version) {
  if (argc != 2) return -1;
  const std::string_view option = argv[1];
  if (option == "--version") {
    std::printf("%s %s\n", applicationName, version.c_str());
    return 0;
  }
  if (option == "--help" || option == "-h") {
    std::printf(
        "Usage: %s [--help | --version | --set-demo-password]\n"
        "%s\n\n"
        "  --set-demo-password  read the demo password from standard input (one line, not echoed)\n"
        "                       and store it in ~/.config/Velotrix/STUN.conf, readable by you only\n"
        "  --help               show this text and exit\n"
        "  --version            show the version and exit\n\n"
        "Without an option the window opens. Qt's own options (for instance -platform offscreen)\n"
        "are taken too.\n",
        applicationName, description);
    return 0;
  }
  if (option == "--set-demo-password") return StoreDemoPasswordFromInput();
  return -1;
}

void StyleForm(QWidget* form, const QString& caption, int clientWidth, int clientHeight) {
  form->setWindowTitle(caption);
  QFont font = QFontDatabase::hasFamily("Tahoma") ? QFont("Tahoma") : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(8);
  form->setFont(font);
  QPalette palette = form->palette();
  palette.setColor(QPalette::Window, palette.color(QPalette::Button));
  form->setPalette(palette);
  form->setAutoFillBackground(true);
  form->resize(clientWidth, clientHeight);
  if (const QScreen* screen = form->screen() ? form->screen() : QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    form->move(area.center() - QPoint(clientWidth / 2, clientHeight / 2));
  }
}

namespace {

template <typename W>
W* Place(W* w, const char* name, QRect geometry) {
  w->setObjectName(name);
  w->setGeometry(geometry);
  return w;
}

}  // namespace

QFrame* NewPanel(QWidget* parent, const char* name, QRect geometry) {
  auto* p = Place(new QFrame(parent), name, geometry);
  p->setFrameStyle(QFrame::Panel | QFrame::Raised);
  p->setLineWidth(1);
  return p;
}

QLabel* NewLabel(QWidget* parent, const char* name, QRect geometry, const QString& caption, bool bold) {
  auto* l = Place(new QLabel(caption, parent), name, geometry);
  if (bold) {
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
  }
  // Labels size themselves to their text, as they would in Tahoma; a size given for
  // them is the least they take, so a wider fallback font is never clipped.
  const QSize text = l->sizeHint();
  l->resize(std::max(geometry.width(), text.width()), std::max(geometry.height(), text.height()));
  return l;
}

QLineEdit* NewEdit(QWidget* parent, const char* name, QRect geometry, const QString& text) {
  return Place(new QLineEdit(text, parent), name, geometry);
}

QLineEdit* NewPasswordEdit(QWidget* parent, const char* name, QRect geometry, const QString& text) {
  auto* e = NewEdit(parent, name, geometry, text);
  e->setEchoMode(QLineEdit::Password);
  return e;
}

QCheckBox* NewCheckBox(QWidget* parent, const char* name, QRect geometry, const QString& caption, bool checked) {
  auto* c = Place(new QCheckBox(caption, parent), name, geometry);
  c->setChecked(checked);
  return c;
}

QPushButton* NewButton(QWidget* parent, const char* name, QRect geometry, const QString& caption) {
  return Place(new QPushButton(caption, parent), name, geometry);
}

QPlainTextEdit* NewMemo(QWidget* parent, const char* name, QRect geometry) {
  auto* m = Place(new QPlainTextEdit(parent), name, geometry);
  m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  return m;
}

void AppendLine(QPlainTextEdit* memo, const std::string& text) { memo->appendPlainText(QString::fromStdString(text)); }

}  // namespace qel::gui
