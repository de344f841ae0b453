// The step records. Each starts with the AbstractStep part (Parent, Index, StartTime) and adds
// its own fields; text hashes are the signed 32-bit hashes of tessel::hash. Start CPU and start
// memory are the transaction's CPU milliseconds and allocated bytes at the step's start minus
// their values at the transaction's start (0 unless the tracer measures them).
//
// Body layouts after the AbstractStep part (D = Decimal, B = Byte, I[] = Short count + Ints):
//   ResultSetStep   D Dbc, D SqlHash, D Elapsed, D Fetch
//   SocketStep      Blob IpAddr, D Port, D Elapsed, D Error
//   ActiveStackStep Long Seq, Bool HasCallstack
//   MessageStep     D Hash, D Time, D Value, Text Desc
//   DBCStep         D Hash, D Elapsed, D Error
//   SecureMsgStep   D Hash, B Opt, B Crc, Blob Value
//   MethodStepX     B f, D Hash, D Elapsed, D StartCpu, D StartMem, I[] Stack;
//                   Text Component, Text Exception only when f is 1 (Component not empty)
//   SqlStepX        B 0, D Hash, D Elapsed, D Error, B Xtype, D Dbc, Blob P1, Blob P2, B Pcrc,
//                   D StartCpu, D StartMem, I[] Stack
//   HttpcStepX      B Version, D Url, D Elapsed, D Error, D Host, D Port, D Status, D StartCpu,
//                   D StartMem, I[] Stack; then version 1: D 0; version 2: D StepId,
//                   Text Driver, Text OriginUrl, Text Param; any other version: nothing
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessel/lang/step/step.h"

namespace tessel::step {

// Statement form and statement method of SqlStepX::Xtype.
inline constexpr uint8_t SQL_XTYPE_STMT = 0;
inline constexpr uint8_t SQL_XTYPE_PREPARED = 1;
inline constexpr uint8_t SQL_XTYPE_METHOD_KNOWN = 0;
inline constexpr uint8_t SQL_XTYPE_METHOD_EXECUTE = 16;
inline constexpr uint8_t SQL_XTYPE_METHOD_UPDATE = 32;
inline constexpr uint8_t SQL_XTYPE_METHOD_QUERY = 48;

inline constexpr uint8_t HTTPC_STEP_DEFAULT_VERSION = 2;

// Rows fetched from a result set.
class ResultSetStep final : public AbstractStep {
 public:
  int32_t Dbc = 0;      // hash of the connection text
  int32_t SqlHash = 0;  // hash of the normalised SQL text
  int32_t Elapsed = 0;  // ms spent fetching
  int32_t Fetch = 0;    // rows fetched

  uint8_t GetStepType() const override { return STEP_RESULTSET; }
  int32_t GetElapsed() const override { return Elapsed; }
  void Write(io::DataOutputX& out) const override;
  void Read(io::DataInputX& in) override;
};

// A socket connection.
class SocketStep final : public AbstractStep {
 public:
  io::Bytes IpAddr;  // IPv4 as 4 bytes (all 0 for a non-IPv4 text, empty for none)
  int32_t Port = 0;
  int32_t Elapsed = 0;  // ms
  int64_t Error = 0;    // error code from the extension, 0 for none

  uint8_t GetStepType() const override { return STEP_SOCKET; }
  int32_t GetElapsed() const override { return Elapsed; }
  void Write(io::DataOutputX& out) const override;
  void Read(io::DataInputX& in) override;
  void CheckWrite() const override;
};

// Marks an active-stack capture.
class ActiveStackStep final : public AbstractStep {
 public:
  int64_t Seq = 0;            // Seq of the active-stack pack carrying the stack
  bool HasCallstack = false;  // such a pack was sent

  uint8_t GetStepType() const override { return STEP_ACTIVE_STACK; }
  int32_t GetElapsed() const override { return 0; }
  void Write(io::DataOutputX& out) const override;
  // HasCallstack is true only for the byte 1.
  void Read(io::DataInputX& in) override;
};

// A message: a user step, an error note, a header dump.
class MessageStep final : public AbstractStep {
 public:
  int32_t Hash = 0;   // hash of the title
  int32_t Time = 0;   // ms the message covers (not reported as the step's elapsed time)
  int32_t Value = 0;  // a number carried with the message
  std::string Desc;   // the message text

  uint8_t GetStepType() const override { return STEP_MESSAGE; }
  int32_t GetElapsed() const override { return 0; }
  void Write(io::DataOutputX& out) const override;
  void Read(io::DataInputX& in) override;
  void CheckWrite() const override;
};

// A database connection.
class DBCStep final : public AbstractStep {
 public:
  int32_t Hash = 0;     // hash of the connection text
  int32_t Elapsed = 0;  // ms to connect
  int32_t Error = 0;    // hash of the error message, 0 for none

  uint8_t GetStepType() const override { return STEP_DBC; }
  int32_t GetElapsed() const override { return Elapsed; }
  void Write(io::DataOutputX& out) const override;
  void Read(io::DataInputX& in) override;
};

// A message whose text is masked with the agent's parameter key.
class SecureMsgStep final : public AbstractStep {
 public:
  int32_t Hash = 0;  // hash of the title
  uint8_t Opt = 0;   // body option byte (not the flag set of IsTrue/SetTrue)
  uint8_t Crc = 0;   // XOR of all bytes of the unmasked text
  io::Bytes Value;   // the masked text

  uint8_t GetStepType() const override { return STEP_SECURE_MESSAGE; }
  int32_t GetElapsed() const override { return 0; }
  void Write(io::DataOutputX& out) const override;
  void Read(io::DataInputX& in) override;
  void CheckWrite() const override;
};

// A method call.
class MethodStepX final : public AbstractStep {
 public:
  int32_t Hash = 0;  // hash of the method name
  int32_t Elapsed = 0;
  int32_t StartCpu = 0;
  int32_t StartMem = 0;
  std::vector<int32_t> Stack;  // hashes of the call-stack lines
  // Written only when Component is not empty, so an Exception without a Component is not sent.
  std::string Component;
  std::string Exception;

  uint8_t GetStepType() const override { return STEP_METHOD_X; }
  int32_t GetElapsed() const override { return Elapsed; }
  void Write(io::DataOutputX& out) const override;
  // Reads the two texts only when the leading byte is not 0; else they keep their values.
  void Read(io::DataInputX& in) override;
  void CheckWrite() const override;
};

// A SQL statement.
class SqlStepX final : public AbstractStep {
 public:
  uint8_t Xtype = 0;    // SQL_XTYPE_ form | method
  int32_t Hash = 0;     // hash of the normalised SQL text
  int32_t Elapsed = 0;  // ms
  int64_t Error = 0;    // id of the step's error, 0 for none
  int32_t Dbc = 0;      // hash of the connection text
  io::Bytes P1;         // literal parameters, masked
  io::Bytes P2;         // bound parameters, masked
  uint8_t Pcrc = 0;     // XOR of the unmasked parameter bytes, P1 then P2
  int32_t StartCpu = 0;
  int64_t StartMem = 0;
  std::vector<int32_t> Stack;  // hashes of the call-stack lines (when the statement failed)

  uint8_t GetStepType() const override { return STEP_SQL_X; }
  int32_t GetElapsed() const override { return Elapsed; }
  void Write(io::DataOutputX& out) const override;
  // The leading byte is read and ignored.
  void Read(io::DataInputX& in) override;
  void CheckWrite() const override;
};

// An HTTP call to another service.
class HttpcStepX final : public AbstractStep {
 public:
  uint8_t Version = HTTPC_STEP_DEFAULT_VERSION;  // layout version of the body: 1 or 2
  int32_t Url = 0;                               // hash of the normalised URL path
  int32_t Host = 0;                              // hash of the host name
  int32_t Port = 0;
  int32_t Elapsed = 0;  // ms
  int64_t Error = 0;    // id of the step's error, 0 for none
  int32_t Status = 0;
  int32_t StartCpu = 0;
  int64_t StartMem = 0;
  std::vector<int32_t> Stack;  // hashes of the call-stack lines (when the call failed)
  int64_t StepId = 0;          // the call's step id in the distributed trace (version 2)
  std::string Driver;          // version 2
  std::string OriginUrl;       // version 2
  std::string Param;           // version 2

  uint8_t GetStepType() const override { return STEP_HTTPCALL_X; }
  int32_t GetElapsed() const override { return Elapsed; }
  void Write(io::DataOutputX& out) const override;
  // The version byte of the body chooses the tail; it is not stored, Version keeps its value.
  void Read(io::DataInputX& in) override;
  void CheckWrite() const override;
};

// Each makes a step with every field zero, false or empty (HttpcStepX: Version 2).
std::unique_ptr<ResultSetStep> NewResultSetStep();
std::unique_ptr<SocketStep> NewSocketStep();
std::unique_ptr<ActiveStackStep> NewActiveStackStep();
std::unique_ptr<MessageStep> NewMessageStep();
std::unique_ptr<DBCStep> NewDBCStep();
std::unique_ptr<SecureMsgStep> NewSecureMsgStep();
std::unique_ptr<MethodStepX> NewMethodStepX();
std::unique_ptr<SqlStepX> NewSqlStepX();
std::unique_ptr<HttpcStepX> NewHttpcStepX();

}  // namespace tessel::step
