// The intake host as a process: real php8.2 runs with the extension aimed at it, and a second
// host on a port that is in use.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "noctild/extension/intake_testing.h"
#include "php_noctil/tests/child_process.h"
#include "php_noctil/tests/temp_script.h"
#include "platform/shm/test_block.h"
#include "tessel/lang/pack/udp/message_format.h"
#include "tessel/testutil/temp_dir.h"

namespace {

namespace udp = tessel::udp;
namespace ext = noctild::extension;
using php_noctil::testing::ChildProcess;

constexpr int kWaitMs = 20000;

// A host with a home of its own; the log is mirrored to its standard output.
class Host {
 public:
  explicit Host(const std::string& conf)
      : conf_path_(home_.File("noctil.conf")),
        written_(
            (tessel::testutil::WriteTextFile(conf_path_, "noctil.log_stdout_enabled=true\n" + conf),
             true)),
        process_({NOCTIL_INTAKE_HOST}, {"NOCTIL_HOME=" + home_.path(), "NOCTIL_APP_TYPE=4"}) {}

  ChildProcess& process() { return process_; }

  // The port the host listens on, once it says so; 0 when it does not within the wait.
  int WaitPort() {
    if (!process_.WaitForOutput("[host] ready", kWaitMs)) return 0;
    const std::string& out = process_.output();
    return std::stoi(out.substr(out.find("[host] port=") + 12));
  }

  // Sends a start of txid and waits until the host applied it: everything that arrived before
  // it has been dispatched (one processing thread, arrival order).
  bool Flush(int port, int64_t txid) {
    ext::testing::LoopbackSocket sender;
    if (!sender.SendTo(static_cast<uint16_t>(port), ext::testing::Message(udp::TX_START, txid))) {
      return false;
    }
    return process_.WaitForOutput("TxPut 1 " + std::to_string(txid) + "\n", kWaitMs);
  }

  // The stand-ins' lines so far ("TxPut ...", "Park ...").
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::istringstream in(process_.output());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("TxPut ") || line.starts_with("Park ") || line.starts_with("AddTxid ")) {
        calls.push_back(line);
      }
    }
    return calls;
  }

 private:
  tessel::testutil::TempDir home_;
  const std::string conf_path_;
  const bool written_;
  ChildProcess process_;
};

TEST(IntakeHostTest, EveryPhpRequestReachesTracingStartThenEndUnderOneTxid) {
  Host host("noctil.net_udp_port=0\n");
  const int port = host.WaitPort();
  ASSERT_GT(port, 0) << host.process().output();
  const std::string& out = host.process().output();
  const size_t try_line = out.find("[NC632] Net UDP: Try to.... localhost:0");
  const size_t listen_line =
      out.find("[NC635] Net UDP: Listener localhost:" + std::to_string(port) + ",ReadBuffer=");
  ASSERT_NE(try_line, std::string::npos) << out;
  ASSERT_NE(listen_line, std::string::npos) << out;
  EXPECT_LT(try_line, listen_line);

  const std::string script = php_noctil::testing::WriteTempScript("intake_host", "echo 'ok';\n");
  constexpr int kRequests = 3;
  for (int i = 0; i < kRequests; ++i) {
    // A shared-block key of the run's own: a block left at the default key could switch the
    // extension's settings.
    ChildProcess php({NOCTIL_PHP, "-n", "-d", std::string("extension=") + NOCTIL_EXTENSION, "-d",
                      "noctil.net_udp_port=" + std::to_string(port), "-d",
                      "noctil.shm_key=" + std::to_string(platform::shm::testing::UniqueKey()),
                      script});
    php.Finish();
    ASSERT_TRUE(php.ExitedCleanly()) << php.output();
    ASSERT_EQ(php.output(), "ok");
  }
  ASSERT_TRUE(host.Flush(port, 4242)) << host.process().output();

  std::vector<std::string> calls = host.Calls();
  ASSERT_EQ(calls.size(), 2u * kRequests + 1) << host.process().output();
  ASSERT_EQ(calls.back(), "TxPut 1 4242");
  calls.pop_back();
  std::map<std::string, int> txids;
  for (int i = 0; i < kRequests; ++i) {
    const std::string start = calls[2 * i], end = calls[2 * i + 1];
    ASSERT_TRUE(start.starts_with("TxPut 1 ")) << start;
    const std::string txid = start.substr(8);
    EXPECT_NE(txid, "0");
    EXPECT_EQ(end, "TxPut 255 " + txid);
    ++txids[txid];
  }
  EXPECT_EQ(txids.size(), static_cast<size_t>(kRequests)) << "each request has its own txid";
}

TEST(IntakeHostTest, SecondHostOnThePortEndsWithStatusOneWhileTheFirstKeepsReceiving) {
  Host first("noctil.net_udp_port=0\n");
  const int port = first.WaitPort();
  ASSERT_GT(port, 0) << first.process().output();

  Host second("noctil.net_udp_port=" + std::to_string(port) + "\n");
  const int status = second.process().Finish();
  ASSERT_TRUE(WIFEXITED(status)) << second.process().output();
  EXPECT_EQ(WEXITSTATUS(status), 1) << second.process().output();
  EXPECT_NE(second.process().output().find(
                "[NC634] Exit. UDP Bind Listener Error: listen udp 127.0.0.1:" +
                std::to_string(port) + ": bind: Address already in use"),
            std::string::npos)
      << second.process().output();
  EXPECT_EQ(second.process().output().find("[NC635]"), std::string::npos);

  EXPECT_TRUE(first.Flush(port, 77)) << first.process().output();
}

}  // namespace
