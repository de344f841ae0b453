/*
 * Keeps variables in a mutex-guarded map and answers the namespace-level functions through
 * whichever Environment one atomic slot points at. The slot is filled from `environ` on first use.
 * Each shorthand loads the slot once, and the shared_ptr it gets keeps that Environment alive for
 * the call even if a ScopedEnvironment swaps the slot meanwhile.
 */
#include "platform/env/env.h"

#include <atomic>
#include <cstring>
#include <mutex>

extern char** environ;

namespace platform::env {

Environment::Environment(Vars vars) : vars_(std::move(vars)) {}

std::shared_ptr<Environment> Environment::FromProcess() {
  Vars vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    // An entry without "=" or with nothing before it has no usable name, so it is skipped.
    if (eq == nullptr || eq == *e) continue;
    // The first definition of a name wins, as getenv would answer it.
    vars.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  return std::make_shared<Environment>(std::move(vars));
}

std::optional<std::string> Environment::Lookup(std::string_view name) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::string Environment::Get(std::string_view name) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}

void Environment::Set(std::string_view name, std::string_view value) {
  // Such names are dropped silently: "a=b" set to "c" would leave Snapshot as "a=b=c", which a
  // child reads as "a" holding "b=c".
  if (name.empty() || name.find('=') != std::string_view::npos) return;
  std::lock_guard<std::mutex> g(lock_);
  vars_.insert_or_assign(std::string(name), std::string(value));
}

void Environment::Unset(std::string_view name) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = vars_.find(name);
  if (it != vars_.end()) vars_.erase(it);
}

Vars Environment::Variables() const {
  std::lock_guard<std::mutex> g(lock_);
  return vars_;
}

std::vector<std::string> Environment::Snapshot() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

namespace {

// Leaked on purpose: threads that outlive main may still read the environment.
std::atomic<std::shared_ptr<Environment>>& Slot() {
  // Initialization of a function-local static runs once even when threads race here. If the first
  // use is a ScopedEnvironment, the process's variables are still copied first and become its
  // previous_.
  static auto* const slot =
      new std::atomic<std::shared_ptr<Environment>>(Environment::FromProcess());
  return *slot;
}

}  // namespace

std::shared_ptr<Environment> Current() {
  return Slot().load(std::memory_order_acquire);
}

std::optional<std::string> Lookup(std::string_view name) {
  return Current()->Lookup(name);
}
std::string Get(std::string_view name) {
  return Current()->Get(name);
}
void Set(std::string_view name, std::string_view value) {
  Current()->Set(name, value);
}
void Unset(std::string_view name) {
  Current()->Unset(name);
}

ScopedEnvironment::ScopedEnvironment() : ScopedEnvironment(Vars()) {}

ScopedEnvironment::ScopedEnvironment(Vars vars)
    : env_(std::make_shared<Environment>(std::move(vars))) {
  previous_ = Slot().exchange(env_, std::memory_order_acq_rel);
}

ScopedEnvironment::~ScopedEnvironment() {
  // Stores previous_ without looking at what the slot holds now, which is why scopes must end in
  // reverse order.
  Slot().store(previous_, std::memory_order_release);
}

}  // namespace platform::env
