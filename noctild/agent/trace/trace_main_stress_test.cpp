#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "noctild/agent/trace/trace_testing.h"
#include "noctild/agent/trace/zip_profile_thread.h"
#include "tessel/lang/pack/profile_pack.h"
#include "tessel/lang/pack/stat_sql_pack.h"
#include "tessel/lang/pack/stat_transaction_pack.h"
#include "tessel/lang/pack/zip_pack.h"

namespace noctild::trace {
namespace {

namespace pk = tessel::pack;
using testing::TraceHarness;

// The intake applies whole transactions (start, two SQL steps, end) while the worker and the
// batcher run on their own threads, a window thread sends every table every few milliseconds and
// a reload thread re-reads the tables' limits and the batcher's capacity. Every transaction is
// counted exactly once over the windows, and every SQL step too.
TEST(TraceMainStressTest, IntakeWorkerBatcherWindowsAndReloads) {
  TraceHarness h("noctil.queue_profile_size=100000\nnoctil.profile_zip_max_wait_time=5\n");
  data::ZipBatcherEnv zip_env = h.ZipEnv();
  zip_env.start_thread = true;
  ZipProfileThread zip(zip_env);
  TraceMainEnv env = h.MainEnv(&zip);
  env.start_threads = true;
  TraceMain main(env);
  main.Start();
  zip.Start();

  constexpr int kTransactions = 3000;
  constexpr int kServices = 10;
  std::atomic<bool> done{false};
  std::thread window([&] {
    int64_t t = 0;
    while (!done.load()) {
      ++t;
      h.tables.tranx.Send(t);
      h.tables.sql.Send(t);
      h.tables.httpc.Send(t);
      h.tables.error.Send(t);
      h.tables.remote_ip.Send(t);
      h.tables.user_agent.Send(t);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread reload([&] {
    while (!done.load()) {
      h.tables.tranx.Run();
      h.tables.sql.Run();
      h.tables.httpc.Run();
      zip.Run();
      std::this_thread::yield();
    }
  });

  for (int i = 0; i < kTransactions; ++i) {
    const int64_t txid = i + 1;
    h.Put(h.Start(txid, "h", "/s" + std::to_string(i % kServices), 1000));
    for (int k = 0; k < 2; ++k) {
      tessel::udp::UdpTxSqlPack sql;
      sql.Txid = txid;
      sql.Time = 1001 + k;
      sql.Dbc = "db";
      sql.Sql = "select " + std::to_string(k);
      sql.Process();
      h.Put(sql);
    }
    h.Put(h.End(txid, 1000 + i % 700));
  }
  // Bounded waits for the worker to finish the queue and for the batcher's last batch, which
  // leaves once no profile came for 5 ms.
  auto batches = [&] {
    int n = 0;
    for (const data::testing::QueuedPack& q : h.sink.Items()) {
      n += q.pack->GetPackType() == pk::PACK_ZIP;
    }
    return n;
  };
  for (int i = 0; i < 20000 && (main.queue().Size() > 0 || h.pool.Live() > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < 20000 && (zip.QueueSize() > 0 || batches() == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  window.join();
  reload.join();
  main.Stop();
  zip.Stop();
  ASSERT_EQ(h.pool.Live(), 0);
  h.tables.tranx.Send(-1);
  h.tables.sql.Send(-1);

  int64_t transactions = 0, sql_calls = 0, profiles = 0;
  for (const data::testing::QueuedPack& q : h.sink.Items()) {
    if (auto* tx = dynamic_cast<const pk::StatTransactionPack1*>(q.pack.get())) {
      const auto records = tx->GetRecords();
      for (const auto& r : *records) transactions += r->Count;
    } else if (auto* sql = dynamic_cast<const pk::StatSqlPack*>(q.pack.get())) {
      for (const pk::SqlRec& r : sql->GetRecords()) sql_calls += r.CountTotal;
    } else if (auto* batch = dynamic_cast<const pk::ZipPack*>(q.pack.get())) {
      profiles += static_cast<int64_t>(testing::BatchPacks(*batch).size());
    }
  }
  EXPECT_EQ(transactions, kTransactions);
  EXPECT_EQ(sql_calls, 2 * kTransactions);
  // The first profile of each service in each window left (a batch may still have been open
  // when the batcher stopped).
  EXPECT_GE(profiles, kServices);
}

}  // namespace
}  // namespace noctild::trace
