/*
 * Holds a process-wide map from name to observer and calls its entries after a configuration
 * reload. The three AddConfObserver overloads turn their argument into a shared_ptr and pass it to
 * Put, which does the inserting. State holds the map by pointer so that a test scope can swap in
 * another one.
 */
#include "noctild/lang/conf/observer.h"

#include <map>
#include <mutex>
#include <vector>

#include "noctild/util/logutil/logutil.h"

namespace noctild::conf {

namespace {

using Registry = std::map<std::string, std::shared_ptr<Runnable>, std::less<>>;

class FunctionRunnable final : public Runnable {
 public:
  explicit FunctionRunnable(std::function<void()> f) : f_(std::move(f)) {}
  void Run() override {
    if (f_) f_();
  }

 private:
  std::function<void()> f_;
};

struct State {
  std::mutex lock;
  Registry* observers = new Registry;  // guarded by lock
};

// Leaked: components register from threads that may outlive main.
State& GetState() {
  static State* const state = new State;
  return *state;
}

// A replaced entry loses its reference while the lock is held, so an observer's destructor must
// not call back into the registry.
void Put(std::string_view name, std::shared_ptr<Runnable> r) {
  State& s = GetState();
  std::lock_guard<std::mutex> g(s.lock);
  s.observers->insert_or_assign(std::string(name), std::move(r));
}

}  // namespace

void AddConfObserver(std::string_view name, Runnable* runnable) {
  if (runnable == nullptr) return;
  // The empty deleter leaves ownership with the caller, whose object must outlive its entry.
  Put(name, std::shared_ptr<Runnable>(runnable, [](Runnable*) {}));
}

void AddConfObserver(std::string_view name, std::shared_ptr<Runnable> runnable) {
  if (!runnable) return;
  Put(name, std::move(runnable));
}

void AddConfObserver(std::string_view name, std::function<void()> run) {
  if (!run) return;
  Put(name, std::make_shared<FunctionRunnable>(std::move(run)));
}

void RunConfObserver() {
  std::vector<std::pair<std::string, std::shared_ptr<Runnable>>> copy;
  {
    State& s = GetState();
    std::lock_guard<std::mutex> g(s.lock);
    // Copying the pointers keeps an observer alive through the loop even if its entry is replaced;
    // one added meanwhile waits for the next call.
    copy.assign(s.observers->begin(), s.observers->end());
  }
  for (auto& [name, r] : copy) {
    try {
      r->Run();
    } catch (const std::exception& e) {
      logutil::Println("NC10500", " Recover", name, ": ", e.what());
    } catch (...) {
      logutil::Println("NC10500", " Recover", name, ": unknown failure");
    }
  }
}

std::vector<std::string> ConfObserverNames() {
  State& s = GetState();
  std::lock_guard<std::mutex> g(s.lock);
  std::vector<std::string> names;
  for (const auto& [name, r] : *s.observers) names.push_back(name);
  return names;
}

namespace testing {

ScopedObserverRegistry::ScopedObserverRegistry() {
  State& s = GetState();
  std::lock_guard<std::mutex> g(s.lock);
  saved_ = s.observers;
  s.observers = new Registry;
}

ScopedObserverRegistry::~ScopedObserverRegistry() {
  State& s = GetState();
  Registry* mine = nullptr;
  {
    std::lock_guard<std::mutex> g(s.lock);
    mine = s.observers;
    s.observers = static_cast<Registry*>(saved_);
  }
  // Deleted after the lock is released, because this can destroy observers. Nested scopes must end
  // in reverse order, as each puts back the map it found.
  delete mine;
}

}  // namespace testing

}  // namespace noctild::conf
