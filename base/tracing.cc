#include "base/tracing.h"

#include "base/string_conversion.h"

#include <map>
#include <mutex>

namespace kstracing {

namespace {

class Registry {
 public:
  ~Registry() {
    // Instrumented code may outlive the registry through its own handles:
    // leave nothing switched on behind it.
    std::lock_guard lock(m_Mutex);
    for (auto& [name, category] : m_Categories) {
      category->SetEnabled(false);
    }
  }

  TraceCategory GetOrCreate(const std::string& name) {
    std::lock_guard lock(m_Mutex);
    auto& slot = m_Categories[name];
    if (!slot) {
      slot = std::make_shared<TraceCategoryData>(name);
    }
    return TraceCategory(ksstd::i_promise_i_checked_for_null, slot);
  }

 private:
  std::mutex m_Mutex;
  std::map<std::string, std::shared_ptr<TraceCategoryData>> m_Categories;
};

Registry& GetRegistry() {
  static Registry registry;
  return registry;
}

class EmptyBackend final : public TraceBackend {
 public:
  TraceHandle RegisterEventLocation(int, const char*, const char*, const char*) override { return 0; }
  TraceHandle BeginScope(TraceHandle) override { return 0; }
  void EndScope(TraceHandle) override {}
  TraceHandle BeginAsyncAction(const char*, const char*, uint32_t) override { return 0; }
  void EndAsyncAction(TraceHandle) override {}
  TraceHandle BeginSubAction(const char*, const char*, uint32_t) override { return 0; }
  void EndSubAction(TraceHandle) override {}
};

EmptyBackend g_EmptyBackend;
std::atomic<TraceBackend*> g_Backend{&g_EmptyBackend};
std::atomic<uint32_t> g_ActionIdCounter{0};

}  // namespace

TraceCategory TraceCategoryData::GetOrCreate(const std::string& name) { return GetRegistry().GetOrCreate(name); }

void EnableTraceCategories(const std::vector<std::wstring>& names) {
  for (const auto& name : names) {
    TraceCategoryData::GetOrCreate(ksstd::WideToUtf8(name))->SetEnabled(true);
  }
}

TraceBackend& GetTraceBackend() { return *g_Backend.load(std::memory_order_acquire); }

void SetTraceBackend(TraceBackend* backend) {
  g_Backend.store(backend ? backend : &g_EmptyBackend, std::memory_order_release);
}

void BeginTraceEvent(TraceHandle& handle, int line, const char* file, const char* function,
                     const char* categoryName) {
  handle = GetTraceBackend().RegisterEventLocation(line, file, function, categoryName);
}

TraceScope::TraceScope(const TraceCategory& category, TraceHandle location) : m_Category(category) {
  if (m_Category->IsEnabled()) {
    m_Backend = &GetTraceBackend();
    m_Handle = m_Backend->BeginScope(location);
  }
}

TraceScope::~TraceScope() {
  if (m_Handle != 0) {
    m_Backend->EndScope(m_Handle);
  }
}

TraceAsyncAction::TraceAsyncAction(const TraceCategory& category, const char* name)
    : m_Category(category), m_Name(name), m_ActionId(g_ActionIdCounter.fetch_add(1) + 1) {
  if (m_Category->IsEnabled()) {
    m_Backend = &GetTraceBackend();
    m_Handle = m_Backend->BeginAsyncAction(m_Name, m_Category->GetName().c_str(), m_ActionId);
  }
}

TraceAsyncAction::~TraceAsyncAction() {
  if (m_Handle != 0) {
    m_Backend->EndAsyncAction(m_Handle);
  }
}

std::shared_ptr<TraceAsyncAction> TraceAsyncAction::Create(const TraceCategory& category, const char* name) {
  return std::make_shared<TraceAsyncAction>(category, name);
}

SubActionHandle TraceAsyncAction::StartSubAction(const char* name) {
  if (!m_Category->IsEnabled() || m_Handle == 0) {
    return nullptr;
  }
  TraceBackend* backend = m_Backend;
  const TraceHandle handle = backend->BeginSubAction(name, m_Category->GetName().c_str(), m_ActionId);
  return SubActionHandle(new TraceHandle(handle), [backend](const TraceHandle* subAction) {
    if (*subAction != 0) {
      backend->EndSubAction(*subAction);
    }
    delete subAction;
  });
}

}  // namespace kstracing
