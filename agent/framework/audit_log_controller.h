#pragma once

// The controller of the audit log. The audit log replaces the stand-in, which has none.
// The daemon's core only owns it, so the type offers nothing here.

namespace ksauditlog {

class AuditLogController {
 public:
  virtual ~AuditLogController() = default;
};

}  // namespace ksauditlog
