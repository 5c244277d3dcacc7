// One language resource library for the loader's tests. Text 1 names the
// file's flavour so a test can tell which file filled the table.

#include <cstdint>

struct KsTestResourceEntry {
  std::int32_t id;
  const char* text;
};

#ifndef KS_RES_NO_TABLE
extern "C" __attribute__((visibility("default"))) const KsTestResourceEntry ksStringTable[] = {
    {1, KS_RES_TEXT},
    {7, "I accept the license agreement"},
    {0, nullptr},
};
#else
extern "C" __attribute__((visibility("default"))) int ksNotAStringTable() { return 0; }
#endif

#ifdef KS_RES_REVISION
extern "C" __attribute__((visibility("default"))) const char VERSIONING_GIT_SHORTHASH[] = KS_RES_REVISION;
#endif
