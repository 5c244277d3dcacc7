#include "system/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kshelper {

namespace {

#if defined(__x86_64__) || defined(__i386__)
// AVX needs the OS to save the YMM registers too, which XGETBV reports.
bool OsSavesAvxState() {
  uint32_t eax = 0;
  uint32_t edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (eax & 0x6) == 0x6;
}
#endif

}  // namespace

uint64_t QueryProcessorFeatureMask() {
  uint64_t mask = 0;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    return 0;
  }
  if (edx & bit_MMX) mask |= kCpuFeatureMMX;
  if (edx & bit_SSE) mask |= kCpuFeatureSSE;
  if (edx & bit_SSE2) mask |= kCpuFeatureSSE2;
  if (ecx & bit_SSE3) mask |= kCpuFeatureSSE3;
  if (ecx & bit_SSSE3) mask |= kCpuFeatureSSSE3;
  if (ecx & bit_SSE4_1) mask |= kCpuFeatureSSE41;
  if (ecx & bit_SSE4_2) mask |= kCpuFeatureSSE42;
  const bool avx = (ecx & bit_AVX) && (ecx & bit_OSXSAVE) && OsSavesAvxState();
  if (avx) {
    mask |= kCpuFeatureAVX;
    unsigned eax7 = 0, ebx7 = 0, ecx7 = 0, edx7 = 0;
    if (__get_cpuid_count(7, 0, &eax7, &ebx7, &ecx7, &edx7) != 0 && (ebx7 & bit_AVX2)) {
      mask |= kCpuFeatureAVX2;
    }
  }
#endif
  return mask;
}

CpuFeaturesIPP::CpuFeaturesIPP() : m_FeatureMask(QueryProcessorFeatureMask()) {}

const CpuFeaturesIPP& GetCpuFeatures() {
  static const CpuFeaturesIPP features;
  return features;
}

}  // namespace kshelper
