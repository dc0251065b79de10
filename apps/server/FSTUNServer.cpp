#include "apps/server/FSTUNServer.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>

#include <algorithm>

#include "apps/common/log_lines.h"
#include "apps/gui/gui_support.h"

namespace qel {

namespace {

constexpr int kWidth = 529, kHeight = 556;
constexpr int kMemoLeft = 16, kMemoTop = 215;
constexpr int kMemoRightGap = kWidth - kMemoLeft - 505, kMemoBottomGap = kHeight - kMemoTop - 332;
// Both panels whole, and a few lines of the log.
constexpr int kMinimumWidth = kWidth, kMinimumHeight = kMemoTop + 80 + kMemoBottomGap;

}  // namespace

TFRMSTUNServer::TFRMSTUNServer(QWidget* parent) : QWidget(parent) {
  using namespace gui;
  setObjectName("FRMSTUNServer");
  StyleForm(this, "FRMSTUNServer", kWidth, kHeight);
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  const DemoCredentials demo = ReadDemoCredentials();

  pnlServerActive = NewPanel(this, "pnlServerActive", {16, 14, 106, 195});
  btnStart = NewButton(pnlServerActive, "btnStart", {16, 6, 75, 25}, "Start");
  btnStop = NewButton(pnlServerActive, "btnStop", {16, 158, 75, 25}, "Stop");
  pnlServerOptions = NewPanel(this, "pnlServerOptions", {128, 14, 393, 195});
  auto* p = pnlServerOptions;
  Label1 = NewLabel(p, "Label1", {16, 11, 43, 13}, "Options", true);
  Label2 = NewLabel(p, "Label2", {16, 30, 26, 13}, "Host:");
  Label3 = NewLabel(p, "Label3", {152, 26, 24, 13}, "Port:");
  Label6 = NewLabel(p, "Label6", {15, 72, 43, 13}, "Options", true);
  txtHost = NewEdit(p, "txtHost", {16, 45, 121, 21}, "127.0.0.1");
  txtPort = NewEdit(p, "txtPort", {151, 45, 57, 21}, "3478");
  chkLongTermCredentials = NewCheckBox(p, "chkLongTermCredentials", {31, 91, 241, 17}, "Long Term Credentials", false);
  txtUsername = NewEdit(p, "txtUsername", {31, 114, 97, 21}, demo.Username);
  txtPassword = NewPasswordEdit(p, "txtPassword", {134, 114, 113, 21}, demo.Password);
  memoLog = NewMemo(this, "memoLog", {16, 215, 505, 332});

  setTabOrder(btnStart, btnStop);
  setTabOrder(btnStop, txtHost);
  setTabOrder(txtHost, txtPort);
  setTabOrder(txtPort, chkLongTermCredentials);
  setTabOrder(chkLongTermCredentials, txtUsername);
  setTabOrder(txtUsername, txtPassword);
  setTabOrder(txtPassword, memoLog);

  stun_server = std::make_unique<TqelSTUNServer>();
  auto& s = *stun_server;
  s.SetActive(false);
  s.SetPort(3478);
  s.SetIPVersion(Id_IPv4);
  s.SetNotifyEvents(neNoSync);
  s.LogFile().SetEnabled(false);
  auto& o = s.STUNOptions();
  o.SetFingerprint(false);
  o.SetSoftware(true);
  o.Authentication().SetEnabled(false);
  o.Authentication().LongTermCredentials().SetEnabled(false);
  o.Authentication().LongTermCredentials().SetRealm("Velotrix");
  o.Authentication().LongTermCredentials().SetStaleNonce(600);
  o.Authentication().ShortTermCredentials().SetEnabled(false);
  o.BindingAttributes().AlternateServer().SetEnabled(false);
  o.BindingAttributes().AlternateServer().SetFamily(ipV4);
  o.BindingAttributes().AlternateServer().SetPort(3478);
  o.BindingAttributes().SetOtherAddress(true);
  o.BindingAttributes().SetResponseOrigin(true);
  o.BindingAttributes().SetSourceAddress(true);
  s.SetOnSTUNException([this](auto* sender, const auto& e) { stun_serverSTUNException(sender, e); });
  s.SetOnSTUNRequestAuthorization(
      [this](auto* sender, const auto& request, const auto& user, const auto& realm, auto& password) {
        stun_serverSTUNRequestAuthorization(sender, request, user, realm, password);
      });

  connect(btnStart, &QPushButton::clicked, this, [this] { Guarded([this] { btnStartClick(); }); });
  connect(btnStop, &QPushButton::clicked, this, [this] { Guarded([this] { btnStopClick(); }); });
  FormCreate();
}

TFRMSTUNServer::~TFRMSTUNServer() = default;

void TFRMSTUNServer::FormCreate() { btnStart->click(); }

void TFRMSTUNServer::btnStartClick() {
  auto& s = *stun_server;
  if (s.Active()) s.SetActive(false);
  s.SetNotifyEvents(neAsynchronous);
  s.SetHost(txtHost->text().toStdString());
  const int port = gui::PortFromText(txtPort->text());
  s.SetPort(port);
  s.Bindings().Clear();
  auto& binding = s.Bindings().Add();
  binding.IP = txtHost->text().toStdString();
  binding.Port = static_cast<std::uint16_t>(port);
  // An IPv6 literal gets an IPv6 socket; anything else is taken as IPv4.
  binding.IPVersion = binding.IP.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4;
  const bool longTerm = chkLongTermCredentials->isChecked();
  s.STUNOptions().Authentication().SetEnabled(longTerm);
  s.STUNOptions().Authentication().LongTermCredentials().SetEnabled(longTerm);
  s.SetActive(true);
  // A start that failed (the port taken, an address not ours) is said as what it is, and
  // the controls stay as for a stopped server.
  if (s.Active()) {
    DoLog("#start server");
  } else {
    DoLog("#exception: " + s.LastStartError());
  }
  UpdateControls();
}

void TFRMSTUNServer::btnStopClick() {
  stun_server->SetActive(false);
  DoLog("#stop server");
  UpdateControls();
}

void TFRMSTUNServer::UpdateControls() { btnStop->setEnabled(stun_server->Active()); }

void TFRMSTUNServer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The log takes what the window gives beyond the fixed panels.
  memoLog->setGeometry(kMemoLeft, kMemoTop, std::max(0, width() - kMemoLeft - kMemoRightGap),
                       std::max(0, height() - kMemoTop - kMemoBottomGap));
}

void TFRMSTUNServer::stun_serverSTUNException(TqelSTUN_Component*, const Exception& E) { DoLog(apps::ExceptionLine(E)); }

void TFRMSTUNServer::stun_serverSTUNRequestAuthorization(TqelSTUNServer_Base*, const TqelSTUN_Message&,
                                                         const std::string& aUsername, const std::string&,
                                                         std::string& Password) {
  if (aUsername == txtUsername->text().toStdString()) Password = txtPassword->text().toStdString();
}

void TFRMSTUNServer::DoLog(const std::string& text) { gui::AppendLine(memoLog, text); }

}  // namespace qel
