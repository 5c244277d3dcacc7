#pragma once

// The server-type code the login server announces for the running program.

namespace ksshared {

// The agent is the only program of this system, and it answers 5 for every
// kind the login server asks about.
inline int GetCurrentRawServerType(int /*kind*/) {
  constexpr int kAgentServerType = 5;
  return kAgentServerType;
}

}  // namespace ksshared
