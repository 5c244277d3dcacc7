#pragma once

// Processor features that pick the SSE2 and CRC32 code paths of the screen
// codecs and the streaming pipeline.

#include <cstdint>

namespace kshelper {

// Answers false to everything: the portable paths.
class CpuFeatures {
 public:
  virtual ~CpuFeatures() = default;
  virtual bool SupportsSSE2() const { return false; }
  virtual bool SupportsSSE42() const { return false; }
  virtual bool SupportsCRC32() const { return false; }
};

// Feature bits of the processor-feature mask. The positions are the ones the
// imaging kits publish, so a mask from such a kit can be passed in as is.
inline constexpr uint64_t kCpuFeatureMMX = 0x1;
inline constexpr uint64_t kCpuFeatureSSE = 0x2;
inline constexpr uint64_t kCpuFeatureSSE2 = 0x4;
inline constexpr uint64_t kCpuFeatureSSE3 = 0x8;
inline constexpr uint64_t kCpuFeatureSSSE3 = 0x10;
inline constexpr uint64_t kCpuFeatureSSE41 = 0x40;
// The CRC32 instruction is part of SSE4.2.
inline constexpr uint64_t kCpuFeatureSSE42 = 0x80;
inline constexpr uint64_t kCpuFeatureAVX = 0x100;
inline constexpr uint64_t kCpuFeatureAVX2 = 0x8000;

// The mask of the processor we run on; 0 on processors other than x86.
uint64_t QueryProcessorFeatureMask();

class CpuFeaturesIPP : public CpuFeatures {
 public:
  // Queries the processor once, now.
  CpuFeaturesIPP();
  // A given mask, for tests and for callers that already have one.
  explicit CpuFeaturesIPP(uint64_t featureMask) : m_FeatureMask(featureMask) {}

  bool SupportsSSE2() const override { return (m_FeatureMask & kCpuFeatureSSE2) != 0; }
  bool SupportsSSE42() const override { return (m_FeatureMask & kCpuFeatureSSE42) != 0; }
  bool SupportsCRC32() const override { return (m_FeatureMask & kCpuFeatureSSE42) != 0; }

  uint64_t GetFeatureMask() const { return m_FeatureMask; }

 private:
  uint64_t m_FeatureMask;
};

// The process-wide object, made on the first call (safe when first calls
// race) and destroyed at exit.
const CpuFeaturesIPP& GetCpuFeatures();

}  // namespace kshelper
