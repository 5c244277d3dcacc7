#include "settings/clientbase/secure_network_provider.h"

#include <mutex>
#include <utility>

namespace ksclientbase {

namespace {

// Constructed on first use and never destroyed: components may still ask for
// the secure network while static objects are torn down at exit.
struct ProviderSlot {
  std::mutex mutex;
  SecureNetworkProvider provider;
};

ProviderSlot& Slot() {
  static ProviderSlot* slot = new ProviderSlot();
  return *slot;
}

}  // namespace

void SetSecureNetworkProvider(SecureNetworkProvider provider) {
  SecureNetworkProvider previous;
  {
    std::lock_guard lock(Slot().mutex);
    previous = std::exchange(Slot().provider, std::move(provider));
  }
  // The previous provider is released outside the lock: its captures may
  // hold the last reference to a network object whose destructor calls back.
}

std::shared_ptr<kssecurenetwork::ISecureNetwork> GetSecureNetwork() {
  SecureNetworkProvider provider;
  {
    std::lock_guard lock(Slot().mutex);
    provider = Slot().provider;
  }
  if (!provider) {
    throw std::bad_function_call();
  }
  return provider();
}

}  // namespace ksclientbase

namespace kschatsupport {

std::optional<kschat::AccountGetter> AccountAccessFunctions::GetAccountGetter() const {
  if (!m_Getter) {
    return std::nullopt;
  }
  return m_Getter;
}

bool AccountAccessFunctions::TryGetAccountID(std::uint32_t& accountId) const {
  if (!m_Getter) {
    return false;
  }
  const std::shared_ptr<kschat::IAccount> account = m_Getter();
  const std::uint32_t id = account ? account->GetAccountID() : 0;
  if (id == 0) {
    return false;
  }
  accountId = id;
  return true;
}

bool AccountAccessFunctions::TryGetAccountObject(std::shared_ptr<kschat::IAccount>& account) const {
  account.reset();
  if (!m_Getter) {
    return false;
  }
  account = m_Getter();
  return account != nullptr;
}

std::shared_ptr<AccountAccessFunctions> MakeAccountAccessFunctions(const kschat::AccountGetter& getter) {
  return std::make_shared<AccountAccessFunctions>(getter);
}

}  // namespace kschatsupport
