// The server window: answers Binding requests on one address and port and logs what
// happens. The server starts as the window is created.
#pragma once

#include <QWidget>

#include <memory>
#include <string>

#include "velotrix/stun/qelP2P.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QResizeEvent;

namespace qel {

class TFRMSTUNServer : public QWidget {
 public:
  explicit TFRMSTUNServer(QWidget* parent = nullptr);
  ~TFRMSTUNServer() override;

  // Controls, owned by the window (Qt's parent ownership); named as their object names.
  QFrame* pnlServerActive;
  QPushButton* btnStart;
  QPushButton* btnStop;
  QFrame* pnlServerOptions;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QLabel* Label6;
  QLineEdit* txtHost;
  QLineEdit* txtPort;
  QCheckBox* chkLongTermCredentials;
  QLineEdit* txtUsername;
  QLineEdit* txtPassword;
  QPlainTextEdit* memoLog;

  // The hosted component; destroyed before the controls its handlers touch.
  std::unique_ptr<TqelSTUNServer> stun_server;

  // Starts the server with the window's initial values (the window's creation step).
  void FormCreate();
  // (Re)starts the server with the current values. A port that is not an integer raises
  // EConvertError before anything after the conversion is done. A start that fails logs
  // "#exception: " and the server's LastStartError instead of "#start server".
  void btnStartClick();
  void btnStopClick();
  void stun_serverSTUNException(TqelSTUN_Component* Sender, const Exception& E);
  // Hands out the password of txtPassword to the user named in txtUsername (exact match).
  void stun_serverSTUNRequestAuthorization(TqelSTUNServer_Base* Sender, const TqelSTUN_Message& aRequest,
                                           const std::string& aUsername, const std::string& aRealm,
                                           std::string& Password);
  void DoLog(const std::string& text);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Stop is there to press only while the server runs.
  void UpdateControls();
};

}  // namespace qel
