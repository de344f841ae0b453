// Step: one timed event inside a transaction's profile (a SQL statement, an HTTP call, a method,
// a message, ...). Tracing builds steps from the extension's messages, the transaction's
// collector numbers and orders them, and at the end the collected list becomes the profile byte
// form (step_writer.h) that travels in the profile and snapshot packs.
//
// Steps are plain records without locks. A step is built by one tracing thread and then belongs
// to its transaction's collector.
#pragma once

#include <cstdint>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"

namespace tessel::step {

// Step type codes. Codes without a record here are reserved numbers of the same code space;
// there is no code 4.
inline constexpr uint8_t STEP_METHOD = 1;
inline constexpr uint8_t STEP_SQL = 2;
inline constexpr uint8_t STEP_RESULTSET = 3;
inline constexpr uint8_t STEP_SOCKET = 5;
inline constexpr uint8_t STEP_ACTIVE_STACK = 6;
inline constexpr uint8_t STEP_MESSAGE = 7;
inline constexpr uint8_t STEP_DBC = 8;
inline constexpr uint8_t STEP_SQL_2 = 9;
inline constexpr uint8_t STEP_POSITION = 10;
inline constexpr uint8_t STEP_METHOD_2 = 11;
inline constexpr uint8_t STEP_METHOD_3 = 12;
inline constexpr uint8_t STEP_SQL_3 = 13;
inline constexpr uint8_t STEP_HTTPCALL_3 = 14;
inline constexpr uint8_t STEP_SECURE_MESSAGE = 15;
inline constexpr uint8_t STEP_CHILD_THREAD = 16;
inline constexpr uint8_t STEP_METHOD_X = 17;
inline constexpr uint8_t STEP_SQL_X = 18;
inline constexpr uint8_t STEP_HTTPCALL_X = 19;
inline constexpr uint8_t STEP_REMOTE = 20;
inline constexpr uint8_t STEP_DBC_X = 21;
inline constexpr uint8_t STEP_MESSAGE_X = 22;
inline constexpr uint8_t STEP_RESOURCE = 50;
inline constexpr uint8_t STEP_RUM_ERR_MSG = 51;

// Flags of a step's in-memory flag set.
inline constexpr int FLAG_NORMAL = 0;
inline constexpr int SINGLE_LINE_DISPLAY = 1;
// Index and Parent came from the extension; a collector keeps them instead of numbering the step.
inline constexpr int FLAG_ALREADY_SET_INDEX = 2;

class Step {
 public:
  virtual ~Step() = default;

  virtual bool GetDrop() const = 0;
  virtual int32_t GetElapsed() const = 0;
  virtual int32_t GetIndex() const = 0;
  virtual int32_t GetParent() const = 0;
  virtual int32_t GetStartTime() const = 0;
  virtual uint8_t GetStepType() const = 0;
  // True when the flag set shares a bit with the low 8 bits of flag.
  virtual bool IsTrue(int flag) const = 0;
  // Fills the step from a body (without its type code). A body that ends early raises
  // io::ReadError and leaves the step partly filled.
  virtual void Read(io::DataInputX& in) = 0;
  virtual void SetDrop(bool drop) = 0;
  virtual void SetIndex(int32_t index) = 0;
  virtual void SetParent(int32_t parent) = 0;
  virtual void SetStartTime(int32_t start_time) = 0;
  // Adds the low 8 bits of flag to the flag set.
  virtual void SetTrue(int flag) = 0;
  // Appends the body (without the type code). A count that does not fit its prefix raises
  // io::WriteError after part of the body was appended; CheckWrite first avoids that.
  virtual void Write(io::DataOutputX& out) const = 0;
  // Raises io::WriteError when a length or count of the step cannot be held by its prefix (a
  // stack beyond a Short count, a blob beyond an Int length). Writes nothing.
  virtual void CheckWrite() const = 0;
};

// The part every step record starts with. Parent, Index and StartTime open every body (as
// Decimals); Drop and the flag set stay in memory.
class AbstractStep : public Step {
 public:
  bool GetDrop() const final { return drop_; }
  int32_t GetIndex() const final { return index_; }
  int32_t GetParent() const final { return parent_; }
  int32_t GetStartTime() const final { return start_time_; }
  bool IsTrue(int flag) const final { return (opt_ & static_cast<uint8_t>(flag)) != 0; }
  void SetDrop(bool drop) final { drop_ = drop; }
  void SetIndex(int32_t index) final { index_ = index; }
  void SetParent(int32_t parent) final { parent_ = parent; }
  void SetStartTime(int32_t start_time) final { start_time_ = start_time; }
  void SetTrue(int flag) final { opt_ |= static_cast<uint8_t>(flag); }
  void CheckWrite() const override {}

 protected:
  void WriteAbstract(io::DataOutputX& out) const;
  void ReadAbstract(io::DataInputX& in);

 private:
  // Number of the enclosing step; the extension sends -1 at the top level.
  int32_t parent_ = 0;
  // Number of this step within its transaction.
  int32_t index_ = 0;
  // Milliseconds from the transaction's start to the step's start.
  int32_t start_time_ = 0;
  // Left out of the profile by a collector (a later pass may take it in when it proves slow).
  bool drop_ = false;
  uint8_t opt_ = FLAG_NORMAL;
};

// Forms shared by the bodies: a 32-bit field travels as the Decimal of its sign-extended value
// and is read back into its low 32 bits.
inline void WriteDecimal32(io::DataOutputX& out, int32_t v) {
  out.WriteDecimal(v);
}
inline int32_t ReadDecimal32(io::DataInputX& in) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(in.ReadDecimal())));
}

}  // namespace tessel::step
