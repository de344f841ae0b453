// Service records: the older per-transaction records (WasService, AppService, WasService2) that
// share most of TxRecord's fields. Each has a plain byte form behind a one-byte type code.
//
// Records are plain data without a lock, filled by one thread.
#pragma once

#include <cstdint>
#include <memory>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"

namespace tessel::service {

inline constexpr uint8_t SERVICE_WAS = 1;
inline constexpr uint8_t SERVICE_APP = 2;
inline constexpr uint8_t SERVICE_WAS_2 = 3;

class Service {
 public:
  virtual ~Service() = default;
  virtual uint8_t GetServiceType() const = 0;
  // The body (without the type code). ReadError when the input ends early.
  virtual void Read(io::DataInputX& in) = 0;
  virtual void Write(io::DataOutputX& out) const = 0;
};

// The common part. Its own Mtid, Mdepth and Mcaller belong to no byte form.
class AbstractService : public Service {
 public:
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;

  int64_t Seq = 0;  // the transaction id
  int64_t EndTime = 0;
  int32_t Service = 0;
  int32_t Elapsed = 0;
  int64_t Error = 0;
  int32_t CpuTime = 0;
  int64_t Malloc = 0;
  int32_t SqlCount = 0;
  int32_t SqlTime = 0;
  int32_t SqlFetchCount = 0;
  int32_t SqlFetchTime = 0;
  int32_t HttpcCount = 0;
  int32_t HttpcTime = 0;
  bool Active = false;
  int64_t Steps_data_pos = 0;
  int64_t Mtid = 0;
  int32_t Mdepth = 0;
  int64_t Mcaller = 0;
};

// The common part alone.
class AppService final : public AbstractService {
 public:
  uint8_t GetServiceType() const override { return SERVICE_APP; }
};

// The common part and the web fields. Its Mtid, Mdepth and Mcaller (which hide the common
// part's) are the ones its byte form carries.
class WasService : public AbstractService {
 public:
  uint8_t GetServiceType() const override { return SERVICE_WAS; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;

  int32_t IpAddr = 0;
  int64_t WClientId = 0;
  int32_t UserAgent = 0;
  int32_t Referer = 0;
  int32_t Status = 0;
  int64_t Mtid = 0;
  int32_t Mdepth = 0;
  int64_t Mcaller = 0;
};

// A WasService under another type code.
class WasService2 final : public WasService {
 public:
  uint8_t GetServiceType() const override { return SERVICE_WAS_2; }
};

std::unique_ptr<AppService> NewAppService();
std::unique_ptr<WasService> NewWasService();
std::unique_ptr<WasService2> NewWasService2();

// A new zeroed record of the type, or none for any other code.
std::unique_ptr<Service> CreateService(uint8_t type);
// The type code Byte, then the record's body. Any other code than 1, 2 or 3 raises a ReadError
// and reads nothing more.
std::unique_ptr<Service> ToObject(io::DataInputX& in);
// The type code Byte, then the record's body.
void WriteService(io::DataOutputX& out, const Service& s);

}  // namespace tessel::service
