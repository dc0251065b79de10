// Copying the server's option objects.
#include "velotrix/stun/qelSTUN_Server.h"

namespace qel {

void TqelSTUNServer_AlternateServer::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSTUNServer_AlternateServer>(Source, [this](const TqelSTUNServer_AlternateServer& s) {
        static_cast<fields::STUNServerAlternateServer&>(*this) = s;
      }))
    Persistent::Assign(Source);
}

void TqelSTUNServer_BindingAttributes_Options::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSTUNServer_BindingAttributes_Options>(
          Source, [this](const TqelSTUNServer_BindingAttributes_Options& s) {
            static_cast<fields::STUNServerBindingAttributes&>(*this) = s;
          }))
    Persistent::Assign(Source);
}

void TqelSTUNServer_Authentication_LongTermCredentials::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSTUNServer_Authentication_LongTermCredentials>(
          Source, [this](const TqelSTUNServer_Authentication_LongTermCredentials& s) {
            static_cast<fields::STUNServerLongTermCredentials&>(*this) = s;
          }))
    Persistent::Assign(Source);
}

void TqelSTUNServer_Authentication_ShortTermCredentials::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSTUNServer_Authentication_ShortTermCredentials>(
          Source, [this](const TqelSTUNServer_Authentication_ShortTermCredentials& s) {
            static_cast<fields::STUNServerShortTermCredentials&>(*this) = s;
          }))
    Persistent::Assign(Source);
}

void TqelSTUNServer_Authentication::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSTUNServer_Authentication>(Source, [this](const TqelSTUNServer_Authentication& s) {
        static_cast<fields::STUNServerAuthentication&>(*this) = s;
      }))
    Persistent::Assign(Source);
}

void TqelSTUNServer_AlternateAddress::Assign(const Persistent& Source) {
  if (!AssignFrom<TqelSTUNServer_AlternateAddress>(Source, [this](const TqelSTUNServer_AlternateAddress& s) {
        static_cast<fields::STUNServerAlternateAddress&>(*this) = s;
      }))
    Persistent::Assign(Source);
}

void TqelSTUNServer_Options::Assign(const Persistent& Source) {
  TqelSTUN_Options::Assign(Source);
  AssignFrom<TqelSTUNServer_Options>(
      Source, [this](const TqelSTUNServer_Options& s) { static_cast<fields::STUNServerOptions&>(*this) = s; });
}

}  // namespace qel
