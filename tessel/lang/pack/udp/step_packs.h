// The packs of step messages: one timed operation inside a live transaction, placed in it by the
// prefix's Time, Elapsed, Cpu, Mem, Index and Parent. Process masks password values in
// connection texts and marks over-long SQL (families 1 and 5), and splits the URL of an outgoing
// HTTP call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tessel/lang/pack/udp/udp_pack.h"
#include "tessel/util/urlutil/url.h"

namespace tessel::udp {

// The failure of a step (empty when it succeeded) and the call stack.
struct StepError {
  std::string ErrorType;
  std::string ErrorMessage;
  std::string Stack;

 protected:
  void ClearError();
  void ErrorTexts(FieldVisitor& v);
};

// A database connection (type 2).
class UdpTxDbcPack final : public UdpPack, public StepError {
 public:
  void Clear() override;
  uint8_t GetPackType() const override { return TX_DB_CONN; }
  void Process() override;

  std::string Dbc;  // the connection text

 protected:
  void Fields(FieldVisitor& v) override;
};

// A SQL statement (type 4).
class UdpTxSqlPack final : public UdpPack, public StepError {
 public:
  void Clear() override;
  uint8_t GetPackType() const override { return TX_SQL; }
  // Masks Dbc and marks a Sql that reached the writer's cut.
  void Process() override;

  std::string Dbc;
  std::string Sql;
  int32_t Fetch = 0;  // rows fetched; families 2 (from 20102) and 6 only

 protected:
  void Fields(FieldVisitor& v) override;
};

// A SQL statement with its bound parameters as one text (type 14).
class UdpTxSqlParamPack final : public UdpPack, public StepError {
 public:
  void Clear() override;
  uint8_t GetPackType() const override { return TX_SQL_PARAM; }
  void Process() override;

  std::string Dbc;
  std::string Sql;
  std::string Param;

 protected:
  void Fields(FieldVisitor& v) override;
};

// A fetch from a result set (type 15).
class UdpTxResultSetPack final : public UdpPack {
 public:
  void Clear() override;
  uint8_t GetPackType() const override { return TX_RESULT_SET; }

  std::string Dbc;
  std::string Sql;
  int32_t Fetch = 0;

 protected:
  void Fields(FieldVisitor& v) override;
};

// An outgoing HTTP call (type 7).
class UdpTxHttpcPack final : public UdpPack, public StepError {
 public:
  void Clear() override;
  uint8_t GetPackType() const override { return TX_HTTPC; }
  // HttpcURL from Url, also when it is empty.
  void Process() override;

  std::string Url;
  int64_t StepId = 0;  // the id the extension gave this call; it travels to the callee
  std::optional<urlutil::URL> HttpcURL;

 protected:
  void Fields(FieldVisitor& v) override;
};

// An error or exception (type 10).
class UdpTxErrorPack final : public UdpPack, public StepError {
 public:
  void Clear() override;
  uint8_t GetPackType() const override { return TX_ERROR; }

 protected:
  void Fields(FieldVisitor& v) override;
};

// Header or parameter names, each with its values.
using ValueListMap = std::map<std::string, std::vector<std::string>>;

// "key=value\n" for every key of values in the map's order: the key cut to key_cut bytes, its
// first value cut to value_cut. A key without values gives "key=\n". Empty for an empty map.
std::string ParseHeader(const ValueListMap& values, size_t key_cut, size_t value_cut);
std::string ParseParameter(const ValueListMap& values, size_t key_cut, size_t value_cut);

// Title, value and description of a message step.
struct MessageTexts {
  std::string Hash;
  std::string Value;
  std::string Desc;

 protected:
  void ClearMessage();
};

// A message step (type 11). Its writer cuts Hash to 2048 and Desc to 32,768 bytes.
class UdpTxMessagePack final : public UdpPack, public MessageTexts {
 public:
  void Clear() override;
  uint8_t GetPackType() const override { return TX_MSG; }

  // Desc becomes ParseHeader of headers with the cuts 255 and 256.
  void SetHeader(const ValueListMap& headers);

 protected:
  void Fields(FieldVisitor& v) override;
};

// A secure message step (type 13), laid out as type 11, written without cuts.
class UdpTxSecureMessagePack final : public UdpPack, public MessageTexts {
 public:
  void Clear() override;
  uint8_t GetPackType() const override { return TX_SECURE_MSG; }

  // Desc becomes ParseParameter of parameters with the cuts 255 and 256.
  void SetParameter(const ValueListMap& parameters);

 protected:
  void Fields(FieldVisitor& v) override;
};

// A method (type 12).
class UdpTxMethodPack final : public UdpPack {
 public:
  void Clear() override;
  uint8_t GetPackType() const override { return TX_METHOD; }

  std::string Method;
  std::string Stack;

 protected:
  void Fields(FieldVisitor& v) override;
};

// A web-socket exchange (type 16).
class UdpTxWebSocketPack final : public UdpPack {
 public:
  void Clear() override;
  uint8_t GetPackType() const override { return TX_WEB_SOCKET; }

  std::string IpAddr;
  int32_t Port = 0;
  // The body's own "Elapsed" (ms of the exchange), apart from the prefix's Elapsed.
  int32_t SocketElapsed = 0;
  int64_t Error = 0;

 protected:
  void Fields(FieldVisitor& v) override;
};

}  // namespace tessel::udp
