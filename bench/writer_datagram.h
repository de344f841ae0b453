// Benchmark fixture shared by the intake benchmarks: a datagram as the extension's writer fills
// it, from the messages of one request built by noctil_wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "php_noctil/core/message.h"

namespace tessel::bench {

// The request's start, a connection step, then SQL, SQL, SQL, method, HTTP-call and message steps
// in turn, appended as the writer's send buffer gathers them until the next one would pass
// `limit` bytes. `sql_size` is the length of each SQL text. *messages gets the count.
inline std::string WriterDatagram(size_t limit, size_t* messages, size_t sql_size = 1500) {
  namespace core = php_noctil::core;
  auto request = std::make_unique<core::RequestRecord>();
  auto steps = std::make_unique<core::StepRecords>();
  auto out = std::make_unique<core::MessageBuffer>();
  std::string host = "shop.example.com", uri = "/catalog/item.php?id=42", ip = "192.168.10.20",
              ua = "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0", method = "GET",
              dbc = "host=db01 port=3306 dbname=shop user=app password=p",
              url = "https://api.example.com/v2/stock?id=42", stack = "a.php:10\nb.php:20",
              title = "cache", desc = "hit", fn = "Repo->find";
  std::string sql;
  while (sql.size() < sql_size) sql += "SELECT id, name FROM items WHERE id = 42 AND shop = 7 ";
  sql.resize(sql_size);
  core::RequestRecord& r = *request;
  r.txid = 0x1234567890ABCDEFLL;
  r.pid = 4242;
  r.tid = 777;
  r.index = 10;
  r.parent = -1;
  r.start_tv = {1700000000, 0};
  r.end_tv = {1700000000, 300000};
  r.host = host.data();
  r.uri = uri.data();
  r.client_ip = ip.data();
  r.user_agent = ua.data();
  r.method = method.data();
  core::StepRecords& s = *steps;
  s.db_connect.connection = dbc.data();
  s.sql.connection = dbc.data();
  s.sql.sql = sql.data();
  s.sql.stack = stack.data();
  s.httpc.url = url.data();
  s.msg.title = title.data();
  s.msg.desc = desc.data();
  s.user_method.method = fn.data();
  s.user_method.stack = stack.data();

  std::string datagram;
  *messages = 0;
  auto append = [&](int32_t kind) {
    const uint32_t n = core::build_message(kind, false, r, s, *out);
    if (datagram.size() + n > limit) return false;
    datagram.append(reinterpret_cast<const char*>(out->bytes), n);
    ++*messages;
    return true;
  };
  if (!append(core::PACKET_REQUEST) || !append(core::PACKET_DB_CONN)) return datagram;
  const int32_t cycle[] = {core::PACKET_DB_SQL, core::PACKET_DB_SQL, core::PACKET_DB_SQL,
                           core::PACKET_METHOD, core::PACKET_HTTPC,  core::PACKET_MESSAGE};
  for (size_t i = 0;; ++i) {
    if (!append(cycle[i % std::size(cycle)])) break;
  }
  return datagram;
}

}  // namespace tessel::bench
