#include "ipc/secure_network_context.h"

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include <atomic>

namespace kssecurenetwork {

namespace {
constinit std::atomic<uint64_t> g_NextContextKeyId{0};
}  // namespace

ContextKeyBase::ContextKeyBase() : m_Id(g_NextContextKeyId.fetch_add(1)) {}

const ContextKey<boost::posix_time::time_duration> CustomTimeoutKey;

}  // namespace kssecurenetwork
