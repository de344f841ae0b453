// The handler replacement of methods, which the threads of a thread-safe interpreter share: eight
// threads install one wrapper on one shared internal function while calling through it, as the
// first requests of a thread pool do; and each thread replaces and restores its own copy of a
// function, as every request does.
#include "php_noctil/intercept/handler_swap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace php_noctil::intercept {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 2000;

std::atomic<int64_t> g_original_calls{0};
std::atomic<int64_t> g_wrapped_calls{0};
std::atomic<int64_t> g_wrapper_saw_itself{0};

SavedHandler g_shared_saved;
SavedHandler g_function_saved;

void ZEND_FASTCALL Original(INTERNAL_FUNCTION_PARAMETERS) {
  static_cast<void>(execute_data);
  static_cast<void>(return_value);
  g_original_calls.fetch_add(1, std::memory_order_relaxed);
}

template <SavedHandler* Saved>
void ZEND_FASTCALL Wrapper(INTERNAL_FUNCTION_PARAMETERS) {
  const zif_handler handler = saved_handler(*Saved);
  if (handler == &Wrapper<Saved>) g_wrapper_saw_itself.fetch_add(1, std::memory_order_relaxed);
  g_wrapped_calls.fetch_add(1, std::memory_order_relaxed);
  if (handler != nullptr) handler(execute_data, return_value);
}

zend_function InternalFunction() {
  zend_function function{};
  function.internal_function.type = ZEND_INTERNAL_FUNCTION;
  function.internal_function.handler = &Original;
  return function;
}

// The interpreter's call: through whatever the slot holds at that moment.
void Call(zend_function& function) {
  load_handler(function.internal_function)(nullptr, nullptr);
}

TEST(HandlerSwapStressTest, SharedMethodInstalledByEveryThreadWhileCalled) {
  zend_function shared = InternalFunction();
  zend_function user{};
  user.type = ZEND_USER_FUNCTION;
  g_original_calls = 0;
  g_wrapped_calls = 0;
  g_wrapper_saw_itself = 0;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      zend_function own = InternalFunction();
      for (int round = 0; round < kRounds; ++round) {
        // A request start: the shared method (installed once for all) and the thread's own
        // function; then calls; then the request end puts the function back.
        EXPECT_TRUE(override_handler(&shared, g_shared_saved, &Wrapper<&g_shared_saved>));
        EXPECT_TRUE(override_handler(&own, g_function_saved, &Wrapper<&g_function_saved>));
        EXPECT_FALSE(override_handler(&user, g_function_saved, &Wrapper<&g_function_saved>));
        Call(shared);
        Call(own);
        restore_handler(&own, g_function_saved, &Wrapper<&g_function_saved>);
        Call(own);
      }
      EXPECT_EQ(load_handler(own.internal_function), &Original);
    });
  }
  for (std::thread& thread : threads) thread.join();

  constexpr int64_t kCalls = int64_t{kThreads} * kRounds * 3;
  EXPECT_EQ(g_original_calls.load(), kCalls) << "every call reaches the function exactly once";
  EXPECT_EQ(g_wrapped_calls.load(), int64_t{kThreads} * kRounds * 2);
  EXPECT_EQ(g_wrapper_saw_itself.load(), 0);
  EXPECT_EQ(saved_handler(g_shared_saved), &Original);
  EXPECT_EQ(saved_handler(g_function_saved), &Original);
  EXPECT_EQ(load_handler(shared.internal_function), &Wrapper<&g_shared_saved>);
}

TEST(HandlerSwapStressTest, RestoreLeavesAForeignHandlerAlone) {
  SavedHandler saved;
  zend_function function = InternalFunction();
  restore_handler(&function, saved, &Wrapper<&g_function_saved>);
  EXPECT_EQ(load_handler(function.internal_function), &Original) << "nothing saved yet";
  ASSERT_TRUE(override_handler(&function, saved, &Wrapper<&g_function_saved>));
  // Another extension replaced it after us: its handler stays.
  store_handler(function.internal_function, &Wrapper<&g_shared_saved>);
  restore_handler(&function, saved, &Wrapper<&g_function_saved>);
  EXPECT_EQ(load_handler(function.internal_function), &Wrapper<&g_shared_saved>);
}

}  // namespace
}  // namespace php_noctil::intercept
