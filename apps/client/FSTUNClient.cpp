#include "apps/client/FSTUNClient.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>

#include "apps/common/log_lines.h"
#include "apps/gui/gui_support.h"
#include "velotrix/platform/text.h"

namespace qel {

namespace {

constexpr int kWidth = 912, kHeight = 464;
constexpr int kMargin = 3, kTopHeight = 97, kBottomHeight = 41;
constexpr int kButtonRightGap = kWidth - 805 - 99;
constexpr int kButtonGap = 805 - 700 - 99;
// Every option control whole (the last ends at 868 in its panel), and a few lines of the log.
constexpr int kMinimumWidth = kMargin + 868 + 2 * kMargin + 3;
constexpr int kMinimumHeight = 2 * kMargin + kTopHeight + kMargin + 80 + kMargin + kBottomHeight;

}  // namespace

TFRMSTUNClient::TFRMSTUNClient(QWidget* parent) : QWidget(parent) {
  using namespace gui;
  setObjectName("FRMSTUNClient");
  StyleForm(this, "STUN Client - Velotrix", kWidth, kHeight);
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  const DemoCredentials demo = ReadDemoCredentials();

  pnlServerOptions = NewPanel(this, "pnlServerOptions", {3, 3, 906, 97});
  auto* p = pnlServerOptions;
  Label3 = NewLabel(p, "Label3", {16, 11, 0, 0}, "Options", true);
  Label4 = NewLabel(p, "Label4", {16, 30, 0, 0}, "Host:");
  Label5 = NewLabel(p, "Label5", {171, 30, 0, 0}, "Port:");
  Label1 = NewLabel(p, "Label1", {234, 30, 0, 0}, "Transport:");
  Label2 = NewLabel(p, "Label2", {312, 11, 0, 0}, "Retransmissions", true);
  Label6 = NewLabel(p, "Label6", {312, 30, 0, 0}, "RTO:");
  Label7 = NewLabel(p, "Label7", {383, 30, 0, 0}, "MaxRetries:");
  Label8 = NewLabel(p, "Label8", {534, 11, 0, 0}, "Long Term Credentials", true);
  Label9 = NewLabel(p, "Label9", {534, 30, 0, 0}, "Username:");
  Label10 = NewLabel(p, "Label10", {661, 30, 0, 0}, "Password:");
  txtHost = NewEdit(p, "txtHost", {16, 45, 149, 21}, "127.0.0.1");
  txtPort = NewEdit(p, "txtPort", {171, 45, 57, 21}, "3478");
  cboTransport = new QComboBox(p);
  cboTransport->setObjectName("cboTransport");
  cboTransport->setGeometry(234, 45, 51, 21);
  // TLS: over TCP, the server's certificate verified against the system's store.
  cboTransport->addItems({"UDP", "TCP", "TLS"});
  cboTransport->setCurrentIndex(0);
  chkRetransmissions = NewCheckBox(p, "chkRetransmissions", {431, 49, 97, 17}, "Enabled", true);
  txtRTO = NewEdit(p, "txtRTO", {312, 45, 65, 21}, "500");
  txtMaxRetries = NewEdit(p, "txtMaxRetries", {383, 45, 42, 21}, "7");
  chkLongTermCredentials = NewCheckBox(p, "chkLongTermCredentials", {788, 47, 80, 17}, "Enabled", false);
  txtUsername = NewEdit(p, "txtUsername", {534, 45, 121, 21}, demo.Username);
  txtPassword = NewPasswordEdit(p, "txtPassword", {661, 45, 121, 21}, demo.Password);
  memoLog = NewMemo(this, "memoLog", {3, 106, 906, 314});
  pnlBottom = NewPanel(this, "pnlBottom", {0, 423, 912, 41});
  btnRequestBinding = NewButton(pnlBottom, "btnRequestBinding", {805, 7, 99, 25}, "Request Binding");
  btnNatBehavior = NewButton(pnlBottom, "btnNatBehavior", {700, 7, 99, 25}, "NAT behaviour");

  setTabOrder(txtHost, txtPort);
  setTabOrder(txtPort, cboTransport);
  setTabOrder(cboTransport, chkRetransmissions);
  setTabOrder(chkRetransmissions, txtRTO);
  setTabOrder(txtRTO, txtMaxRetries);
  setTabOrder(txtMaxRetries, chkLongTermCredentials);
  setTabOrder(chkLongTermCredentials, txtUsername);
  setTabOrder(txtUsername, txtPassword);
  setTabOrder(txtPassword, memoLog);
  setTabOrder(memoLog, btnRequestBinding);
  setTabOrder(btnRequestBinding, btnNatBehavior);

  stun_client = std::make_unique<TqelSTUNClient>();
  auto& c = *stun_client;
  c.SetHost("127.0.0.1");
  c.SetPort(3478);
  c.SetIPVersion(Id_IPv4);
  c.RetransmissionOptions().SetEnabled(true);
  c.RetransmissionOptions().SetMaxRetries(7);
  c.RetransmissionOptions().SetRTO(500);
  c.STUNOptions().SetFingerprint(false);
  c.STUNOptions().SetSoftware(false);
  c.STUNOptions().Authentication().SetCredentials(stauNone);
  c.SetTransport(stunUDP);
  c.LogFile().SetEnabled(false);
  c.SetNotifyEvents(neAsynchronous);
  c.SetOnSTUNException([this](auto* s, const auto& e) { stun_clientSTUNException(s, e); });
  c.SetOnSTUNResponseError([this](auto* s, const auto& m, const auto& e) { stun_clientSTUNResponseError(s, m, e); });
  c.SetOnSTUNResponseSuccess([this](auto* s, const auto& m, const auto& b) { stun_clientSTUNResponseSuccess(s, m, b); });
  c.SetOnSTUNOutcome([this](auto* s, const auto& o) { stun_clientSTUNOutcome(s, o); });

  connect(btnRequestBinding, &QPushButton::clicked, this, [this] { Guarded([this] { btnRequestBindingClick(); }); });

  nat_behavior = std::make_unique<TqelSTUNNatBehavior>();
  nat_behavior->SetNotifyEvents(neAsynchronous);
  nat_behavior->SetOnNatBehavior([this](auto* s, const auto& r) { nat_behaviorNatBehavior(s, r); });
  connect(btnNatBehavior, &QPushButton::clicked, this, [this] { Guarded([this] { btnNatBehaviorClick(); }); });
}

TFRMSTUNClient::~TFRMSTUNClient() = default;

template <class Component>
void TFRMSTUNClient::ApplyRequestControls(Component& c) {
  c.SetHost(txtHost->text().toStdString());
  c.SetPort(gui::PortFromText(txtPort->text()));
  c.RetransmissionOptions().SetEnabled(chkRetransmissions->isChecked());
  c.RetransmissionOptions().SetRTO(StrToInt(txtRTO->text().toStdString()));
  c.RetransmissionOptions().SetMaxRetries(StrToInt(txtMaxRetries->text().toStdString()));
  // Long-term credentials are only written together with a FINGERPRINT.
  const bool longTerm = chkLongTermCredentials->isChecked();
  c.STUNOptions().Authentication().SetCredentials(longTerm ? stauLongTermCredential : stauNone);
  c.STUNOptions().SetFingerprint(longTerm);
  c.STUNOptions().Authentication().SetUsername(txtUsername->text().toStdString());
  c.STUNOptions().Authentication().SetPassword(txtPassword->text().toStdString());
}

void TFRMSTUNClient::btnRequestBindingClick() {
  auto& c = *stun_client;
  ApplyRequestControls(c);
  c.SetTransport(cboTransport->currentIndex() >= 1 ? stunTCP : stunUDP);
  c.GetTCPClient().SetTLS(cboTransport->currentIndex() == 2);
  c.SendRequest();
  DoLog(apps::RequestLine(txtHost->text().toStdString(), txtPort->text().toStdString()));
}

void TFRMSTUNClient::btnNatBehaviorClick() {
  auto& d = *nat_behavior;
  ApplyRequestControls(d);
  btnNatBehavior->setEnabled(false);
  DoLog(apps::RequestLine(txtHost->text().toStdString(), txtPort->text().toStdString()));
  d.Start();
}

void TFRMSTUNClient::nat_behaviorNatBehavior(TqelSTUNNatBehavior*, const TqelSTUNNatBehaviorResult& aResult) {
  for (const auto& line : apps::NatBehaviorLines(aResult)) DoLog(line);
  btnNatBehavior->setEnabled(true);
}

void TFRMSTUNClient::stun_clientSTUNResponseSuccess(TqelSTUNClient_Base*, const TqelSTUN_Message& aMessage,
                                                    const TqelSTUN_ResponseBinding& aBinding) {
  for (const auto& line : apps::SuccessLines(aMessage, aBinding)) DoLog(line);
}

void TFRMSTUNClient::stun_clientSTUNResponseError(TqelSTUNClient_Base*, const TqelSTUN_Message&,
                                                  const TqelSTUN_ResponseError& aError) {
  DoLog(apps::ErrorLine(aError));
}

void TFRMSTUNClient::stun_clientSTUNException(TqelSTUN_Component*, const Exception& E) { DoLog(apps::ExceptionLine(E)); }

// Only a request that got no answer has no line yet; the other outcomes logged theirs.
void TFRMSTUNClient::stun_clientSTUNOutcome(TqelSTUNClient_Base*, const TqelSTUNOutcome& aOutcome) {
  if (const auto line = apps::FailureLine(aOutcome); !line.empty()) DoLog(line);
}

void TFRMSTUNClient::DoLog(const std::string& text) { gui::AppendLine(memoLog, text); }

void TFRMSTUNClient::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Realign();
}

void TFRMSTUNClient::Realign() {
  const int w = width(), h = height();
  pnlServerOptions->setGeometry(kMargin, kMargin, std::max(0, w - 2 * kMargin), kTopHeight);
  pnlBottom->setGeometry(0, std::max(0, h - kBottomHeight), w, kBottomHeight);
  const int memoTop = 2 * kMargin + kTopHeight + kMargin;
  memoLog->setGeometry(kMargin, memoTop, std::max(0, w - 2 * kMargin),
                       std::max(0, h - kBottomHeight - kMargin - memoTop));
  btnRequestBinding->move(w - kButtonRightGap - btnRequestBinding->width(), btnRequestBinding->y());
  btnNatBehavior->move(btnRequestBinding->x() - kButtonGap - btnNatBehavior->width(), btnNatBehavior->y());
}

}  // namespace qel
