#pragma once

// The process-wide secure-network provider and the chat's account access.
//
// Provider: empty at start; whoever creates the process's inter-process or
// network layer installs a function that returns the object through which
// components send over the secure network. The last installation wins.
//
// Account access: the chat asks it for the signed-in account. The agent runs
// without an account and installs an object with an empty getter, which
// answers "none" to every query.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kssecurenetwork {
class ISecureNetwork;
}

namespace ksclientbase {

using SecureNetworkProvider = std::function<std::shared_ptr<kssecurenetwork::ISecureNetwork>()>;

// Replaces the stored provider; the previous one is released. Installed
// during start-up before any component calls GetSecureNetwork.
void SetSecureNetworkProvider(SecureNetworkProvider provider);
// Calls the stored provider; throws std::bad_function_call when none is
// installed.
std::shared_ptr<kssecurenetwork::ISecureNetwork> GetSecureNetwork();

}  // namespace ksclientbase

namespace kschat {

// The signed-in account as the chat sees it.
class IAccount {
 public:
  virtual ~IAccount() = default;
  // 0 when the account has no ID (yet).
  virtual std::uint32_t GetAccountID() const = 0;
};

// Returns the signed-in account, or null when there is none.
using AccountGetter = std::function<std::shared_ptr<IAccount>()>;

class IAccountAccessFunctions {
 public:
  virtual ~IAccountAccessFunctions() = default;
  // Empty when the getter is empty.
  virtual std::optional<AccountGetter> GetAccountGetter() const = 0;
  // True and the ID when an account is available and its ID is not 0.
  virtual bool TryGetAccountID(std::uint32_t& accountId) const = 0;
  // True and the account when one is available; else false and null.
  virtual bool TryGetAccountObject(std::shared_ptr<IAccount>& account) const = 0;
};

}  // namespace kschat

namespace kschatsupport {

class AccountAccessFunctions final : public kschat::IAccountAccessFunctions {
 public:
  explicit AccountAccessFunctions(kschat::AccountGetter getter) : m_Getter(std::move(getter)) {}

  std::optional<kschat::AccountGetter> GetAccountGetter() const override;
  bool TryGetAccountID(std::uint32_t& accountId) const override;
  bool TryGetAccountObject(std::shared_ptr<kschat::IAccount>& account) const override;

 private:
  const kschat::AccountGetter m_Getter;
};

std::shared_ptr<AccountAccessFunctions> MakeAccountAccessFunctions(const kschat::AccountGetter& getter);

}  // namespace kschatsupport
