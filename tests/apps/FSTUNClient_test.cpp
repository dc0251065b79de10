// The client window: its controls as laid out, and exchanges driven by its button against
// a server component in this process.
#include "apps/client/FSTUNClient.h"

#include "apps/gui/gui_support.h"
#include "velotrix/platform/socket.h"
#include "tests/apps/gui_test_support.h"

using namespace qel;
using namespace qel::guitest;

class ClientWindowTest : public QObject {
  Q_OBJECT

 private:
  WindowTestEnvironment FEnvironment;

  // Aims the window at port and presses the button.
  static void Request(TFRMSTUNClient& w, int port) {
    w.txtPort->setText(QString::number(port));
    QTest::mouseClick(w.btnRequestBinding, Qt::LeftButton);
  }

 private slots:
  void initTestCase() { FEnvironment.Start(); }
  void cleanupTestCase() { FEnvironment.Stop(); }

  void controls_data() {
    QTest::addColumn<ControlRow>("row");
    const ControlRow rows[] = {
        {"pnlServerOptions", "QFrame", "FRMSTUNClient", {3, 3, 906, 97}, ""},
        {"Label3", "QLabel", "pnlServerOptions", {16, 11, -1, -1}, "Options"},
        {"Label4", "QLabel", "pnlServerOptions", {16, 30, -1, -1}, "Host:"},
        {"Label5", "QLabel", "pnlServerOptions", {171, 30, -1, -1}, "Port:"},
        {"Label1", "QLabel", "pnlServerOptions", {234, 30, -1, -1}, "Transport:"},
        {"Label2", "QLabel", "pnlServerOptions", {312, 11, -1, -1}, "Retransmissions"},
        {"Label6", "QLabel", "pnlServerOptions", {312, 30, -1, -1}, "RTO:"},
        {"Label7", "QLabel", "pnlServerOptions", {383, 30, -1, -1}, "MaxRetries:"},
        {"Label8", "QLabel", "pnlServerOptions", {534, 11, -1, -1}, "Long Term Credentials"},
        {"Label9", "QLabel", "pnlServerOptions", {534, 30, -1, -1}, "Username:"},
        {"Label10", "QLabel", "pnlServerOptions", {661, 30, -1, -1}, "Password:"},
        {"txtHost", "QLineEdit", "pnlServerOptions", {16, 45, 149, 21}, "127.0.0.1"},
        {"txtPort", "QLineEdit", "pnlServerOptions", {171, 45, 57, 21}, "3478"},
        {"cboTransport", "QComboBox", "pnlServerOptions", {234, 45, 51, 21}, "UDP"},
        {"chkRetransmissions", "QCheckBox", "pnlServerOptions", {431, 49, 97, 17}, "Enabled", 1},
        {"txtRTO", "QLineEdit", "pnlServerOptions", {312, 45, 65, 21}, "500"},
        {"txtMaxRetries", "QLineEdit", "pnlServerOptions", {383, 45, 42, 21}, "7"},
        {"chkLongTermCredentials", "QCheckBox", "pnlServerOptions", {788, 47, 80, 17}, "Enabled", 0},
        {"txtUsername", "QLineEdit", "pnlServerOptions", {534, 45, 121, 21}, "qel_user"},
        {"txtPassword", "QLineEdit", "pnlServerOptions", {661, 45, 121, 21}, kDemoPassword},
        {"memoLog", "QPlainTextEdit", "FRMSTUNClient", {3, 106, 906, 314}, ""},
        {"pnlBottom", "QFrame", "FRMSTUNClient", {0, 423, 912, 41}, ""},
        {"btnRequestBinding", "QPushButton", "pnlBottom", {805, 7, 99, 25}, "Request Binding"},
        {"btnNatBehavior", "QPushButton", "pnlBottom", {700, 7, 99, 25}, "NAT behaviour"},
    };
    for (const auto& r : rows) QTest::newRow(r.name) << r;
  }

  void controls() {
    QFETCH(ControlRow, row);
    TFRMSTUNClient w;
    CheckControl(&w, row);
  }

  void form() {
    TFRMSTUNClient w;
    CheckForm(&w, "FRMSTUNClient", "STUN Client - Velotrix", QSize(912, 464));
    for (auto* bold : {w.Label3, w.Label2, w.Label8}) QVERIFY(bold->font().bold());
    QVERIFY(!w.Label4->font().bold());
    QCOMPARE(w.txtPassword->echoMode(), QLineEdit::Password);
    QVERIFY(!w.cboTransport->isEditable());
    QCOMPARE(w.cboTransport->count(), 3);
    QCOMPARE(w.cboTransport->itemText(1), QString("TCP"));
    QCOMPARE(w.cboTransport->itemText(2), QString("TLS"));
    QCOMPARE(w.memoLog->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(w.pnlBottom->findChildren<QWidget*>().size(), 2);

    // The component starts as configured, before any press.
    QCOMPARE(w.stun_client->Host(), std::string("127.0.0.1"));
    QCOMPARE(w.stun_client->Port(), 3478);
    QCOMPARE(w.stun_client->Transport(), stunUDP);
    QCOMPARE(w.stun_client->NotifyEvents(), neAsynchronous);
    QCOMPARE(w.stun_client->RetransmissionOptions().RTO(), 500);
    QCOMPARE(w.stun_client->RetransmissionOptions().MaxRetries(), 7);
    QVERIFY(!w.stun_client->STUNOptions().Fingerprint());
    QVERIFY(!w.stun_client->STUNOptions().Software());
    QCOMPARE(w.stun_client->STUNOptions().Authentication().Credentials(), stauNone);
  }

  void tabOrder() {
    TFRMSTUNClient w;
    w.show();
    QCOMPARE(TabChain(&w), (QStringList{"txtHost", "txtPort", "cboTransport", "chkRetransmissions", "txtRTO",
                                        "txtMaxRetries", "chkLongTermCredentials", "txtUsername", "txtPassword",
                                        "memoLog", "btnRequestBinding", "btnNatBehavior"}));
  }

  void resizeKeepsAlignmentsAndAnchors() {
    TFRMSTUNClient w;
    w.show();
    w.resize(1100, 600);
    QCOMPARE(w.pnlServerOptions->geometry(), QRect(3, 3, 1094, 97));
    QCOMPARE(w.memoLog->geometry(), QRect(3, 106, 1094, 450));
    QCOMPARE(w.pnlBottom->geometry(), QRect(0, 559, 1100, 41));
    QCOMPARE(w.btnRequestBinding->geometry(), QRect(993, 7, 99, 25));
    QCOMPARE(w.btnNatBehavior->geometry(), QRect(888, 7, 99, 25));
    QCOMPARE(w.txtHost->geometry(), QRect(16, 45, 149, 21));  // the panel's children stay put
  }

  void shrinksOnlyAsFarAsItsControlsFit() {
    TFRMSTUNClient w;
    CheckShrinksWithoutOverlap(&w);
  }

  // A name that does not resolve is reported once for the request, not once per resend.
  void unresolvableHostIsReportedOnce() {
    TFRMSTUNClient w;
    w.show();
    w.txtHost->setText("no-such-host.invalid");
    w.txtRTO->setText("50");
    w.txtMaxRetries->setText("4");
    QTest::mouseClick(w.btnRequestBinding, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(Lines(w.memoLog).filter(QRegularExpression("^#exception: ")).size() == 1, kWait);
    QTest::qWait(800);  // the whole schedule would be over by now
    QCOMPARE(Lines(w.memoLog).filter(QRegularExpression("^#exception: ")).size(), 1);
  }

  // No answer: after the schedule a failure line says so, once, as the headless client's.
  void noAnswerEndsInATimeoutLine() {
    int closed = 0;
    {
      DatagramSocket probe;
      probe.Open(Id_IPv4);
      probe.Bind("127.0.0.1", 0);
      closed = probe.LocalAddress().Port();  // nothing listens there once probe is gone
    }
    TFRMSTUNClient w;
    w.show();
    w.txtRTO->setText("20");
    w.txtMaxRetries->setText("3");
    Request(w, closed);
    const QString timeout = "#timeout: no response from 127.0.0.1:" + QString::number(closed) + " within 380 ms";
    QTRY_COMPARE_WITH_TIMEOUT(Lines(w.memoLog), (QStringList{"*** 127.0.0.1:" + QString::number(closed) + "***", timeout}),
                              kWait);
    QTest::qWait(800);
    QCOMPARE(Lines(w.memoLog).size(), 2);
  }

  void requestBindingLogsTheAnswer() {
    LoopbackServer s;
    TFRMSTUNClient w;
    w.show();
    Request(w, s.Port());
    const QString port = QString::number(s.Port());
    QTRY_VERIFY_WITH_TIMEOUT(Lines(w.memoLog).size() >= 2 && Lines(w.memoLog).last().isEmpty(), kWait);
    QStringList lines = Lines(w.memoLog);
    // The reflexive port is the client's ephemeral one: checked for its form, then set aside.
    QVERIFY2(QRegularExpression("^#binding: 127\\.0\\.0\\.1:[1-9][0-9]*$").match(lines.value(1)).hasMatch(),
             qPrintable(lines.value(1)));
    lines[1] = "#binding";
    // No SOURCE-ADDRESS: the server sends it to classic clients only.
    QCOMPARE(lines, (QStringList{"*** 127.0.0.1:" + port + "***", "#binding", "#response_origin: 127.0.0.1:" + port,
                                 "#other_address: 127.0.0.2:" + QString::number(s.OtherPort()),
                                 "#software: Velotrix 4.5.0", ""}));
    SaveScreenshot(&w, "FRMSTUNClient");

    // Over TCP nothing listens on that port: the refused connection is reported while the
    // request is being sent, so its line comes before the request's own.
    w.cboTransport->setCurrentIndex(1);
    Request(w, s.Port());
    QCOMPARE(w.stun_client->Transport(), stunTCP);
    QTRY_COMPARE_WITH_TIMEOUT(Lines(w.memoLog).mid(lines.size()),
                              (QStringList{"#exception: Cannot connect to 127.0.0.1:" + port + ": Connection refused",
                                           "*** 127.0.0.1:" + port + "***"}),
                              kWait);
    QVERIFY(!w.stun_client->GetTCPClient().TLS());

    // TLS is TCP with the TCP client's TLS on (and off again for plain TCP).
    w.cboTransport->setCurrentIndex(2);
    Request(w, s.Port());
    QCOMPARE(w.stun_client->Transport(), stunTCP);
    QVERIFY(w.stun_client->GetTCPClient().TLS());
    QVERIFY(!w.stun_client->GetTCPClient().TLSInsecure());
    w.cboTransport->setCurrentIndex(1);
    Request(w, s.Port());
    QVERIFY(!w.stun_client->GetTCPClient().TLS());
  }

  // Loopback has no NAT: both behaviours read endpoint-independent, logged as the
  // headless client prints them; the button is back once the result is in.
  void natBehaviorLogsTheVerdict() {
    LoopbackServer s;
    TFRMSTUNClient w;
    w.show();
    w.txtPort->setText(QString::number(s.Port()));
    w.txtRTO->setText("100");
    w.txtMaxRetries->setText("3");
    QTest::mouseClick(w.btnNatBehavior, Qt::LeftButton);
    QVERIFY(!w.btnNatBehavior->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(w.btnNatBehavior->isEnabled(), kWait);
    const QStringList lines = Lines(w.memoLog);
    QCOMPARE(lines.mid(0, 4), (QStringList{"*** 127.0.0.1:" + QString::number(s.Port()) + "***",
                                           "#mapping: endpoint-independent", "#filtering: endpoint-independent",
                                           "#nat: none"}));
    QVERIFY(lines.contains("#other_address: 127.0.0.2:" + QString::number(s.OtherPort())));
    QVERIFY(lines.last().isEmpty());
  }

  void errorResponseWithoutCredentials() {
    LoopbackServer s(/*longTerm=*/true);
    TFRMSTUNClient w;
    Request(w, s.Port());
    QTRY_COMPARE_WITH_TIMEOUT(Lines(w.memoLog).value(1), QString("#error: 401 Unauthorized"), kWait);
  }

  void longTermCredentials() {
    LoopbackServer s(/*longTerm=*/true);
    TFRMSTUNClient w;
    w.chkLongTermCredentials->setChecked(true);
    Request(w, s.Port());
    // The challenge is answered by the component: a binding, no error line.
    QTRY_VERIFY_WITH_TIMEOUT(Lines(w.memoLog).value(1).startsWith("#binding: 127.0.0.1:"), kWait);
    QCOMPARE(w.stun_client->STUNOptions().Authentication().Credentials(), stauLongTermCredential);
    QVERIFY(w.stun_client->STUNOptions().Fingerprint());
    QVERIFY(!w.memoLog->toPlainText().contains("#error"));
    QVERIFY(!w.memoLog->toPlainText().contains(kDemoPassword));
  }

  void notAnIntegerShowsTheErrorAndSendsNothing_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    QTest::newRow("port") << "txtPort" << "34x78" << "'34x78' is not a valid integer value";
    QTest::newRow("port out of range") << "txtPort" << "70000" << "'70000' is not a valid port number";
    QTest::newRow("RTO") << "txtRTO" << "fast" << "'fast' is not a valid integer value";
    QTest::newRow("MaxRetries") << "txtMaxRetries" << "" << "'' is not a valid integer value";
  }

  void notAnIntegerShowsTheErrorAndSendsNothing() {
    QFETCH(QString, control);
    QFETCH(QString, text);
    QFETCH(QString, message);
    LoopbackServer s;
    TFRMSTUNClient w;
    w.show();
    w.txtPort->setText(QString::number(s.Port()));
    w.txtHost->setText("127.0.0.2");
    w.findChild<QLineEdit*>(control)->setText(text);
    {
      MessageBoxCatcher box;
      QTest::mouseClick(w.btnRequestBinding, Qt::LeftButton);
      QTRY_VERIFY_WITH_TIMEOUT(box.Seen(), kWait);
      QCOMPARE(box.Text(), message);
    }
    QCOMPARE(w.memoLog->toPlainText(), QString());
    QCOMPARE(w.stun_client->Host(), std::string("127.0.0.2"));  // the step before the failure ran

    // A good press now: the server sees exactly one request, so the failed one sent nothing.
    // (An RTO long enough that no resend leaves before the window has taken the answer.)
    w.txtHost->setText("127.0.0.1");
    w.findChild<QLineEdit*>(control)->setText(control == "txtPort" ? QString::number(s.Port())
                                              : control == "txtRTO"  ? "2000"
                                                                     : "3");
    QTest::mouseClick(w.btnRequestBinding, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(Lines(w.memoLog).value(1).startsWith("#binding: "), kWait);
    QCOMPARE(s.answered.load(), 1);
  }

  // What --set-demo-password stores is what the windows start with, kept from other users.
  void storedPasswordIsReadBackAndPrivate() {
    QTemporaryDir dir;
    UseSettings(dir, false);
    const QString tricky = "a,b=c \\ \"d\" ;#x";
    const QString path = gui::StoreDemoPassword(tricky);
    QCOMPARE(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions{});
    {
      TFRMSTUNClient w;
      QCOMPARE(w.txtPassword->text(), tricky);
    }
    UseSettings(FEnvironment.settings, true);
  }

  void passwordSettingIsOptional() {
    QTemporaryDir empty;
    UseSettings(empty, false);
    {
      TFRMSTUNClient w;
      QCOMPARE(w.txtPassword->text(), QString());
      QCOMPARE(w.txtUsername->text(), QString("qel_user"));
    }
    UseSettings(FEnvironment.settings, true);
  }
};

QTEST_MAIN(ClientWindowTest)
#include "FSTUNClient_test.moc"
