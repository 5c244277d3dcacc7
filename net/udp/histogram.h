#pragma once

// A bucketed histogram of unsigned samples and the percentile, total and
// spread questions the loss-pattern estimates ask of it.
//
// A sample v lies in bucket v / width; each bucket stands for its centre,
// bucket * width + width / 2, so with width 1 the centre is the value itself.
// Every operation is defined on an empty histogram (no division by zero):
// Mean, Percentile, WeightedPercentile and StandardDeviation give 0 and
// ToString the empty text.
//
// Not synchronised: the owner calls it from one strand.

#include <cstdint>
#include <map>
#include <string>

namespace ksasiolib {

// How ToString writes the value after each "[centre]: ".
enum class HistogramTextMode : int {
  kCount = 0,                 // the bucket's count
  kCumulativeCountShare = 1,  // running sum of counts, % of all samples
  kCumulativeWeightShare = 2  // running sum of count x bucket number, % of the total
};

class IHistogram {
 public:
  virtual ~IHistogram() = default;

  virtual void Add(uint64_t value) = 0;
  virtual void Clear() = 0;
  virtual double Mean() const = 0;
  virtual uint64_t GetTotal() const = 0;
  virtual uint64_t GetCount() const = 0;
  // Centre of the first bucket at which the running count reaches
  // round(count * fraction); 0 when no bucket does.
  virtual uint64_t Percentile(double fraction) const = 0;
  // Sum over the buckets whose centre is below limit of count (or of
  // count x centre when weighted).
  virtual uint64_t CountBelow(uint64_t limit, bool weighted) const = 0;
  // As Percentile, with the running sum of count x centre against
  // round(total * fraction).
  virtual uint64_t WeightedPercentile(double fraction) const = 0;
  // Sample standard deviation over the bucket centres; 0 below 2 samples.
  virtual double StandardDeviation() const = 0;
  // Buckets in ascending order, "[centre]: value" separated by single
  // spaces; shares in fixed notation with one decimal and "%".
  virtual std::wstring ToString(HistogramTextMode mode) const = 0;
};

class Histogram final : public IHistogram {
 public:
  // A width of 0 is taken as 1.
  explicit Histogram(uint32_t bucketWidth);

  void Add(uint64_t value) override;
  void Clear() override;
  double Mean() const override;
  uint64_t GetTotal() const override { return m_Total; }
  uint64_t GetCount() const override { return m_Count; }
  uint64_t Percentile(double fraction) const override;
  uint64_t CountBelow(uint64_t limit, bool weighted) const override;
  uint64_t WeightedPercentile(double fraction) const override;
  double StandardDeviation() const override;
  std::wstring ToString(HistogramTextMode mode) const override;

  uint32_t GetBucketWidth() const { return m_BucketWidth; }

 private:
  uint64_t Centre(uint32_t bucket) const;

  std::map<uint32_t, uint32_t> m_Buckets;  // bucket number -> samples
  uint64_t m_Count = 0;
  uint64_t m_Total = 0;
  const uint32_t m_BucketWidth;
};

}  // namespace ksasiolib
