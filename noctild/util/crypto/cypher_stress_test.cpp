#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "noctild/util/crypto/cypher.h"

namespace noctild::crypto {
namespace {

using tessel::io::Bytes;

// Threads share ciphers and switch between them call by call, so each thread's cached cipher
// context must follow the cipher it is used with; ciphers made and dropped meanwhile must not
// disturb the others.
TEST(CypherStressTest, SharedCiphersAcrossThreads) {
  Bytes data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::vector<std::shared_ptr<const Cypher>> ciphers;
  std::vector<Bytes> want;
  for (int32_t level : {128, 192, 256, 128}) {
    Bytes key(32, static_cast<uint8_t>(ciphers.size() + 1));
    ciphers.push_back(NewCypher(key, 0x0badf00d, level));
    want.push_back(*ciphers.back()->Encrypt(data));
  }
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const size_t k = static_cast<size_t>(i + t) % ciphers.size();
        const auto enc = ciphers[k]->Encrypt(data);
        if (!enc || *enc != want[k]) ++failures[static_cast<size_t>(t)];
        const auto dec = ciphers[k]->Decrypt(*enc);
        if (!dec || !std::equal(data.begin(), data.end(), dec->begin())) {
          ++failures[static_cast<size_t>(t)];
        }
        if (i % 100 == 0) {
          const auto temp = NewCypher(Bytes(16, static_cast<uint8_t>(i)), 0, 128);
          if (!temp->Encrypt(data)) ++failures[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace noctild::crypto
