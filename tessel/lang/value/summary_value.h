// Summaries: a running sum, count, minimum and maximum of a series, as 64-bit floats
// (DoubleSummary) or signed 64-bit integers (LongSummary). Their body is Sum, Count (Int), Min,
// Max. Two summaries are equal when Sum and Count are; Min and Max are not compared.
//
// Integer arithmetic wraps (two's complement); float-to-integer conversions cut toward zero and
// saturate, and a NaN converts to 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tessel/lang/value/value.h"

namespace tessel::value {

class SummaryValue : public Value {
 public:
  // Merges other into this summary and returns this one. An absent other or one whose count is 0
  // changes nothing. A summary whose own count is 0 takes the other's minimum and maximum as they
  // are: its zeros are no data.
  virtual SummaryValue& Add(const SummaryValue* other) = 0;
  // Count grows by 1; nothing else changes.
  virtual void AddCount() = 0;
  virtual int32_t GetCount() const = 0;
  virtual int64_t LongSum() const = 0;
  virtual int64_t LongMin() const = 0;
  virtual int64_t LongMax() const = 0;
  virtual double DoubleSum() const = 0;
  virtual double DoubleMin() const = 0;
  virtual double DoubleMax() const = 0;
  // 0 when Count is 0, otherwise Sum / Count in double, cut toward zero (saturating).
  int64_t LongAvg() const;
  // 0 when Count is 0, otherwise Sum / Count in double.
  double DoubleAvg() const;
};

class DoubleSummary final : public SummaryValue {
 public:
  static constexpr uint8_t kType = VALUE_DOUBLE_SUMMARY;

  double Sum = 0;
  int32_t Count = 0;
  double Min = 0;
  double Max = 0;

  uint8_t GetValueType() const override { return kType; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  // "[sum= 1.5 ,count= 2 ,min= 0.5 ,max= 1 ]" and a line feed.
  std::string ToString() const override;

  SummaryValue& Add(const SummaryValue* other) override;
  void AddCount() override;
  int32_t GetCount() const override { return Count; }
  int64_t LongSum() const override;
  int64_t LongMin() const override;
  int64_t LongMax() const override;
  double DoubleSum() const override { return Sum; }
  double DoubleMin() const override { return Min; }
  double DoubleMax() const override { return Max; }

 protected:
  bool EqualsSame(const Value& other) const override;
  int CompareSame(const Value& other) const override;
};

class LongSummary final : public SummaryValue {
 public:
  static constexpr uint8_t kType = VALUE_LONG_SUMMARY;

  int64_t Sum = 0;
  int32_t Count = 0;
  int64_t Min = 0;
  int64_t Max = 0;

  uint8_t GetValueType() const override { return kType; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  // "[sum= 10 ,count= 4 ,min= 1 ,max= 4 ]" and a line feed.
  std::string ToString() const override;

  SummaryValue& Add(const SummaryValue* other) override;
  void AddCount() override;
  int32_t GetCount() const override { return Count; }
  int64_t LongSum() const override { return Sum; }
  int64_t LongMin() const override { return Min; }
  int64_t LongMax() const override { return Max; }
  double DoubleSum() const override { return static_cast<double>(Sum); }
  double DoubleMin() const override { return static_cast<double>(Min); }
  double DoubleMax() const override { return static_cast<double>(Max); }

 protected:
  bool EqualsSame(const Value& other) const override;
  int CompareSame(const Value& other) const override;
};

std::shared_ptr<DoubleSummary> NewDoubleSummary();
std::shared_ptr<LongSummary> NewLongSummary();

// Cuts d toward zero; NaN gives 0 and values beyond the signed 64-bit range saturate.
int64_t DoubleToLong(double d);

}  // namespace tessel::value
