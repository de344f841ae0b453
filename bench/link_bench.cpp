// The collector link on loopback: packs through the queue, the sender, the buffered writer and the
// socket into a server that only counts frames; the key exchange; and, for comparison, a bare
// AES-128-ECB loop over the same bytes as the enciphered packs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "noctild/net/link.h"
#include "noctild/net/link_testing.h"
#include "noctild/net/pack_encoder.h"
#include "tessel/lang/pack/param_pack.h"

namespace {

using noctild::net::DecodeFrameHeader;
using noctild::net::FrameHeader;
using noctild::net::kFrameHeaderSize;
using tessel::io::Bytes;

// Answers each connection's key reset (keys enciphered with the access key of project 5) and
// then reads and counts frames of code 0 to 2, discarding their payloads. A serial server serves
// one connection after the other on its accepting thread; otherwise each gets a thread.
class CountingServer {
 public:
  explicit CountingServer(bool serial = false) : serial_(serial) {
    fd_ = noctild::net::testing::ListenLoopback(&port_);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~CountingServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    for (std::thread& t : conns_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int64_t frames() const { return frames_.load(std::memory_order_acquire); }

 private:
  void Accept() {
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (serial_) {
        Serve(c);
        ::close(c);
        continue;
      }
      conns_.emplace_back([this, c] {
        Serve(c);
        ::close(c);
      });
    }
  }
  void Serve(int c) {
    if (!noctild::net::testing::AnswerKeyReset(c)) return;
    std::vector<uint8_t> buf(1 << 20);
    uint8_t head[kFrameHeaderSize];
    while (!stop_) {
      if (!noctild::net::testing::ReadAll(c, head, sizeof(head))) return;
      const FrameHeader f = DecodeFrameHeader(head);
      size_t left = static_cast<size_t>(f.length);
      while (left > 0) {
        const ssize_t r = ::read(c, buf.data(), std::min(left, buf.size()));
        if (r <= 0) return;
        left -= static_cast<size_t>(r);
      }
      if (f.code <= 2) frames_.fetch_add(1, std::memory_order_release);
    }
  }

  const bool serial_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> frames_{0};
  std::thread accepter_;
  std::vector<std::thread> conns_;  // only the accepter adds, before the destructor joins
};

std::unique_ptr<tessel::pack::ParamPack> Pack(size_t text) {
  auto p = std::make_unique<tessel::pack::ParamPack>();
  p->PutString("t", std::string(text, 'p'));
  return p;
}

// Packs of the given text size and frame code, flush off but for the last of each batch; the
// time runs until the server has counted every frame.
void RunLink(benchmark::State& state, uint8_t code, size_t text, int64_t batch) {
  CountingServer server;
  noctild::net::testing::LinkFixture f(
      "noctil.server.host=127.0.0.1\nnoctil.server.port=" + std::to_string(server.port()) + "\n");
  noctild::net::Link link(f.Env());
  if (!link.StartNet()) {
    state.SkipWithError("no connection");
    return;
  }
  const int64_t payload = static_cast<int64_t>(tessel::pack::ToBytesPack(*Pack(text)).size());
  int64_t expected = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < batch;) {
      if (link.Send(code, Pack(text), i + 1 == batch)) {
        ++i;
      } else {
        std::this_thread::yield();  // a full queue refuses; the pack is built again
      }
    }
    expected += batch;
    while (server.frames() < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * payload);
  link.Stop();
}

void BM_LinkHiddenPacks300B(benchmark::State& state) {
  RunLink(state, noctild::net::NET_SECURE_HIDE, 280, 100000);
}
BENCHMARK(BM_LinkHiddenPacks300B)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LinkEncipheredPacks64KiB(benchmark::State& state) {
  RunLink(state, noctild::net::NET_SECURE_CYPHER, 64 << 10, 2000);
}
BENCHMARK(BM_LinkEncipheredPacks64KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes through EVP AES-128-ECB alone, one context, no allocation.
void BM_BareAes128Ecb64KiB(benchmark::State& state) {
  const Bytes key(16, 0x5a);
  Bytes in((64 << 10) + 16, 0x33), out(in.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_BareAes128Ecb64KiB);

// One opening of a session on loopback: connect, key-reset request, reply, session cipher. The
// object name is configured, so no opening writes the object id into the configuration file.
void BM_KeyExchange(benchmark::State& state) {
  CountingServer server(/*serial=*/true);
  noctild::net::testing::LinkFixture f(
      "noctil.server.host=127.0.0.1\nnoctil.server.port=" + std::to_string(server.port()) +
      "\nnoctil.oname=bench-agent\n");
  std::stop_source stop;
  for (auto _ : state) {
    auto session = noctild::net::TcpSession::Make(f.Env(), stop.get_token());
    if (!session->open()) {
      state.SkipWithError("open failed");
      break;
    }
    state.PauseTiming();
    session->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_KeyExchange)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// One 64 KiB pack made into an enciphered payload (pack bytes, zero padding, AES-ECB): the
// sender's share of BM_LinkEncipheredPacks64KiB without queue, socket or server.
void BM_EncodeEncipheredPayload64KiB(benchmark::State& state) {
  noctild::net::Connection conn;
  auto keys = std::make_shared<noctild::secure::SessionKeys>();
  keys->cypher = noctild::crypto::NewCypher(Bytes(16, 0x20), 0x01020304, 128);
  conn.keys = keys;
  conn.cypher_level = 128;
  auto pack = Pack(64 << 10);
  Bytes scratch;
  for (auto _ : state) {
    auto e = noctild::net::EncodePayload(*pack, noctild::net::NET_SECURE_CYPHER, conn, scratch);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(state.iterations() * (64 << 10));
}
BENCHMARK(BM_EncodeEncipheredPayload64KiB);

}  // namespace
