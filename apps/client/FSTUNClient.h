// The client window: asks a STUN server for this host's reflexive address and logs every
// answer.
#pragma once

#include <QWidget>

#include <memory>
#include <string>

#include "velotrix/stun/qelP2P.h"
#include "velotrix/stun/qelSTUN_NatBehavior.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace qel {

class TFRMSTUNClient : public QWidget {
 public:
  explicit TFRMSTUNClient(QWidget* parent = nullptr);
  ~TFRMSTUNClient() override;

  // Controls, owned by the window (Qt's parent ownership); named as their object names.
  QFrame* pnlServerOptions;
  QLabel* Label3;
  QLabel* Label4;
  QLabel* Label5;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label6;
  QLabel* Label7;
  QLabel* Label8;
  QLabel* Label9;
  QLabel* Label10;
  QLineEdit* txtHost;
  QLineEdit* txtPort;
  QComboBox* cboTransport;
  QCheckBox* chkRetransmissions;
  QLineEdit* txtRTO;
  QLineEdit* txtMaxRetries;
  QCheckBox* chkLongTermCredentials;
  QLineEdit* txtUsername;
  QLineEdit* txtPassword;
  QPlainTextEdit* memoLog;
  QFrame* pnlBottom;
  QPushButton* btnRequestBinding;
  QPushButton* btnNatBehavior;

  // The hosted components; destroyed before the controls their handlers touch.
  std::unique_ptr<TqelSTUNClient> stun_client;
  std::unique_ptr<TqelSTUNNatBehavior> nat_behavior;

  // Copies every control into the component and sends a Binding request. A port, RTO or
  // MaxRetries that is not an integer raises EConvertError (the click reports it).
  void btnRequestBindingClick();

  // Copies host, port, retransmission and credential settings into the discovery and
  // starts it; the button stays disabled until its result is logged.
  void btnNatBehaviorClick();
  void nat_behaviorNatBehavior(TqelSTUNNatBehavior* Sender, const TqelSTUNNatBehaviorResult& aResult);

  void stun_clientSTUNResponseSuccess(TqelSTUNClient_Base* Sender, const TqelSTUN_Message& aMessage,
                                      const TqelSTUN_ResponseBinding& aBinding);
  void stun_clientSTUNResponseError(TqelSTUNClient_Base* Sender, const TqelSTUN_Message& aMessage,
                                    const TqelSTUN_ResponseError& aError);
  void stun_clientSTUNException(TqelSTUN_Component* Sender, const Exception& E);
  void stun_clientSTUNOutcome(TqelSTUNClient_Base* Sender, const TqelSTUNOutcome& aOutcome);
  void DoLog(const std::string& text);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The top panel, the memo and the bottom panel follow the window's size; the button keeps
  // its distance from the bottom panel's right edge.
  void Realign();
  // Host, port, retransmission and credential controls into a Binding client or a discovery.
  template <class Component>
  void ApplyRequestControls(Component& c);
};

}  // namespace qel
