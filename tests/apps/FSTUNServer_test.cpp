// The server window: its controls as laid out, starting with the window, restarting,
// stopping, long-term credentials from its boxes, and the client window talking to it.
#include "apps/server/FSTUNServer.h"

#include "apps/client/FSTUNClient.h"
#include "apps/gui/gui_support.h"
#include "velotrix/platform/socket.h"
#include "tests/apps/gui_test_support.h"

using namespace qel;
using namespace qel::guitest;

namespace {

// A client component whose events run on the main thread, recording how each exchange ended.
struct Prober {
  TqelSTUNClient client;
  int bindings = 0;
  std::vector<int> errors;

  explicit Prober(int port) {
    client.SetNotifyEvents(neAsynchronous);
    client.SetHost("127.0.0.1");
    client.SetPort(port);
    client.RetransmissionOptions().SetRTO(100);
    client.RetransmissionOptions().SetMaxRetries(3);
    client.SetOnSTUNResponseSuccess([this](auto*, const auto&, const auto&) { ++bindings; });
    client.SetOnSTUNResponseError([this](auto*, const auto&, const auto& e) { errors.push_back(e.Code()); });
  }
  void WithCredentials(const std::string& user, const std::string& password) {
    client.STUNOptions().SetFingerprint(true);
    client.STUNOptions().Authentication().SetCredentials(stauLongTermCredential);
    client.STUNOptions().Authentication().SetUsername(user);
    client.STUNOptions().Authentication().SetPassword(password);
  }
};

// Restarts the window's server on an ephemeral port and returns it.
int RestartOnEphemeralPort(TFRMSTUNServer& w) {
  w.txtPort->setText("0");
  QTest::mouseClick(w.btnStart, Qt::LeftButton);
  return w.stun_server->Active() ? BoundPort(*w.stun_server) : -1;
}

int Count(const QStringList& lines, const QString& line) { return static_cast<int>(lines.count(line)); }

}  // namespace

class ServerWindowTest : public QObject {
  Q_OBJECT

 private:
  WindowTestEnvironment FEnvironment;

 private slots:
  void initTestCase() { FEnvironment.Start(); }
  void cleanupTestCase() { FEnvironment.Stop(); }

  void controls_data() {
    QTest::addColumn<ControlRow>("row");
    const ControlRow rows[] = {
        {"pnlServerActive", "QFrame", "FRMSTUNServer", {16, 14, 106, 195}, ""},
        {"btnStart", "QPushButton", "pnlServerActive", {16, 6, 75, 25}, "Start"},
        {"btnStop", "QPushButton", "pnlServerActive", {16, 158, 75, 25}, "Stop"},
        {"pnlServerOptions", "QFrame", "FRMSTUNServer", {128, 14, 393, 195}, ""},
        {"Label1", "QLabel", "pnlServerOptions", {16, 11, 43, 13}, "Options"},
        {"Label2", "QLabel", "pnlServerOptions", {16, 30, 26, 13}, "Host:"},
        {"Label3", "QLabel", "pnlServerOptions", {152, 26, 24, 13}, "Port:"},
        {"Label6", "QLabel", "pnlServerOptions", {15, 72, 43, 13}, "Options"},
        {"txtHost", "QLineEdit", "pnlServerOptions", {16, 45, 121, 21}, "127.0.0.1"},
        {"txtPort", "QLineEdit", "pnlServerOptions", {151, 45, 57, 21}, "3478"},
        {"chkLongTermCredentials", "QCheckBox", "pnlServerOptions", {31, 91, 241, 17}, "Long Term Credentials", 0},
        {"txtUsername", "QLineEdit", "pnlServerOptions", {31, 114, 97, 21}, "qel_user"},
        {"txtPassword", "QLineEdit", "pnlServerOptions", {134, 114, 113, 21}, kDemoPassword},
        {"memoLog", "QPlainTextEdit", "FRMSTUNServer", {16, 215, 505, 332}, "#start server"},
    };
    for (const auto& r : rows) QTest::newRow(r.name) << r;
  }

  void controls() {
    QFETCH(ControlRow, row);
    TFRMSTUNServer w;
    CheckControl(&w, row);
  }

  void form() {
    TFRMSTUNServer w;
    CheckForm(&w, "FRMSTUNServer", "FRMSTUNServer", QSize(529, 556));
    QVERIFY(w.Label1->font().bold() && w.Label6->font().bold() && !w.Label2->font().bold());
    QCOMPARE(w.txtPassword->echoMode(), QLineEdit::Password);
    QCOMPARE(w.memoLog->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    w.show();
    QCOMPARE(TabChain(&w), (QStringList{"btnStart", "btnStop", "txtHost", "txtPort", "chkLongTermCredentials",
                                        "txtUsername", "txtPassword", "memoLog"}));
    // The options as configured (the window turns event delivery to the main thread).
    const auto& o = w.stun_server->STUNOptions();
    QVERIFY(!o.Fingerprint() && o.Software());
    QCOMPARE(o.Authentication().LongTermCredentials().Realm(), std::string("Velotrix"));
    QCOMPARE(o.Authentication().LongTermCredentials().StaleNonce(), 600);
    QVERIFY(o.BindingAttributes().OtherAddress() && o.BindingAttributes().ResponseOrigin() &&
            o.BindingAttributes().SourceAddress() && !o.BindingAttributes().AlternateServer().Enabled());
    QCOMPARE(w.stun_server->NotifyEvents(), neAsynchronous);
  }

  // Opening the window starts the server on 127.0.0.1:3478 without credentials.
  void startsWithTheWindow() {
    bool portFree = true;
    try {
      DatagramSocket probe;
      probe.Open(Id_IPv4);
      probe.Bind("127.0.0.1", 3478);
    } catch (const Exception&) {
      portFree = false;
    }
    TFRMSTUNServer w;
    if (!portFree) QSKIP("127.0.0.1:3478 is taken on this machine; the answer is checked on other ports below");
    QCOMPARE(Lines(w.memoLog), QStringList{"#start server"});
    QVERIFY(w.stun_server->Active());
    QCOMPARE(BoundPort(*w.stun_server), 3478);
    Prober p(3478);
    p.client.SendRequest();
    QTRY_COMPARE_WITH_TIMEOUT(p.bindings, 1, kWait);
  }

  void startTwiceRestartsAndStopStops() {
    TFRMSTUNServer w;
    const int first = RestartOnEphemeralPort(w);
    QVERIFY(first > 0);
    const int second = RestartOnEphemeralPort(w);
    QVERIFY(second > 0);
    QCOMPARE(Count(Lines(w.memoLog), "#start server"), 3);  // creation and two presses
    Prober p(second);
    p.client.SendRequest();
    QTRY_COMPARE_WITH_TIMEOUT(p.bindings, 1, kWait);

    QTest::mouseClick(w.btnStop, Qt::LeftButton);
    QVERIFY(!w.stun_server->Active());
    QCOMPARE(Lines(w.memoLog).last(), QString("#stop server"));
  }

  void longTermCredentialsFromTheBoxes() {
    TFRMSTUNServer w;
    w.chkLongTermCredentials->setChecked(true);
    const int port = RestartOnEphemeralPort(w);
    QVERIFY(port > 0);
    QVERIFY(w.stun_server->STUNOptions().Authentication().Enabled());
    QVERIFY(w.stun_server->STUNOptions().Authentication().LongTermCredentials().Enabled());

    Prober anonymous(port);
    anonymous.client.SendRequest();
    QTRY_COMPARE_WITH_TIMEOUT(anonymous.errors, std::vector<int>{401}, kWait);

    Prober user(port);
    user.WithCredentials("qel_user", kDemoPassword);
    user.client.SendRequest();
    QTRY_COMPARE_WITH_TIMEOUT(user.bindings, 1, kWait);

    // Another letter case is another user: no password, so the integrity check fails.
    Prober shouting(port);
    shouting.WithCredentials("QEL_USER", kDemoPassword);
    shouting.client.SendRequest();
    // The refusal names who tried, from where (never the password).
    QTRY_VERIFY_WITH_TIMEOUT(
        Lines(w.memoLog).contains(QRegularExpression(
            R"(^#exception: Invalid Message Integrity \(peer 127\.0\.0\.1:\d+, user "QEL_USER"\)$)")),
        kWait);
    QTRY_COMPARE_WITH_TIMEOUT(shouting.errors, std::vector<int>{401}, kWait);
    QCOMPARE(shouting.bindings, 0);

    // The boxes are read for every request: a new password applies without a restart.
    w.txtPassword->setText("changed");
    Prober changed(port);
    changed.WithCredentials("qel_user", "changed");
    changed.client.SendRequest();
    QTRY_COMPARE_WITH_TIMEOUT(changed.bindings, 1, kWait);
    QVERIFY(!w.memoLog->toPlainText().contains(kDemoPassword));
  }

  // A start that fails says why, and the window stays as for a stopped server.
  void failedStartShowsTheErrorAndStaysStopped() {
    DatagramSocket taken;
    taken.Open(Id_IPv4);
    taken.Bind("127.0.0.1", 0);
    const QString port = QString::number(taken.LocalAddress().Port());
    TFRMSTUNServer w;
    w.show();
    w.txtPort->setText(port);
    const int before = static_cast<int>(Lines(w.memoLog).size());
    QTest::mouseClick(w.btnStart, Qt::LeftButton);
    QVERIFY(!w.stun_server->Active());
    QCOMPARE(Lines(w.memoLog).mid(before),
             QStringList{"#exception: Cannot bind 127.0.0.1:" + port + ": Address already in use"});
    QVERIFY(!w.btnStop->isEnabled());
    QVERIFY(w.btnStart->isEnabled());
    SaveScreenshot(&w, "FRMSTUNServer-port-in-use");

    taken.Close();
    QTest::mouseClick(w.btnStart, Qt::LeftButton);
    QVERIFY(w.stun_server->Active());
    QCOMPARE(Lines(w.memoLog).last(), QString("#start server"));
    QVERIFY(w.btnStop->isEnabled());
    QTest::mouseClick(w.btnStop, Qt::LeftButton);
    QVERIFY(!w.btnStop->isEnabled());
  }

  void shrinksOnlyAsFarAsItsControlsFit() {
    TFRMSTUNServer w;
    CheckShrinksWithoutOverlap(&w);
    w.resize(700, 700);  // and the log takes what it is given
    QCOMPARE(w.memoLog->geometry(), QRect(16, 215, 676, 476));
  }

  void notAnIntegerPortShowsTheErrorAndDoesNotStart() {
    TFRMSTUNServer w;
    w.show();
    w.txtPort->setText("port");
    {
      MessageBoxCatcher box;
      QTest::mouseClick(w.btnStart, Qt::LeftButton);
      QTRY_VERIFY_WITH_TIMEOUT(box.Seen(), kWait);
      QCOMPARE(box.Text(), QString("'port' is not a valid integer value"));
    }
    QCOMPARE(Lines(w.memoLog), QStringList{"#start server"});  // only the creation's
    QVERIFY(!w.stun_server->Active());                        // the steps before it ran
  }

  // The two windows together, as a user runs them.
  void clientWindowAgainstServerWindow() {
    TFRMSTUNServer server;
    server.chkLongTermCredentials->setChecked(true);
    const int port = RestartOnEphemeralPort(server);
    QVERIFY(port > 0);
    server.move(0, 0);
    server.show();
    TFRMSTUNClient client;
    client.show();
    client.txtPort->setText(QString::number(port));
    client.chkLongTermCredentials->setChecked(true);
    QTest::mouseClick(client.btnRequestBinding, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(Lines(client.memoLog).value(1).startsWith("#binding: 127.0.0.1:"), kWait);

    client.txtPassword->setText("wrong");
    client.txtRTO->setText("100");
    client.txtMaxRetries->setText("2");
    QTest::mouseClick(client.btnRequestBinding, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(
        Lines(server.memoLog).contains(QRegularExpression(R"(^#exception: Invalid Message Integrity \(peer .*)")), kWait);
    // Refused credentials are reported at once, not left to time out.
    QTRY_VERIFY_WITH_TIMEOUT(Lines(client.memoLog).contains("#error: 401 Unauthorized"), kWait);
    SaveScreenshot(&server, "FRMSTUNServer");
    SaveScreenshot(&client, "FRMSTUNClient-long-term");
  }
};

QTEST_MAIN(ServerWindowTest)
#include "FSTUNServer_test.moc"
