/*
 * Keeps one private copy of the boot pack behind a mutex; setting and reading both go through
 * CopyParamPack, so callers never hold the kept object.
 */
#include "noctild/agent/counter/boot_info.h"

#include <mutex>

namespace noctild::counter {

namespace {

std::mutex g_boot_info_mu;  // a leaf
// Guarded by g_boot_info_mu; never destroyed (readers may run until the process ends).
tessel::pack::ParamPack* g_boot_info = nullptr;

}  // namespace

std::unique_ptr<tessel::pack::ParamPack> CopyParamPack(tessel::pack::ParamPack& pack) {
  const tessel::io::Bytes bytes = tessel::pack::ToBytesPack(pack);
  tessel::pack::PackPtr copy = tessel::pack::ToPack(bytes);
  return std::unique_ptr<tessel::pack::ParamPack>(
      static_cast<tessel::pack::ParamPack*>(copy.release()));
}

void SetCounterStaticAgentBootInfo(tessel::pack::ParamPack& pack) {
  // Copied before the lock is taken, so that the lock covers only the swap.
  std::unique_ptr<tessel::pack::ParamPack> copy = CopyParamPack(pack);
  std::lock_guard<std::mutex> g(g_boot_info_mu);
  delete g_boot_info;
  g_boot_info = copy.release();
}

std::unique_ptr<tessel::pack::ParamPack> CounterStaticAgentBootInfo() {
  std::lock_guard<std::mutex> g(g_boot_info_mu);
  if (g_boot_info == nullptr) return nullptr;
  // Copied under the lock, because a concurrent set deletes the pack being read.
  return CopyParamPack(*g_boot_info);
}

}  // namespace noctild::counter
