#pragma once

// Trace events, scopes and long-running asynchronous actions with
// sub-actions, grouped in named categories that can be switched on by name.
// Events go to a trace back end; the default back end does nothing, so with
// it tracing costs a category check.
//
//   kstracing::TraceCategory category = kstracing::TraceCategoryData::GetOrCreate("grabbing");
//   KS_TRACE_SCOPE(category);                       // the enclosing block
//   auto action = kstracing::TraceAsyncAction::Create(category, "frame");
//   auto step = action->StartSubAction("encode");   // ends when released
//
// Every begin operation reads the category's flag first: a disabled category
// means no back-end call and a handle of 0, and ends are skipped for 0.
// Trace objects are used by the thread that created them.

#include "base/nn.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kstracing {

// 0 means "none".
using TraceHandle = uint64_t;

class TraceCategoryData;
// The handle instrumented code holds; never null.
using TraceCategory = ksstd::nn<std::shared_ptr<TraceCategoryData>>;

class TraceCategoryData {
 public:
  // The category of that name, created disabled when there is none yet.
  static TraceCategory GetOrCreate(const std::string& name);

  explicit TraceCategoryData(std::string name) : m_Name(std::move(name)) {}
  TraceCategoryData(const TraceCategoryData&) = delete;
  TraceCategoryData& operator=(const TraceCategoryData&) = delete;

  const std::string& GetName() const { return m_Name; }
  bool IsEnabled() const { return m_Enabled.load(std::memory_order_acquire) != 0; }
  void SetEnabled(bool enabled) { m_Enabled.store(enabled ? 1 : 0, std::memory_order_seq_cst); }

 private:
  const std::string m_Name;
  std::atomic<uint8_t> m_Enabled{0};
};

// Creates each category when needed (names converted to UTF-8) and switches
// it on.
void EnableTraceCategories(const std::vector<std::wstring>& names);

// Receives the trace events. Implementations must be thread-safe.
class TraceBackend {
 public:
  virtual ~TraceBackend() = default;
  virtual TraceHandle RegisterEventLocation(int line, const char* file, const char* function,
                                            const char* categoryName) = 0;
  virtual TraceHandle BeginScope(TraceHandle location) = 0;
  virtual void EndScope(TraceHandle scope) = 0;
  virtual TraceHandle BeginAsyncAction(const char* actionName, const char* categoryName, uint32_t actionId) = 0;
  virtual void EndAsyncAction(TraceHandle action) = 0;
  virtual TraceHandle BeginSubAction(const char* subActionName, const char* categoryName, uint32_t actionId) = 0;
  virtual void EndSubAction(TraceHandle subAction) = 0;
};

// The back end in use (the empty one unless another was installed).
TraceBackend& GetTraceBackend();
// Installs a back end; null returns to the empty one. The caller keeps the
// back end alive until every trace object begun with it has ended. Meant for
// start-up and tests, before trace objects exist.
void SetTraceBackend(TraceBackend* backend);

// Fills a call site's location handle from the back end.
void BeginTraceEvent(TraceHandle& handle, int line, const char* file, const char* function,
                     const char* categoryName);

// BeginTraceEvent for a call site of the category, returning the handle.
inline TraceHandle RegisterTraceLocation(int line, const char* file, const char* function,
                                         const TraceCategory& category) {
  TraceHandle handle = 0;
  BeginTraceEvent(handle, line, file, function, category->GetName().c_str());
  return handle;
}

class TraceScope {
 public:
  TraceScope(const TraceCategory& category, TraceHandle location);
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  TraceCategory m_Category;
  TraceBackend* m_Backend = nullptr;
  TraceHandle m_Handle = 0;
};

// Ends the sub-action in the back end when the last copy is released; empty
// when tracing was off.
using SubActionHandle = std::shared_ptr<const TraceHandle>;

class TraceAsyncAction {
 public:
  // name must have static lifetime.
  TraceAsyncAction(const TraceCategory& category, const char* name);
  ~TraceAsyncAction();
  TraceAsyncAction(const TraceAsyncAction&) = delete;
  TraceAsyncAction& operator=(const TraceAsyncAction&) = delete;

  static std::shared_ptr<TraceAsyncAction> Create(const TraceCategory& category, const char* name);

  SubActionHandle StartSubAction(const char* name);

  uint32_t GetActionId() const { return m_ActionId; }

 private:
  TraceCategory m_Category;
  const char* m_Name;
  uint32_t m_ActionId;
  TraceBackend* m_Backend = nullptr;
  TraceHandle m_Handle = 0;
};

}  // namespace kstracing

#define KS_TRACE_CONCAT_INNER(a, b) a##b
#define KS_TRACE_CONCAT(a, b) KS_TRACE_CONCAT_INNER(a, b)

// Traces the enclosing block under the category (a kstracing::TraceCategory).
// The call site registers its location once.
#define KS_TRACE_SCOPE(category)                                                                    \
  static const ::kstracing::TraceHandle KS_TRACE_CONCAT(ksTraceLocation, __LINE__) =                \
      ::kstracing::RegisterTraceLocation(__LINE__, __FILE__, __func__, (category));                  \
  ::kstracing::TraceScope KS_TRACE_CONCAT(ksTraceScope, __LINE__)((category),                       \
                                                                  KS_TRACE_CONCAT(ksTraceLocation, __LINE__))
