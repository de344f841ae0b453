// Cost of building and buffering one extension message, per message type.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "php_noctil/core/message.h"

namespace {

using namespace php_noctil::core;

// Holds the records, settings and buffers of one request and builds the same message from them
// over and over. The constructor fills everything before timing starts, run() passes it to
// send_packet and rewinds the send buffer as it fills, and the builder benchmark skips run() and
// calls build_message on the same records.
struct Fixture {
  Fixture() {
    request = std::make_unique<RequestRecord>();
    steps = std::make_unique<StepRecords>();
    send = std::make_unique<SendBuffer>();
    message = std::make_unique<MessageBuffer>();
    udp = default_udp_settings();
    udp.net_udp_send_time_limit = 0;  // keep everything: measure building and copying only
    settings = default_message_settings();
    settings.net_udp_flush_start = false;
    settings.net_udp_flush_end = false;
    udp_reset_buffer(*send, 0);
    RequestRecord& r = *request;
    r.txid = 0x1234567890ABCDEFLL;
    r.pid = 4242;
    r.tid = 777;
    r.index = 10;
    r.parent = -1;
    // Start and end share the second and differ by 400000 microseconds, so the request lasts 400
    // ms.
    r.start_tv = {1700000000, 123456};
    r.end_tv = {1700000000, 523456};
    r.start_mem = 2 << 20;
    r.end_mem = 3 << 20;
    // 5 GiB does not fit in 32 bits, so the shift has to start from a 64-bit value.
    r.end_peak_mem = 5LL << 30;
    r.status = 200;
    r.user_cpu_ms = 120;
    r.sys_cpu_ms = 8;
    r.efunc_count = 1500;
    r.host = text("shop.example.com");
    r.uri = text("/cart/checkout?step=2");
    r.method = text("POST");
    r.client_ip = text("192.168.10.20");
    r.user_agent = text("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0");
    r.referer = text("https://shop.example.com/cart");
    r.user_id = text("192.168.10.20");
    steps->sql.connection = text("mysql://db01:3306/shop");
    steps->sql.sql = text(std::string(500, 's'));
    steps->sql.timer.start_ms = 1700000000200;
    steps->sql.timer.elapsed_ms = 12;
  }

  // Each string gets its own heap object, so when texts grows only the owning pointers move and a
  // char* handed out earlier stays valid, even for a short string stored inside the object. The
  // pointers last as long as the fixture.
  char* text(const std::string& s) {
    texts.push_back(std::make_unique<std::string>(s));
    return texts.back()->data();
  }

  void run(benchmark::State& state, int32_t kind) {
    WireContext context{*request, *steps, *send, *message, udp, settings, malloc_allocator()};
    for (auto _ : state) {
      benchmark::DoNotOptimize(send_packet(kind, context));
      // Empty the buffer before a pre-send would reach the socket.
      if (send->send_offset > 40000) send->send_offset = 0;
      // Put back each round so that every message starts from the same index, whatever the send
      // left there.
      request->index = 10;
    }
    state.SetItemsProcessed(state.iterations());
  }

  std::unique_ptr<RequestRecord> request;
  std::unique_ptr<StepRecords> steps;
  std::unique_ptr<SendBuffer> send;
  std::unique_ptr<MessageBuffer> message;
  UdpSettings udp{};
  MessageSettings settings{};
  std::vector<std::unique_ptr<std::string>> texts;
};

void BM_PhpMessageStart(benchmark::State& state) {
  // The temporary fixture lives until the end of this full expression, so it outlasts run().
  Fixture().run(state, PACKET_REQUEST);
}
void BM_PhpMessageEnd(benchmark::State& state) {
  Fixture().run(state, PACKET_REQUEST_END);
}
void BM_PhpMessageSql500(benchmark::State& state) {
  Fixture().run(state, PACKET_DB_SQL);
}

// SQL step whose statement, error message and stack all need cutting: a 64 KiB message.
void BM_PhpMessageSqlWorstCase(benchmark::State& state) {
  Fixture f;
  // Replaces the pointer to the 500-byte statement, which itself stays in texts. With the two long
  // strings below, the input comes to 240000 bytes.
  f.steps->sql.sql = f.text(std::string(40000, 's'));
  f.steps->sql.error_type = f.text("SQLSTATE[42000]");
  f.steps->sql.error_message = f.text(std::string(100000, 'e'));
  f.steps->sql.stack = f.text(std::string(100000, 'k'));
  f.run(state, PACKET_DB_SQL);
}

// The pure builder alone, for the start message.
void BM_PhpMessageBuildStart(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    // No send buffer takes part, so there is no offset to rewind here.
    benchmark::DoNotOptimize(
        build_message(PACKET_REQUEST, false, *f.request, *f.steps, *f.message));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PhpMessageStart);
BENCHMARK(BM_PhpMessageEnd);
BENCHMARK(BM_PhpMessageSql500);
BENCHMARK(BM_PhpMessageSqlWorstCase);
BENCHMARK(BM_PhpMessageBuildStart);

}  // namespace
