// The six statistics tables that each produce a pack of their own, and the process's instances.
//
// Every table is a process-wide singleton made on first use by its getter, under a creation lock
// of its own; StatTranx, StatSql and StatHttpc then register as the configuration observers
// "StatTranx", "StatSql" and "StatHttpc" (their limits follow reloads). Tables are never
// destroyed: tracing may feed them while static destructors run. They send through the process's
// send operations, announce through the process's text dictionary and stamp with the agent clock.
//
// Tracing reaches the tables through a StatTables view, so a test gives it tables of its own
// (OwnedStatTables).
#pragma once

#include <memory>

#include "noctild/agent/stat/stat_common.h"
#include "noctild/agent/stat/stat_count.h"
#include "noctild/agent/stat/stat_error.h"
#include "noctild/agent/stat/stat_httpc.h"
#include "noctild/agent/stat/stat_sql.h"
#include "noctild/agent/stat/stat_tranx.h"

namespace noctild::stat {

// Pointers to one set of tables; all six are set in a view from ProcessStatTables or
// OwnedStatTables.
struct StatTables {
  StatTranx* tranx = nullptr;
  StatSql* sql = nullptr;
  StatHttpc* httpc = nullptr;
  StatError* error = nullptr;
  StatRemoteIp* remote_ip = nullptr;
  StatUserAgent* user_agent = nullptr;
};

// The process's send operations, text dictionary and agent clock.
StatEnv ProcessStatEnv();

StatTranx& GetInstanceStatTranx();
StatSql& GetInstanceStatSql();
StatHttpc& GetInstanceStatHttpc();
StatError& GetInstanceStatError();
StatRemoteIp& GetInstanceStatRemoteIp();
StatUserAgent& GetInstanceStatUserAgent();

// The process's six tables (each made by its getter on this call if not before).
StatTables ProcessStatTables();

// Six tables of a caller's own over one environment, registered nowhere.
class OwnedStatTables {
 public:
  explicit OwnedStatTables(StatEnv env)
      : tranx(env), sql(env), httpc(env), error(env), remote_ip(env), user_agent(env) {}
  StatTables View() { return {&tranx, &sql, &httpc, &error, &remote_ip, &user_agent}; }

  StatTranx tranx;
  StatSql sql;
  StatHttpc httpc;
  StatError error;
  StatRemoteIp remote_ip;
  StatUserAgent user_agent;
};

}  // namespace noctild::stat
