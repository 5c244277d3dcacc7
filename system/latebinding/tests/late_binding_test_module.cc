// Exported functions for the late-binding tests: names in C linkage, results
// that tell a real call from a placeholder (which returns zero).

extern "C" {

__attribute__((visibility("default"))) int ks_lbtest_add(int a, int b) { return a + b; }
__attribute__((visibility("default"))) const char* ks_lbtest_name() { return "kslatebindingtest"; }
__attribute__((visibility("default"))) void ks_lbtest_store(int* target, int value) { *target = value; }

}
