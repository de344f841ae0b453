/*
 * Runs external programs with a time limit, collects their output, and parses what some of them
 * print. Each execution goes through a Run: Start spawns the children into one process group,
 * Collect reads the pipes until all have ended, and WaitInOrder turns the exit statuses into an
 * error. The caller must close its own copies of the write ends between Start and Collect, so that
 * the pipes can reach end of stream. Children get their environment from a process-wide source,
 * guarded by a mutex, which each Run fetches once. The container and PHP queries are built on
 * Pipeline and give empty results on failure.
 */
#include "tessel/util/cmdutil/cmdutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "tessel/util/stringutil/stringutil.h"

extern char** environ;

namespace tessel::cmdutil {

namespace {

// Limit of 16 MiB for each collected stream. Drain keeps reading past it and discards the rest,
// since a child whose pipe is no longer read would block in write and never end.
constexpr size_t kMaxCollected = size_t{16} << 20;

// The process environment as it was at first use; the agent replaces it with its own source.
EnvironmentSource DefaultSource() {
  // The list is shared by both functions below, so it lives as long as either of them does.
  auto vars = std::make_shared<std::vector<std::string>>();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) vars->emplace_back(*e);
  EnvironmentSource s;
  s.lookup = [vars](std::string_view name) -> std::optional<std::string> {
    for (const std::string& v : *vars) {
      // The '=' must follow the name directly: looking up "PATH" matches "PATH=/bin" but not
      // "PATHEXT=x". The size check comes first so that the index stays inside the string.
      if (v.size() > name.size() && v.compare(0, name.size(), name) == 0 && v[name.size()] == '=') {
        return v.substr(name.size() + 1);
      }
    }
    return std::nullopt;
  };
  s.snapshot = [vars] { return *vars; };
  return s;
}

std::mutex g_source_mu;
std::shared_ptr<const EnvironmentSource> g_source;  // guarded by g_source_mu

// Hands out a shared pointer so that callers use the source without holding the lock, and a source
// replaced meanwhile stays alive until they are done with it.
std::shared_ptr<const EnvironmentSource> Source() {
  std::lock_guard<std::mutex> g(g_source_mu);
  if (!g_source) g_source = std::make_shared<const EnvironmentSource>(DefaultSource());
  return g_source;
}

std::string ErrnoText(int err) {
  return std::strerror(err);
}

// Returns a descriptor that poll reports as readable once the process has ended, or -1 where the
// system has no such call. Callers treat -1 as a signal to fall back to short polling.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

std::string StatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return std::string("signal: ") + (sig == SIGKILL ? "killed" : ::strsignal(sig));
  }
  return "unknown status " + std::to_string(status);
}

bool StatusOk(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Sole owner of a descriptor, with -1 for none. Moving leaves -1 behind, so a descriptor is closed
// once even when a vector of these grows.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    Reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool MakePipe(Fd* read_end, Fd* write_end) {
  int p[2];
  // O_CLOEXEC keeps these descriptors out of programs started at the same time by other threads.
  // The dup2 copies made for the child do not carry the flag and survive its exec.
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  *read_end = Fd(p[0]);
  *write_end = Fd(p[1]);
  return true;
}

struct Child {
  pid_t pid = -1;
  Fd pidfd;
  bool reaped = false;
  int status = 0;
};

// One run of one or more programs in one process group.
class Run {
 public:
  // The limit counts from construction and covers all children and all waiting together. A timeout
  // of zero or less means no limit.
  explicit Run(std::chrono::milliseconds timeout)
      : deadline_(timeout.count() > 0 ? std::chrono::steady_clock::now() + timeout
                                      : std::chrono::steady_clock::time_point::max()),
        timeout_(timeout) {}

  ~Run() { KillUnreaped(); }

  // Starts argv with the given standard streams. Returns "" or the start error.
  std::string Start(const std::vector<std::string>& argv, int in, int out, int err) {
    if (argv.empty()) return "exec: no command";
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The strings must stay in this local until posix_spawnp has returned, because envp only
    // points into them.
    const std::vector<std::string> env =
        source_->snapshot ? source_->snapshot() : std::vector<std::string>();
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // These run in the child: its three standard streams are replaced first, and only then is
    // everything from 3 upwards closed, which would otherwise take the sources away.
    posix_spawn_file_actions_adddup2(&fa, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    // The child starts with no signal blocked, whatever mask the calling thread has.
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Dispositions the agent set (SIGPIPE ignored) must not reach the child's programs.
    posix_spawnattr_setsigdefault(&attr, &all);
    // Zero makes the first child the leader of a new group named after its pid; later children
    // join that group. The first one is not reaped before Collect, so its group still exists even
    // if it has already ended.
    posix_spawnattr_setpgroup(&attr, pgid_ > 0 ? pgid_ : 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (rc != 0) {
      return "exec: \"" + argv[0] + "\": " + ErrnoText(rc);
    }
    Child c;
    c.pid = pid;
    c.pidfd = Fd(PidfdOpen(pid));
    if (pgid_ <= 0) pgid_ = pid;
    children_.push_back(std::move(c));
    return {};
  }

  // Collects the readable ends into the buffers until every child has ended (then what is left
  // in the pipes) or the deadline passes. Returns false on the deadline.
  bool Collect(std::vector<std::pair<Fd*, std::string*>> pipes) {
    // Reads must not block: a grandchild that inherited a write end can keep a pipe open after
    // every child has ended.
    for (auto& p : pipes) ::fcntl(p.first->fd, F_SETFL, O_NONBLOCK);
    std::vector<pollfd> pfds;
    for (;;) {
      // Reaping comes before the final Drain, so whatever a child wrote before it ended is already
      // in the pipe when that Drain runs.
      ReapEnded();
      const bool all_ended =
          std::all_of(children_.begin(), children_.end(), [](const Child& c) { return c.reaped; });
      const bool pipes_open =
          std::any_of(pipes.begin(), pipes.end(), [](const auto& p) { return p.first->fd >= 0; });
      if (all_ended) {
        for (auto& p : pipes) Drain(p.first, p.second);
        return true;
      }
      pfds.clear();
      for (auto& p : pipes) {
        if (p.first->fd >= 0) pfds.push_back({p.first->fd, POLLIN, 0});
      }
      bool have_pidfd = false;
      for (Child& c : children_) {
        if (!c.reaped && c.pidfd.fd >= 0) {
          pfds.push_back({c.pidfd.fd, POLLIN, 0});
          have_pidfd = true;
        }
      }
      int wait_ms = RemainingMs();
      // Zero means the deadline has passed, while -1 means there is none and lets poll wait
      // without limit.
      if (wait_ms == 0) return false;
      // Without a process descriptor to wake on, an ended child is noticed by polling.
      if ((!have_pidfd || !pipes_open) && (wait_ms < 0 || wait_ms > 5)) wait_ms = 5;
      const int r = ::poll(pfds.data(), pfds.size(), wait_ms);
      if (r < 0 && errno != EINTR) return false;
      for (auto& p : pipes) Drain(p.first, p.second);
    }
  }

  // Waits for the children in order; the first that failed gives the error. Every child not
  // reaped by then is killed.
  std::optional<CommandError> WaitInOrder() {
    // After a successful Collect every child is already reaped, so this only inspects the
    // statuses. The earliest failing command decides: if the first exits with 1 and the last with
    // 0, the result is "exit status 1" with exit_code 1.
    for (Child& c : children_) {
      if (!c.reaped) {
        if (!WaitOne(c)) return TimedOut();
      }
      if (!StatusOk(c.status)) {
        CommandError e;
        e.cause = StatusText(c.status);
        e.message = e.cause;
        // A child ended by a signal has no exit code, so the field keeps its default.
        if (WIFEXITED(c.status)) e.exit_code = WEXITSTATUS(c.status);
        KillUnreaped();
        return e;
      }
    }
    return std::nullopt;
  }

  CommandError TimedOut() {
    // Signalling the group also reaches grandchildren, such as programs started by the shell. An
    // unreaped child in the group keeps the group id from being reused, hence the condition.
    if (pgid_ > 0 &&
        std::any_of(children_.begin(), children_.end(), [](const Child& c) { return !c.reaped; })) {
      ::killpg(pgid_, SIGKILL);
    }
    KillUnreaped();
    CommandError e;
    e.timed_out = true;
    e.cause = "timed out after " + std::to_string(timeout_.count()) + " ms";
    e.message = e.cause;
    return e;
  }

  // Kills and reaps every started child not reaped yet (never one already reaped: its pid may
  // belong to another process by now).
  void KillUnreaped() {
    for (Child& c : children_) {
      if (c.reaped) continue;
      ::kill(c.pid, SIGKILL);
      int st = 0;
      // The wait blocks, but SIGKILL has been sent; it is repeated when a signal interrupts it, so
      // that no zombie is left.
      while (::waitpid(c.pid, &st, 0) < 0 && errno == EINTR) {
      }
      c.reaped = true;
      c.status = st;
    }
  }

 private:
  int RemainingMs() const {
    if (deadline_ == std::chrono::steady_clock::time_point::max()) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    // The cap of 2^30 ms, about 12 days, keeps the value within int. Less than one millisecond
    // left counts as zero.
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
  }

  void ReapEnded() {
    for (Child& c : children_) {
      if (c.reaped) continue;
      int st = 0;
      const pid_t r = ::waitpid(c.pid, &st, WNOHANG);
      if (r == c.pid) {
        c.reaped = true;
        c.status = st;
      }
    }
  }

  // Waits for one child until the deadline.
  bool WaitOne(Child& c) {
    // Checks the child before the clock, so one that has ended by the deadline still counts as
    // finished.
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(c.pid, &st, WNOHANG);
      if (r == c.pid) {
        c.reaped = true;
        c.status = st;
        return true;
      }
      const int wait_ms = RemainingMs();
      if (wait_ms == 0) return false;
      if (c.pidfd.fd >= 0) {
        pollfd p{c.pidfd.fd, POLLIN, 0};
        ::poll(&p, 1, wait_ms);
      } else {
        ::usleep(1000);
      }
    }
  }

  static void Drain(Fd* fd, std::string* out) {
    // Reads until the pipe is empty for now, at end of stream, or broken. The last two reset the
    // descriptor to -1, which takes it out of later polls and makes further calls return here.
    if (fd->fd < 0) return;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd->fd, buf, sizeof buf);
      if (n > 0) {
        if (out->size() < kMaxCollected) {
          // Takes only what still fits: with 100 bytes of room and 16384 read, the first 100 are
          // kept.
          out->append(buf, std::min(static_cast<size_t>(n), kMaxCollected - out->size()));
        }
        continue;
      }
      if (n == 0) {
        fd->Reset();  // end of the stream
      } else if (errno == EINTR) {
        continue;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        fd->Reset();
      }
      return;
    }
  }

  const std::chrono::steady_clock::time_point deadline_;
  const std::chrono::milliseconds timeout_;
  // Held for the whole run, so all children of a pipeline use the same source even if
  // SetEnvironmentSource is called in between.
  const std::shared_ptr<const EnvironmentSource> source_ = Source();
  std::vector<Child> children_;
  pid_t pgid_ = 0;
};

// Gives a child an input that ends at once, so it cannot wait on the agent's own standard input.
Fd DevNull() {
  return Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// True for an empty text as well, so callers have to check the length themselves.
bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Turns "\r\n" into "\n", which the parsers need because their section marks contain "\n\n".
std::string WithoutCR(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

// The interpreter's output for one option, "" when NOCTIL_PHP_BIN is blank or the run fails.
std::string PHPListing(const char* option) {
  const std::optional<std::string> bin =
      Source()->lookup ? Source()->lookup("NOCTIL_PHP_BIN") : std::nullopt;
  if (!bin || stringutil::TrimEmpty(*bin).empty()) return {};
  PipelineResult r = Pipeline({{*bin, option}}, kListingTimeout);
  return r.Ok() ? WithoutCR(std::move(r.out)) : std::string();
}

// The text between `start` and `end` (both without regard to case), as Substring cuts it, or ""
// when a failure is raised inside.
std::string Cut(std::string_view s, std::string_view start, std::string_view end) {
  return stringutil::Substring(s, start, end);
}

}  // namespace

void SetEnvironmentSource(EnvironmentSource source) {
  // The new source is built before the lock is taken, so the lock covers just the pointer
  // exchange.
  auto s = std::make_shared<const EnvironmentSource>(std::move(source));
  std::lock_guard<std::mutex> g(g_source_mu);
  g_source = std::move(s);
}

ShellResult ExecuteShellCommand(std::string_view command_line, std::chrono::milliseconds timeout) {
  ShellResult result;
  std::string collected;
  // Puts the output collected so far into the message and clears result.output, so a failed
  // command reports its partial output through the error alone.
  auto fail = [&](std::string cause, int exit_code, bool timed_out) {
    CommandError e;
    e.cause = std::move(cause);
    e.exit_code = exit_code;
    e.timed_out = timed_out;
    e.message = "command failed: " + e.cause + "\nOutput: " + collected;
    result.output.clear();
    result.error = std::move(e);
    return result;
  };
  Fd in = DevNull();
  Fd rd, wr;
  if (in.fd < 0 || !MakePipe(&rd, &wr)) return fail(ErrnoText(errno), -1, false);
  Run run(timeout);
  // One pipe for both streams keeps them in the order written.
  const std::string err =
      run.Start({"/bin/sh", "-c", std::string(command_line)}, in.fd, wr.fd, wr.fd);
  // The child has its own copies by now. Keeping this one open would hold off the end of the
  // stream.
  wr.Reset();
  if (!err.empty()) return fail(err, -1, false);
  if (!run.Collect({{&rd, &collected}})) {
    CommandError t = run.TimedOut();
    return fail(t.cause, -1, true);
  }
  if (auto e = run.WaitInOrder()) return fail(e->cause, e->exit_code, e->timed_out);
  result.output = std::move(collected);
  return result;
}

PipelineResult Pipeline(const std::vector<std::vector<std::string>>& commands,
                        std::chrono::milliseconds timeout) {
  PipelineResult result;
  // With no commands nothing is started, and the indexing by n - 1 below is never reached.
  if (commands.empty()) return result;
  auto fail = [&](std::string cause) {
    CommandError e;
    // The message copies the cause before the next line moves it away.
    e.message = cause;
    e.cause = std::move(cause);
    result.error = std::move(e);
    return result;
  };
  // Every connection is made before anything starts.
  const size_t n = commands.size();
  std::vector<Fd> reads(n), writes(n);  // pipe i: command i's output, command i+1's input
  Fd err_rd, err_wr;
  Fd in = DevNull();
  if (in.fd < 0) return fail(ErrnoText(errno));
  for (size_t i = 0; i < n; ++i) {
    if (!MakePipe(&reads[i], &writes[i])) return fail(ErrnoText(errno));
  }
  if (!MakePipe(&err_rd, &err_wr)) return fail(ErrnoText(errno));
  Run run(timeout);
  for (size_t i = 0; i < n; ++i) {
    const int stdin_fd = i == 0 ? in.fd : reads[i - 1].fd;
    const std::string err = run.Start(commands[i], stdin_fd, writes[i].fd, err_wr.fd);
    // If a later command cannot start, the ones already running are killed before the error is
    // returned.
    if (!err.empty()) {
      run.KillUnreaped();
      return fail(err);
    }
  }
  // Only the children keep the write ends (and the inner read ends) now.
  for (size_t i = 0; i < n; ++i) {
    // An open write end here would keep the next command from seeing the end of its input. An open
    // inner read end would keep a writer from getting SIGPIPE after its reader has gone. Only the
    // last read end stays, for Collect.
    writes[i].Reset();
    if (i + 1 < n) reads[i].Reset();
  }
  err_wr.Reset();
  in.Reset();
  if (!run.Collect({{&reads[n - 1], &result.out}, {&err_rd, &result.err}})) {
    result.error = run.TimedOut();
    return result;
  }
  result.error = run.WaitInOrder();
  return result;
}

std::string GetDockerFullIdFrom(const std::string& cgroup_path) {
  try {
    struct stat st {};
    // A missing file is answered without starting three processes; other stat errors are left for
    // cat to report.
    if (::stat(cgroup_path.c_str(), &st) != 0 && errno == ENOENT) return {};
    // A first line "1:name:/docker/0123456789ab" splits at the slashes into "1:name:", "docker"
    // and "0123456789ab", and the third field is taken.
    PipelineResult r = Pipeline(
        {{"cat", cgroup_path}, {"head", "-n", "1"}, {"cut", "-d", "/", "-f3"}}, kListingTimeout);
    if (!r.Ok()) return {};
    std::string id = std::move(r.out);
    if (!id.empty() && id.back() == '\n') id.pop_back();
    // A first line such as "0::/" has no third field, so the empty result is refused here by its
    // length.
    if (id.size() < 12 || id.size() > 64 || !IsHex(id)) return {};
    return id;
  } catch (...) {
    return {};
  }
}

std::string GetDockerFullId() {
  return GetDockerFullIdFrom("/proc/self/cgroup");
}

std::map<std::string, std::string> ParsePHPInfo(std::string_view info_page) {
  std::map<std::string, std::string> out;
  try {
    const std::string page = WithoutCR(std::string(info_page));
    const std::string section = Cut(page, "PHP Version", "\n\nConfiguration\n\n");
    for (const std::string& line : stringutil::Split(section, "\n")) {
      auto [name, value] = stringutil::ToPair(line, "=>");
      // A name that occurs twice keeps its later value.
      if (!name.empty()) out[name] = value;
    }
  } catch (...) {
    // Drops partial results, so callers get either a full parse or an empty map.
    out.clear();
  }
  return out;
}

std::map<std::string, std::string> ParsePHPModuleInfo(std::string_view module_list,
                                                      std::string_view info_page) {
  std::map<std::string, std::string> out;
  try {
    const std::string list = WithoutCR(std::string(module_list));
    const std::string page = WithoutCR(std::string(info_page));
    std::vector<std::string> names;
    for (const std::string& section :
         {Cut(list, "[PHP Modules]", "[Zend Modules]"), Cut(list, "[Zend Modules]", "")}) {
      for (const std::string& line : stringutil::Split(section, "\n")) {
        if (stringutil::TrimEmpty(line).empty()) continue;
        // The listing order is kept in names because the next module's name marks the end of a
        // module's text below; the map would sort it away. Modules without any configuration text
        // stay in the map with an empty value.
        names.push_back(line);
        out.emplace(line, "");
      }
    }
    const std::string config = Cut(page, "\n\nConfiguration\n\n", "\n\nAdditional Modules\n\n");
    for (size_t i = 0; i < names.size(); ++i) {
      // With the modules Core and ctype, Core's text is cut between "\n\nCore" and "\n\nctype".
      // Its non-empty lines "a => 1" and "b => 2" become "a => 1, b => 2".
      const std::string start = "\n\n" + names[i];
      const std::string end = i + 1 < names.size() ? "\n\n" + names[i + 1] : "";
      std::string text;
      for (const std::string& piece : stringutil::Split(Cut(config, start, end), "\n")) {
        if (piece.empty()) continue;
        if (!text.empty()) text += ", ";
        text += piece;
      }
      out[names[i]] = text;
    }
  } catch (...) {
    out.clear();
  }
  return out;
}

std::map<std::string, std::string> GetPHPInfo() {
  return ParsePHPInfo(PHPListing("-i"));
}

std::map<std::string, std::string> GetPHPModuleInfo() {
  const std::string list = PHPListing("-m");
  // Without a module list there is nothing to look up, so the second run of the interpreter is
  // saved.
  if (list.empty()) return {};
  return ParsePHPModuleInfo(list, PHPListing("-i"));
}

}  // namespace tessel::cmdutil
