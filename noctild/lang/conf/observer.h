// Configuration-change observers. Long-lived components register a Runnable under their own name
// when they are created; after each reload of a changed configuration file every registered
// observer runs once, in no fixed order, on the reload thread, so that the component can re-read
// the limits it copied from the configuration.
//
// The registry is process-wide and guarded by one lock. RunConfObserver copies the entries under
// the lock and calls them after releasing it, so an observer may create (and register) another
// component. Each observer runs under its own guard: a failure is logged NC10500 and the others
// still run. Observers are never removed; registering a name again replaces its entry.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace noctild::conf {

class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual void Run() = 0;
};

// Registers a component that lives for the rest of the process (the registry does not own it).
void AddConfObserver(std::string_view name, Runnable* runnable);
// Registers an owned observer.
void AddConfObserver(std::string_view name, std::shared_ptr<Runnable> runnable);
void AddConfObserver(std::string_view name, std::function<void()> run);

// Runs every registered observer once on the calling thread.
void RunConfObserver();

// The names registered, sorted (for tests and diagnostics).
std::vector<std::string> ConfObserverNames();

namespace testing {
// Gives the scope an empty registry of its own and puts the process's back at the end, so
// components a test destroys leave no observer behind.
class ScopedObserverRegistry {
 public:
  ScopedObserverRegistry();
  ~ScopedObserverRegistry();
  ScopedObserverRegistry(const ScopedObserverRegistry&) = delete;
  ScopedObserverRegistry& operator=(const ScopedObserverRegistry&) = delete;

 private:
  void* saved_;
};
}  // namespace testing

}  // namespace noctild::conf
