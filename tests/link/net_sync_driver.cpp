// Runs the connection test as the agent's `test` command does: noctil_net_sync HOSTS ACCESSKEY,
// with the configuration of NOCTIL_HOME. A failure writes the date, the time and the message to
// standard error and exits with status 1.
#include <cstdio>
#include <ctime>
#include <string>

#include "noctild/agent/config/config.h"
#include "noctild/net/net_sync.h"

int main(int argc, char** argv) {
  const std::string hosts = argc > 1 ? argv[1] : "";
  const std::string key = argc > 2 ? argv[2] : "";
  noctild::config::GetConfig();
  const noctild::net::NetSyncResult r = noctild::net::NetSyncTest(hosts, key);
  if (r.ok) return 0;
  char when[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(when, sizeof(when), "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", when, r.message.c_str());
  return 1;
}
