// The crash log of library code that has no access to the agent's configuration: error.log in
// the directory of the running program, written through a size-rotating writer (10 MB per file,
// at most 2 rotated files kept, rotated files older than 37 days removed). Separate from the
// agent's message-coded log.
//
// Error may be called from any thread: the writer is made once under a lock and serialises its
// writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tessel::panicutil {

struct WriteResult {
  int64_t written = 0;
  std::string error;  // "" on success
  bool Ok() const { return error.empty(); }
};

// A log file that is moved aside under a time-stamped name ("error-<UTC time>.log" beside it)
// when a write would take it past `max_bytes`; rotated files beyond `max_backups` (newest kept)
// or older than `max_age_days` are removed at each rotation.
class RotatingWriter {
 public:
  RotatingWriter(std::string path, int64_t max_bytes, int max_backups, int max_age_days);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  WriteResult Write(std::string_view bytes);
  const std::string& path() const { return path_; }

 private:
  // REQUIRES: mu_ held.
  bool OpenLocked(std::string* error);
  void RotateLocked();
  void PruneLocked();

  const std::string path_;
  const int64_t max_bytes_;
  const int max_backups_;
  const int max_age_days_;
  std::mutex mu_;
  int fd_ = -1;       // guarded by mu_
  int64_t size_ = 0;  // guarded by mu_
};

inline constexpr int64_t kMaxBytes = 10 * 1000 * 1000;
inline constexpr int kMaxBackups = 2;
inline constexpr int kMaxAgeDays = 37;

// Whether Debug writes; off at start, and nothing in the agent turns it on.
inline std::atomic<bool> IsDebug{false};

namespace detail {
void AppendValue(std::string& out, std::string_view text);
void AppendValue(std::string& out, int64_t v);
void AppendValue(std::string& out, uint64_t v);
void AppendValue(std::string& out, double v);
void AppendValue(std::string& out, bool v);

template <class T>
void Append(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    AppendValue(out, v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    AppendValue(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    AppendValue(out, static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendValue(out, static_cast<double>(v));
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    AppendValue(out, std::string_view(v.what()));
  } else {
    AppendValue(out, std::string_view(v));
  }
}

// "[v1 v2 ...]".
template <class... A>
std::string List(const A&... values) {
  std::string out = "[";
  bool first = true;
  ((out += first ? "" : " ", first = false, Append(out, values)), ...);
  out += ']';
  return out;
}

// Writes "<local date and time> [<tag>]  <list>\n" to error.log. Throws std::runtime_error when
// the program's directory cannot be found (the next call tries again).
WriteResult WriteLine(std::string_view tag, const std::string& list);
}  // namespace detail

// One line "yyyy/mm/dd hh:mm:ss [Error]  [values...]" in error.log.
template <class... A>
WriteResult Error(const A&... values) {
  return detail::WriteLine("Error", detail::List(values...));
}

// The same with [DEBUG], only while IsDebug is on; otherwise nothing is opened or written.
template <class... A>
WriteResult Debug(const A&... values) {
  if (!IsDebug.load(std::memory_order_relaxed)) return {};
  return detail::WriteLine("DEBUG", detail::List(values...));
}

// Runs the action at once on the calling thread; the name only labels the call. Failures of the
// action reach the caller.
template <class F>
void Safe(std::string_view /*name*/, F&& action) {
  std::forward<F>(action)();
}

namespace testing {
// Puts error.log in `dir` instead of the program's directory (a new writer from the next call).
void SetDirectory(std::string dir);
}  // namespace testing

}  // namespace tessel::panicutil
