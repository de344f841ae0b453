/*
 * Turns profile bytes back into steps: ReadSteps loops until the input is used up, ReadStep takes
 * one type code, and CreateStep picks the record whose Read then consumes the body. Bodies carry
 * no overall length, so an unknown code cannot be skipped and ends the whole read.
 */
#include "tessel/lang/step/step_reader.h"

#include <string>

#include "tessel/io/io_error.h"
#include "tessel/lang/step/step_types.h"

namespace tessel::step {

std::unique_ptr<Step> CreateStep(uint8_t type) {
  switch (type) {
    case STEP_RESULTSET:
      return NewResultSetStep();
    case STEP_SOCKET:
      return NewSocketStep();
    case STEP_ACTIVE_STACK:
      return NewActiveStackStep();
    case STEP_MESSAGE:
      return NewMessageStep();
    case STEP_DBC:
      return NewDBCStep();
    case STEP_SECURE_MESSAGE:
      return NewSecureMsgStep();
    case STEP_METHOD_X:
      return NewMethodStepX();
    case STEP_SQL_X:
      return NewSqlStepX();
    case STEP_HTTPCALL_X:
      return NewHttpcStepX();
    default:
      return nullptr;
  }
}

std::unique_ptr<Step> ReadStep(io::DataInputX& in) {
  const uint8_t type = in.ReadByte();
  std::unique_ptr<Step> step = CreateStep(type);
  if (step == nullptr) throw io::ReadError("unknown step type: " + std::to_string(type));
  step->Read(in);
  return step;
}

std::vector<std::unique_ptr<Step>> ReadSteps(std::span<const uint8_t> profile) {
  io::DataInputX in(profile);
  std::vector<std::unique_ptr<Step>> steps;
  while (in.Available() > 0) steps.push_back(ReadStep(in));
  // A read past the end can leave Available negative, which also ends the loop; at -3 the message
  // reports 3 bytes missing.
  if (in.Available() < 0) {
    throw io::ReadError("step body cut short: " + std::to_string(-in.Available()) +
                        " bytes missing");
  }
  return steps;
}

}  // namespace tessel::step
