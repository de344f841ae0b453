/*
 * Checks the node built from fixed inputs, the type mapping and the parsing of a connection
 * listing, all without depending on the host's real connections. The last test does read the
 * machine's interfaces, so it asserts only what must be absent.
 */
#include "noctild/agent/topology/status_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/lang/value/scalar_value.h"

namespace noctild::topology {
namespace {

TEST(StatusDetector, SixAttributesInOrderAndNoLinks) {
  NodeSource s;
  s.app_type = 4;
  s.was = "php-fpm";
  s.time = 1767776102000;
  // One byte per part with the highest first: 0A, 01, 02, 03 reads as 10.1.2.3.
  s.ip = static_cast<int32_t>(0x0A010203);
  s.pid = 4242;
  s.program = "/usr/sbin/noctild";
  std::unique_ptr<tessel::topology::NODE> node = StatusDetector().Process(s);
  std::vector<std::string> keys;
  for (auto e = node->Attr->Keys(); e.HasMoreElements();) keys.push_back(e.NextString());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "was", "time", "ip", "pid", "pnam"}));
  EXPECT_EQ(node->Attr->GetString("type"), "php");
  EXPECT_EQ(node->Attr->GetString("was"), "php-fpm");
  EXPECT_EQ(node->Attr->GetLong("time"), 1767776102000);
  EXPECT_EQ(node->Attr->GetString("ip"), "10.1.2.3");
  EXPECT_EQ(node->Attr->GetLong("pid"), 4242);
  EXPECT_EQ(node->Attr->GetString("pnam"), "/usr/sbin/noctild");
  // The source has no connection listing, so neither kind of link may appear.
  EXPECT_EQ(node->listen->Size(), 0);
  EXPECT_EQ(node->outter->Size(), 0);
  // The byte form reads back.
  tessel::topology::NODE back;
  back.ToObject(node->ToBytes());
  EXPECT_EQ(back.Attr->GetString("pnam"), "/usr/sbin/noctild");
}

TEST(StatusDetector, NodeTypeByApplicationType) {
  // Covers both numbers of each paired type, and two numbers without a case that fall through to
  // "python".
  const std::pair<int16_t, const char*> cases[] = {
      {2, "nodejs"}, {4, "php"},     {21, "php"},   {7, "dotnet"}, {22, "dotnet"},
      {8, "golang"}, {23, "golang"}, {3, "python"}, {0, "python"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(NodeType(t), want) << t;
}

TEST(StatusDetector, ConnectionListingGivesListenAndOutboundLinks) {
  tessel::hmap::StringSet locals;
  locals.Put("10.0.0.5");
  tessel::topology::NODE node;
  // One line for each outcome: a heading skipped, a listener, a tab-separated connection, a "udp"
  // line skipped, and a "tcp" line dropped for having three fields.
  StatusDetector::ParseConnections(
      "Proto Recv-Q Send-Q Local Foreign State\n"
      "tcp 0 0 10.0.0.5:80 0.0.0.0:* LISTEN\n"
      "tcp\t0\t0\t10.0.0.5:51000\t10.0.0.9:3306\tESTABLISHED\n"
      "udp 0 0 10.0.0.5:53 0.0.0.0:*\n"
      "tcp 0 0\n",
      locals, node);
  EXPECT_TRUE(node.hasListen("10.0.0.5", "80"));
  EXPECT_EQ(node.listen->Size(), 1);
  EXPECT_EQ(node.outter->Size(), 1);
}

TEST(LocalIPs, NoLoopbackAddress) {
  // Also holds on a host with no interface up, where the set is empty.
  std::unique_ptr<tessel::hmap::StringSet> ips = LocalIPs();
  EXPECT_FALSE(ips->Contains("127.0.0.1"));
  EXPECT_FALSE(ips->Contains("::1"));
}

}  // namespace
}  // namespace noctild::topology
