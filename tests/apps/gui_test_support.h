// Helpers of the window tests: a settings file of their own, the memo as lines, the
// application's message box caught and closed, screenshots in the build tree.
#pragma once

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "apps/gui/gui_support.h"
#include "velotrix/stun/qelP2P.h"

namespace qel::guitest {

inline constexpr int kWait = 10000;  // ms: bound of every wait for an answer
inline const char* const kDemoPassword = "s3cret-demo";

// Points the Qt settings of this process at dir, with the demo password set (or not).
inline void UseSettings(const QTemporaryDir& dir, bool withPassword) {
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
  QSettings settings("Velotrix", "STUN");
  settings.clear();
  if (withPassword) settings.setValue("demo/password", kDemoPassword);
  settings.sync();
}

inline QStringList Lines(const QPlainTextEdit* memo) {
  return memo->toPlainText().isEmpty() ? QStringList{} : memo->toPlainText().split('\n');
}

// Catches the next application message box: records its text and presses OK.
class MessageBoxCatcher {
 public:
  MessageBoxCatcher() {
    FTimer.setInterval(10);
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        FText = box->text();
        FSeen = true;
        FTimer.stop();
        box->accept();
      }
    });
    FTimer.start();
  }
  bool Seen() const { return FSeen; }
  const QString& Text() const { return FText; }

 private:
  QTimer FTimer;
  QString FText;
  bool FSeen = false;
};

// One row of a control table: where the control sits and what it starts with. A label
// of width -1 is sized to its text; checked -1: not a check box.
struct ControlRow {
  const char* name;
  const char* kind;
  const char* parent;
  QRect geometry;
  QString text;
  int checked = -1;
};

// What every window test needs before its first window: a settings file of its own with
// the demo password, and Qt's loop running the main-thread queue.
struct WindowTestEnvironment {
  QTemporaryDir settings;
  std::unique_ptr<gui::MainThreadPump> pump;

  void Start() {
    QVERIFY(settings.isValid());
    UseSettings(settings, true);
    pump = std::make_unique<gui::MainThreadPump>();
  }
  void Stop() { pump.reset(); }
};

inline QString TextOf(const QWidget* w);

// Checks one row of a control table against the control of that name in form. A label may
// grow past its given size to fit its text in a font wider than Tahoma.
inline void CheckControl(QWidget* form, const ControlRow& row) {
  auto* c = form->findChild<QWidget*>(row.name);
  QVERIFY(c != nullptr);
  QCOMPARE(c->metaObject()->className(), row.kind);
  QCOMPARE(c->parentWidget()->objectName(), QString(row.parent));
  if (qobject_cast<QLabel*>(c)) {
    QCOMPARE(c->pos(), row.geometry.topLeft());
    QVERIFY(c->width() >= std::max(row.geometry.width(), c->sizeHint().width()));
    QVERIFY(c->height() >= row.geometry.height());
  } else {
    QCOMPARE(c->geometry(), row.geometry);
  }
  QCOMPARE(TextOf(c), row.text);
  if (row.checked >= 0) QCOMPARE(qobject_cast<QCheckBox*>(c)->isChecked(), row.checked == 1);
}

// The window itself: object name, caption, client area, 8-point font, button-face colour.
inline void CheckForm(const QWidget* form, const QString& name, const QString& caption, QSize clientArea) {
  QCOMPARE(form->objectName(), name);
  QCOMPARE(form->windowTitle(), caption);
  QCOMPARE(form->size(), clientArea);
  QCOMPARE(form->font().pointSize(), 8);
  QCOMPARE(form->palette().color(QPalette::Window), form->palette().color(QPalette::Button));
}

// Shrunk as far as it goes, the window still shows every control whole: it has a minimum
// size, and at it no two of its own controls overlap and every control of a panel lies
// inside the panel.
inline void CheckShrinksWithoutOverlap(QWidget* form) {
  form->show();
  form->resize(1, 1);  // a window is never made smaller than its minimum
  QVERIFY(form->minimumSize().width() > 1 && form->minimumSize().height() > 1);
  QCOMPARE(form->size(), form->minimumSize());
  const auto children = form->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (const QWidget* a : children) {
    QVERIFY2(QRect(QPoint(0, 0), form->size()).contains(a->geometry()), qPrintable(a->objectName()));
    for (const QWidget* b : children)
      if (a != b) QVERIFY2(!a->geometry().intersects(b->geometry()), qPrintable(a->objectName() + " " + b->objectName()));
    for (const QWidget* inner : a->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (inner->isVisibleTo(form))
        QVERIFY2(QRect(QPoint(0, 0), a->size()).contains(inner->geometry()), qPrintable(inner->objectName()));
  }
}

inline QString TextOf(const QWidget* w) {
  if (auto* l = qobject_cast<const QLabel*>(w)) return l->text();
  if (auto* e = qobject_cast<const QLineEdit*>(w)) return e->text();
  if (auto* c = qobject_cast<const QComboBox*>(w)) return c->currentText();
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
  if (auto* m = qobject_cast<const QPlainTextEdit*>(w)) return m->toPlainText();
  return {};
}

// The focusable controls of form in Tab order, starting from the first one.
inline QStringList TabChain(QWidget* form) {
  QStringList names;
  QWidget* w = form;
  for (int guard = 0; guard < 100; ++guard) {
    w = w->nextInFocusChain();
    if (w == form) break;
    if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && !w->objectName().isEmpty()) names << w->objectName();
  }
  return names;
}

inline void SaveScreenshot(QWidget* form, const QString& name) {
  const QString path = QDir(QEL_SCREENSHOT_DIR).filePath(name + ".png");
  QVERIFY2(form->grab().save(path), qPrintable("cannot write " + path));
  qInfo("screenshot: %s", qPrintable(path));
}

// The port a server component actually bound (its first binding).
inline int BoundPort(TqelSTUNServer& server) { return server.Bindings().Items(0).Port; }

// A server component on an ephemeral loopback port that counts the requests it answers.
// Its events run on its listener threads.
struct LoopbackServer {
  TqelSTUNServer server;
  std::atomic<int> answered{0};

  explicit LoopbackServer(bool longTerm = false, std::string password = kDemoPassword) {
    server.SetNotifyEvents(neNoSync);
    server.STUNOptions().Authentication().SetEnabled(longTerm);
    server.STUNOptions().Authentication().LongTermCredentials().SetEnabled(longTerm);
    server.SetOnSTUNRequestAuthorization(
        [password](auto*, const auto&, const std::string& user, const std::string&, std::string& out) {
          if (user == "qel_user") out = password;
        });
    server.SetOnSTUNRequestSuccess([this](auto*, const auto&, auto&, bool&) { ++answered; });
    // An alternate address, so answers carry an OTHER-ADDRESS (127.0.0.2, the other port).
    auto& b = server.Bindings().Add();
    b.IP = "127.0.0.1";
    b.Port = 0;
    server.STUNOptions().AlternateAddress().SetIPAddress("127.0.0.2");
    server.SetActive(true);
  }
  int Port() { return BoundPort(server); }
  int OtherPort() { return server.Bindings().Items(3).Port; }
};

}  // namespace qel::guitest

Q_DECLARE_METATYPE(qel::guitest::ControlRow)
