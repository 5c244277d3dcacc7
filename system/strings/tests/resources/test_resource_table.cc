// One language resource library for the string-table and loader tests. Text 1
// names the file's flavour so a test can tell which file filled the table;
// number 7 is listed twice, the later text being the one that counts.

#include "system/strings/string_table.h"

#ifndef KS_RES_NO_TABLE
extern "C" __attribute__((visibility("default"))) const ksshared::StringTableEntry ksStringTable[] = {
    {KS_RES_TEXT, 1},
#ifndef KS_RES_FIRST_ONLY
    {"Superseded", 7},
    {"I accept the license agreement", 7},
#endif
    {nullptr, 0},
};
#else
extern "C" __attribute__((visibility("default"))) int ksNotAStringTable() { return 0; }
#endif

#ifdef KS_RES_REVISION
extern "C" __attribute__((visibility("default"))) const char VERSIONING_GIT_SHORTHASH[] = KS_RES_REVISION;
#endif
