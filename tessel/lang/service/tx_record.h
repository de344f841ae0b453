// TxRecord: the summary record of one finished transaction, at the head of every profile pack.
//
// Byte form: the version Byte (10), then the body written into a writer of its own and appended
// as one Blob, so that a reader can skip the record or read it within its own bounds. Inside the
// body, flag bytes announce the optional distributed-trace and caller groups and the extra fields.
// Every version from 10 to 255 carries the same body; bytes after the last known field are
// ignored.
//
// A record is filled by one profile worker and then only read; it carries no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"
#include "tessel/lang/value/map_value.h"

namespace tessel::service {

// Error levels of a transaction.
inline constexpr uint8_t NONE = 0;
inline constexpr uint8_t INFO = 10;
inline constexpr uint8_t WARNING = 20;
inline constexpr uint8_t FATAL = 30;

// The version this agent writes; readers accept it and every later one.
inline constexpr uint8_t kTxRecordVersion = 10;
// Extra fields travel with a one-byte count.
inline constexpr size_t kMaxTxRecordFields = 255;

struct TxRecord {
  int64_t Txid = 0;
  int64_t EndTime = 0;
  int32_t Service = 0;  // text hash of the service name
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
  int64_t StepsDataPos = 0;
  int32_t Cipher = 0;
  int32_t IpAddr = 0;
  int64_t WClientId = 0;
  int32_t UserAgent = 0;
  int32_t Referer = 0;
  int32_t Status = 0;
  int64_t Mtid = 0;
  int32_t Mdepth = 0;
  int64_t Mcaller = 0;
  int64_t McallerPcode = 0;
  int32_t McallerOkind = 0;
  int32_t McallerOid = 0;
  int32_t McallerSpec = 0;
  int32_t McallerUrl = 0;
  int32_t MthisSpec = 0;
  uint8_t HttpMethod = 0;
  int32_t Domain = 0;
  // Extra fields; may be absent. At most kMaxTxRecordFields entries can be written.
  std::shared_ptr<value::MapValue> Fields;
  int32_t Login = 0;
  uint8_t ErrorLevel = 0;
  int32_t Oid = 0;
  int32_t Okind = 0;
  int32_t Onode = 0;
  std::string Uuid;
  int32_t DbcTime = 0;
  uint8_t Apdex = 0;
  int64_t McallerStepId = 0;
  std::string OriginUrl;
  int64_t StepSplitCount = 0;
  int64_t MethodCount = 0;
  int64_t MethodTime = 0;
  std::string AppCtx;
  std::string TxName;
  std::string ErrorClass;
  std::string ErrorMessage;

  // Appends the byte form. Raises a WriteError, leaving out unchanged, when Fields holds more
  // than kMaxTxRecordFields entries or a value inside Fields cannot be written.
  void Write(io::DataOutputX& out) const;
  // Fills the record from its byte form and returns it. A version below 10 raises the ReadError
  // "not supported version TxRecord" before anything changes; a body that ends early zero-fills
  // within its Blob (or raises a ReadError there) and leaves the record partly filled.
  TxRecord& Read(io::DataInputX& in);
  // The byte form in a fresh writer.
  io::Bytes ToBytes() const;
  // Read over bytes.
  TxRecord& ToObject(std::span<const uint8_t> bytes);

  // Sets Uuid to text and Mtid to its 64-bit text hash (0 for the empty text); returns Mtid.
  int64_t setUuid(std::string_view text);
};

std::unique_ptr<TxRecord> NewTxRecord();

}  // namespace tessel::service
