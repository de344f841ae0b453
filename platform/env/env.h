// The agent's process environment, guarded. glibc's setenv and getenv race with each other, and
// the agent both reads variables from many threads (every configuration pass) and sets them at
// run time (the home directory, the identity's names per connection). So the environment lives
// here: copied once from `environ` on first use, read and written only through this layer under
// one lock, and handed as a snapshot to the children the agent starts. Nothing in the tree calls
// setenv, putenv or getenv for the agent's own variables.
//
// Tests install an environment of their own for a scope (ScopedEnvironment), so that they neither
// see nor change the variables of the process that runs them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::env {

using Vars = std::map<std::string, std::string, std::less<>>;

// A set of variables with its own lock. Every operation may run on any thread.
class Environment {
 public:
  Environment() = default;
  explicit Environment(Vars vars);
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // The variables of `environ` as the process started with them.
  static std::shared_ptr<Environment> FromProcess();

  // The value; nullopt when the variable is unset (a set, empty variable gives "").
  std::optional<std::string> Lookup(std::string_view name) const;
  // The value, "" when unset.
  std::string Get(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Unset(std::string_view name);
  // Every variable, by name.
  Vars Variables() const;
  // "NAME=value" texts in name order: the environment of a child process.
  std::vector<std::string> Snapshot() const;

 private:
  mutable std::mutex lock_;
  Vars vars_;  // guarded by lock_
};

// The environment in effect: the process's, or the one a test installed.
std::shared_ptr<Environment> Current();

// Shorthands on Current().
std::optional<std::string> Lookup(std::string_view name);
std::string Get(std::string_view name);
void Set(std::string_view name, std::string_view value);
void Unset(std::string_view name);

// Installs `env` (by default a new empty environment) as Current() until the scope ends, then
// puts back what was there. Scopes nest; they must end in reverse order of their start.
class ScopedEnvironment {
 public:
  ScopedEnvironment();
  explicit ScopedEnvironment(Vars vars);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  Environment& Get() { return *env_; }

 private:
  std::shared_ptr<Environment> env_;
  std::shared_ptr<Environment> previous_;
};

}  // namespace platform::env
