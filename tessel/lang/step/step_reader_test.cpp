#include "tessel/lang/step/step_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "tessel/io/data_output.h"
#include "tessel/io/io_error.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/lang/step/step_writer.h"

namespace tessel::step {
namespace {

std::vector<std::unique_ptr<Step>> MixedProfile() {
  std::vector<std::unique_ptr<Step>> steps;
  auto dbc = NewDBCStep();
  dbc->SetIndex(0);
  dbc->Hash = 11;
  steps.push_back(std::move(dbc));
  auto sql = NewSqlStepX();
  sql->SetIndex(1);
  sql->Hash = 22;
  sql->P1 = {1, 2, 3};
  sql->Stack = {5, 6};
  steps.push_back(std::move(sql));
  auto rs = NewResultSetStep();
  rs->Fetch = 1000;
  steps.push_back(std::move(rs));
  auto http = NewHttpcStepX();
  http->StepId = 99;
  http->Param = "a=b";
  steps.push_back(std::move(http));
  auto method = NewMethodStepX();
  method->Component = "c";
  method->Exception = "e";
  steps.push_back(std::move(method));
  auto msg = NewMessageStep();
  msg->Desc = "message";
  steps.push_back(std::move(msg));
  auto sec = NewSecureMsgStep();
  sec->Value = {9};
  steps.push_back(std::move(sec));
  auto sock = NewSocketStep();
  sock->IpAddr = {127, 0, 0, 1};
  steps.push_back(std::move(sock));
  auto active = NewActiveStackStep();
  active->HasCallstack = true;
  steps.push_back(std::move(active));
  return steps;
}

TEST(StepReaderTest, ProfileReadsBackStepByStep) {
  const auto steps = MixedProfile();
  const io::Bytes bytes = *ToBytesStep(&steps);
  const auto back = ReadSteps(bytes);
  ASSERT_EQ(back.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(back[i]->GetStepType(), steps[i]->GetStepType()) << i;
  }
  EXPECT_EQ(*ToBytesStep(&back), bytes);
  EXPECT_TRUE(ReadSteps({}).empty());
}

// Cutting a profile anywhere inside a step fails; cutting between steps leaves a shorter valid
// profile.
TEST(StepReaderTest, EveryCutInsideAStepFails) {
  const auto steps = MixedProfile();
  std::set<size_t> boundaries = {0};
  io::DataOutputX out;
  for (const auto& s : steps) {
    WriteStep(out, *s);
    boundaries.insert(static_cast<size_t>(out.Size()));
  }
  const io::Bytes bytes = out.Release();
  for (size_t n = 0; n <= bytes.size(); ++n) {
    const std::span<const uint8_t> cut(bytes.data(), n);
    if (boundaries.count(n) != 0) {
      EXPECT_NO_THROW(ReadSteps(cut)) << n;
    } else {
      EXPECT_THROW(ReadSteps(cut), io::ReadError) << n;
    }
  }
}

TEST(StepReaderTest, CodesWithoutARecordFail) {
  for (uint8_t code : {0, 1, 2, 4, 9, 13, 14, 20, 21, 22, 50, 51, 255}) {
    EXPECT_EQ(CreateStep(code), nullptr) << int{code};
    const io::Bytes bytes = {code, 0, 0, 0};
    EXPECT_THROW(ReadSteps(bytes), io::ReadError) << int{code};
  }
}

// Forged lengths and counts meet the data that is there, not an allocation of their size.
TEST(StepReaderTest, ForgedLengthsFail) {
  const std::vector<std::pair<const char*, io::Bytes>> cases = {
      // SocketStep whose address Blob announces 2 GiB.
      {"blob", {STEP_SOCKET, 0, 0, 0, 0xFE, 0x7F, 0xFF, 0xFF, 0xFF}},
      // MethodStepX whose stack announces 32767 entries and carries one.
      {"stack", {STEP_METHOD_X, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0xFF, 0, 0, 0, 1}},
      // A negative stack count.
      {"negative stack", {STEP_METHOD_X, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x00}},
      // MessageStep whose text announces 300 bytes and carries 2.
      {"text", {STEP_MESSAGE, 0, 0, 0, 0, 0, 0, 0xFF, 0x01, 0x2C, 'a', 'b'}},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_THROW(ReadSteps(bytes), io::ReadError) << name;
  }

  // Read on its own refuses an over-long Blob or text at once, not after zero-filling it.
  const io::Bytes socket_body = {0, 0, 0, 0x05, 1, 2, 3, 4, 0, 0, 0};  // 5 announced, 4 there
  SocketStep socket;
  io::DataInputX in1(socket_body);
  EXPECT_THROW(socket.Read(in1), io::ReadError);
  const io::Bytes sql_body = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x01, 0x00, 1, 2};  // P2: 256
  SqlStepX sql;
  io::DataInputX in2(sql_body);
  EXPECT_THROW(sql.Read(in2), io::ReadError);
  // A Blob that exactly fills what is left is fine.
  const io::Bytes exact = {0, 0, 0, 0x04, 10, 0, 0, 1, 0, 0, 0};
  io::DataInputX in3(exact);
  socket.Read(in3);
  EXPECT_EQ(socket.IpAddr, (io::Bytes{10, 0, 0, 1}));
}

}  // namespace
}  // namespace tessel::step
