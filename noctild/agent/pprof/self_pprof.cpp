/*
 * Runs a background loop that logs thread and memory figures and switches a CPU profile and an
 * HTTP profiling server on or off to match the configuration. Run() is called at start and from
 * the configuration observer; it starts the loop when it is enabled and wakes a waiting one. The
 * loop's passes compare the settings with the running flags and start or stop what differs, so a
 * failed start is tried again on a later pass. The HTTP server has a thread of its own. The mutex
 * guards the thread handles, the server pointer and the profile's name, and threads that need it
 * to finish are joined without it.
 */
#include "noctild/agent/pprof/self_pprof.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "noctild/agent/config/config.h"
#include "noctild/lang/conf/observer.h"
#include "noctild/util/logutil/logutil.h"
#include "platform/profiler/cpu_profiler.h"
#include "tessel/util/dateutil/dateutil.h"
#include "tessel/util/fileutil/path.h"

namespace noctild::pprof {

namespace {

constexpr const char* kIndex =
    "<html><head><title>/debug/pprof/</title></head><body>\n/debug/pprof/<br>\n<br>\n"
    "Types of profiles available:\n<table>\n"
    "<tr><td><a href=\"cmdline\">cmdline</a></td><td>the command line of this program</td></tr>\n"
    "<tr><td><a href=\"profile\">profile</a></td><td>a CPU profile (seconds=N, default 30)"
    "</td></tr>\n"
    "<tr><td><a href=\"symbol\">symbol</a></td><td>names of program counters</td></tr>\n"
    "</table>\n</body></html>\n";

// The longest on-demand CPU profile.
constexpr int kMaxProfileSeconds = 300;

// The kernel ends each argument with a zero byte; the last one is dropped and those between
// arguments stay as separators.
std::string CmdLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// "0x..." addresses separated by "+" (the pprof symbol protocol): each found symbol as
// "<address> <name>" on its own line.
std::string Symbols(const std::string& body) {
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    size_t j = body.find('+', i);
    if (j == std::string::npos) j = body.size();
    const std::string word = body.substr(i, j - i);
    i = j + 1;
    char* end = nullptr;
    // Base 16 accepts the "0x" prefix. A word with no hex digits at its start is skipped: in
    // "0x401000+zz" the second word gives no line.
    const unsigned long long pc = std::strtoull(word.c_str(), &end, 16);
    if (word.empty() || end == word.c_str()) continue;
    Dl_info info{};
    // dladdr may find the module but no symbol, so the name is tested as well; an address without
    // a name is left out of the answer.
    if (::dladdr(reinterpret_cast<void*>(static_cast<uintptr_t>(pc)), &info) != 0 &&
        info.dli_sname != nullptr) {
      out += word + " " + info.dli_sname + "\n";
    }
  }
  return out;
}

// A CPU profile of `seconds` into a temporary file, returned whole; the wait ends early when the
// server stops.
void OnDemandProfile(const httplib::Request& req, httplib::Response& res,
                     const std::atomic<bool>& serving) {
  int seconds = 30;
  if (req.has_param("seconds")) {
    try {
      // stoi throws on text without a number or out of its range, which brings back 30. The clamp
      // below turns 0 into 1 and 1000 into 300.
      seconds = std::stoi(req.get_param_value("seconds"));
    } catch (...) {
      seconds = 30;
    }
  }
  seconds = std::clamp(seconds, 1, kMaxProfileSeconds);
  char path[] = "/tmp/noctil-pprof-XXXXXX";
  // mkstemp replaces the X's in path and creates the file under that unique name. The descriptor
  // isn't needed, since the profiler is given the path.
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    res.status = 500;
    res.set_content(std::string("Could not create the profile file: ") + std::strerror(errno),
                    "text/plain");
    return;
  }
  ::close(fd);
  std::string why;
  if (!platform::profiler::StartCpuProfile(path, &why)) {
    ::unlink(path);
    res.status = 500;
    res.set_content("Could not enable CPU profiling: " + why, "text/plain");
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Looks at the flag every 50 ms, so that a stopping server isn't held up for the full profile
  // time.
  while (serving.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The profiler is stopped before the file is read, so the answer isn't copied while it is still
  // running.
  platform::profiler::StopCpuProfile();
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  ::unlink(path);
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(s.str(), "application/octet-stream");
}

}  // namespace

// Splits at the last colon, so "[::1]:6060" gives "::1" and 6060; ":6060" and plain "6060" both
// give 127.0.0.1. The outputs are written only on success. Port 0 is accepted and makes Serve take
// a free port.
bool ListenAddress(const std::string& address, std::string* host, int* port) {
  const size_t colon = address.rfind(':');
  std::string h = colon == std::string::npos ? std::string() : address.substr(0, colon);
  const std::string p = colon == std::string::npos ? address : address.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty() || h == "localhost") h = "127.0.0.1";
  // At most five digits and nothing else, so stoi can't throw or overflow; 99999 gets this far and
  // fails the range check.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int n = std::stoi(p);
  if (n > 65535) return false;
  *host = h;
  *port = n;
  return true;
}

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      try {
        // Skips the eight characters of "Threads:"; stoi passes over the blanks before the number.
        // A missing or unreadable value counts as 1.
        return std::max(1, std::stoi(line.substr(8)));
      } catch (...) {
        return 1;
      }
    }
  }
  return 1;
}

SelfPProf::SelfPProf(std::function<int64_t()> clock)
    : clock_(clock ? std::move(clock) : [] { return tessel::dateutil::SystemNow(); }) {}

SelfPProf::~SelfPProf() {
  Stop();
}

std::string SelfPProf::PProfFile() const {
  std::lock_guard<std::mutex> g(mu_);
  return pprof_file_;
}

// May be called repeatedly: is_start_ lets one loop run at a time.
void SelfPProf::Run() {
  const config::Config& c = config::GetConfig();
  // A reload may have turned the loop off or set shutdown: the loop looks at once.
  wake_.notify_all();
  if (!c.PProfEnabled.Get() || c.Shutdown.Get()) return;
  std::lock_guard<std::mutex> g(mu_);
  if (is_start_.load()) return;
  if (loop_.joinable()) {
    // A loop that ended by itself: reap it before the next one.
    loop_.request_stop();
    // Joining with mu_ held can't deadlock here: is_start_ is false, and EndLoop clears it only
    // after its last use of the lock.
    loop_.join();
  }
  // Set before the thread exists; set afterwards, it could overwrite the false of a loop that
  // ended at once.
  is_start_ = true;
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

// The loop goes first, since it could start the server again. Both handles are joined outside the
// lock, because the loop and Serve take mu_ on their way out.
void SelfPProf::Stop() {
  std::jthread t;
  {
    std::lock_guard<std::mutex> g(mu_);
    t = std::move(loop_);
  }
  if (t.joinable()) {
    t.request_stop();
    wake_.notify_all();
    t.join();
  }
  StopHttpPProf();
  std::jthread s;
  {
    std::lock_guard<std::mutex> g(mu_);
    s = std::move(server_thread_);
  }
  if (s.joinable()) s.join();
}

void SelfPProf::EndLoop() {
  StopCpuPProf();
  StopHttpPProf();
  logutil::Println("NCPPROF001-1", "Stop SelfPProf");
  // Must stay last: Run() takes false as leave to join this thread while holding mu_.
  is_start_ = false;
}

void SelfPProf::Loop(std::stop_token stop) {
  logutil::Println("NCPPROF001", "Start SelfPProf");
  const config::Config& c = config::GetConfig();
  while (!c.Shutdown.Get() && !stop.stop_requested()) {
    try {
      if (!c.PProfEnabled.Get()) {
        logutil::Println("NCPPROF002", "Stop SelfPProf");
        EndLoop();
        return;
      }
      Pass();
    } catch (const std::exception& e) {
      logutil::Println("NCPPROF004", "Recover ", e.what());
    }
    std::unique_lock<std::mutex> g(mu_);
    // A zero or negative setting becomes 1 ms, so the loop still gives up the processor between
    // passes.
    const int interval = std::max<int32_t>(c.PProfInterval.Get(), 1);
    // Ends at the interval, at a stop request, or when Run() notifies and the settings now say
    // shutdown or disabled. mu_ is released before the next Pass(), which needs it.
    wake_.wait_for(g, stop, std::chrono::milliseconds(interval),
                   [&c] { return c.Shutdown.Get() || !c.PProfEnabled.Get(); });
  }
  if (c.Shutdown.Get()) logutil::Infoln("NC211-07", "Shutdown SelfPProf");
  EndLoop();
}

// Brings the running state in line with the settings. The flags tell what runs, so a setting that
// hasn't changed causes no restart.
void SelfPProf::Pass() {
  const config::Config& c = config::GetConfig();
  // Never held back: the interval already spaces the passes.
  logutil::Infoln("NCPPROF003", "Threads = ", ThreadCount(), "\tNativeCalls = ", 0);
  PrintMemUsage();
  if (c.PProfCpuEnabled.Get()) {
    if (!is_start_cpu_.load()) StartCpuPProf();
  } else if (is_start_cpu_.load()) {
    StopCpuPProf();
  }
  if (c.PProfHttpEnabled.Get()) {
    if (!is_start_http_.load()) StartHttpPProf();
  } else if (is_start_http_.load()) {
    StopHttpPProf();
  }
}

void SelfPProf::PrintMemUsage() {
  const struct mallinfo2 mi = ::mallinfo2();
  // Blocks that malloc maps separately are counted in hblkhd and not in the other two fields, so
  // it is added to both sums. The shift by 20 turns bytes into whole MiB: 3500000 prints as 3.
  const uint64_t in_use = mi.uordblks + mi.hblkhd;
  const uint64_t from_system = mi.arena + mi.hblkhd;
  // No total of everything allocated since start, and no reclamation cycles: 0.
  logutil::Infof("NCPPROF005", "Alloc = %v MiB\tTotalAlloc = %v MiB\tSys = %v MiB\tNumGC = %v\n",
                 in_use >> 20, 0, from_system >> 20, 0);
}

void SelfPProf::StartCpuPProf() {
  const std::string dir = tessel::fileutil::Join(config::GetNoctilHome(), "logs");
  std::error_code ec;
  // The error code is not looked at; if the directory is missing, the open below fails and is
  // logged.
  std::filesystem::create_directories(dir, ec);
  const std::string file =
      tessel::fileutil::Join(dir, "cpupprof" + tessel::dateutil::Ymdhms(clock_()) + ".pprof");
  logutil::Println("NCPROF10001", "Start CpuPProf file=", file);
  // Opened here first, so that a file that cannot be written is reported as such.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    logutil::Println("NCPPROF100", "Error Start open file ", std::strerror(errno));
    std::lock_guard<std::mutex> g(mu_);
    pprof_file_.clear();
    return;
  }
  ::close(fd);
  {
    // PProfFile() may be called from another thread while the loop changes the name.
    std::lock_guard<std::mutex> g(mu_);
    pprof_file_ = file;
  }
  std::string why;
  if (!platform::profiler::StartCpuProfile(file, &why)) {
    logutil::Println("NCPPROF102", "Error Start cpu pprof ", why);
    return;
  }
  logutil::Println("NCPPROF101", "Start cpu pprof");
  // Set only after a successful start; on the early returns it stays false and the next pass makes
  // another attempt.
  is_start_cpu_ = true;
}

void SelfPProf::StopCpuPProf() {
  try {
    logutil::Println("NCPPROF104", "Stop cpu pprof");
    // EndLoop calls this whether or not a profile runs. The test keeps it from stopping a profile
    // that an HTTP request has started.
    if (is_start_cpu_.load()) platform::profiler::StopCpuProfile();
    is_start_cpu_ = false;
    std::lock_guard<std::mutex> g(mu_);
    pprof_file_.clear();
  } catch (const std::exception& e) {
    logutil::Println("NCPPROF002", "Stop cpu pprof recover ", e.what());
  }
}

void SelfPProf::StartHttpPProf() {
  const std::string address = config::GetConfig().PProfHttpAddress.Str();
  std::string host;
  int port = 0;
  // The endpoints' lines are never held back: a pass makes at most one attempt.
  logutil::Infoln("NCPPROF105", "Start http pprof ", address);
  if (!ListenAddress(address, &host, &port)) {
    logutil::Infoln("NCPPROF105-1", "Error ", "invalid address ", address);
    logutil::Infoln("NCPPROF105-2", "Close http pprof");
    return;
  }
  auto server = std::make_shared<httplib::Server>();
  // The profile handler keeps a reference to this member, so the object has to outlive the serving
  // thread; Stop() joins that thread.
  std::atomic<bool>& serving = is_start_http_;
  server->Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kIndex, "text/html; charset=utf-8");
  });
  server->Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(CmdLine(), "text/plain; charset=utf-8");
  });
  server->Get("/debug/pprof/profile",
              [&serving](const httplib::Request& req, httplib::Response& res) {
                OnDemandProfile(req, res, serving);
              });
  server->Get("/debug/pprof/symbol", [](const httplib::Request&, httplib::Response& res) {
    // Tells pprof clients that names can be looked up; what counts for them is that the number
    // isn't zero.
    res.set_content("num_symbols: 1\n", "text/plain; charset=utf-8");
  });
  server->Post("/debug/pprof/symbol", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(Symbols(req.body), "text/plain; charset=utf-8");
  });
  server->Get("/debug/pprof/trace", [](const httplib::Request&, httplib::Response& res) {
    res.status = 501;
    res.set_content("execution traces are not available in this agent\n", "text/plain");
  });
  // Handlers are tried in the order they were added, so this catch-all has to follow the named
  // paths.
  server->Get("/debug/pprof/(.+)", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 404;
    res.set_content("Unknown profile: " + req.matches[1].str() + "\n", "text/plain");
  });
  std::jthread previous;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (http_) http_->stop();
    http_ = server;
    previous = std::move(server_thread_);
    // Set before the thread starts, so that a bind that fails at once can still clear it and a
    // later pass tries again.
    is_start_http_ = true;
    // A fresh flag per server: a stop waiting for this one can't be misled by a later server's
    // end.
    server_done_ = std::make_shared<std::atomic<bool>>(false);
    // The thread holds its own share of the server, which therefore lives until Serve returns even
    // after http_ is reset.
    server_thread_ = std::jthread([this, server, host, port, done = server_done_] {
      Serve(server, host, port);
      done->store(true);
    });
  }
  // Outside the lock, because the earlier Serve needs mu_ before it can end.
  if (previous.joinable()) previous.join();
}

void SelfPProf::Serve(std::shared_ptr<httplib::Server> server, std::string host, int port) {
  std::string error;
  // For port 0 the system picks the port and the call returns it; -1 stands for failure in both
  // branches.
  const int bound =
      port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    error = "listen tcp " + host + ":" + std::to_string(port) + ": bind: address already in use";
  } else {
    http_port_ = bound;
    // Blocks for the server's whole life and returns once stop() has taken effect.
    server->listen_after_bind();
    error = "http: Server closed";
  }
  http_port_ = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Cleared only if it is still this server; a newer one may have taken its place.
    if (http_ == server) http_.reset();
  }
  is_start_http_ = false;
  logutil::Infoln("NCPPROF105-1", "Error ", error);
  logutil::Infoln("NCPPROF105-2", "Close http pprof");
}

void SelfPProf::StopHttpPProf() {
  try {
    logutil::Infoln("NCPPROF106", "Stop http pprof");
    std::shared_ptr<httplib::Server> s;
    std::shared_ptr<std::atomic<bool>> done;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Moving the pointer out makes a repeated stop find nothing to do.
      s = std::move(http_);
      done = server_done_;
    }
    if (s) {
      // A stop that comes between the bind and the start of listening is not seen by the
      // server: repeat it until the serving thread has ended (bounded).
      for (int i = 0; i < 200 && done && !done->load(); ++i) {
        // At most 200 turns of 10 ms, about two seconds, and mu_ is free meanwhile so that Serve
        // can finish.
        s->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // A profile request still waiting in OnDemandProfile ends early when it sees this flag false.
    is_start_http_ = false;
  } catch (const std::exception& e) {
    logutil::Println("NCPPROF107", "Stop http pprof recover ", e.what());
  }
}

// The static's initializer runs once, even with concurrent first calls. It starts the loop if that
// is enabled and registers Run() as observer, so a later configuration change can start or end it.
SelfPProf& GetSlefPProf() {
  static SelfPProf* const p = [] {
    auto* s = new SelfPProf();  // never destroyed: its threads may run until the process ends
    s->Run();
    conf::AddConfObserver("SelfPProf", [s] { s->Run(); });
    return s;
  }();
  return *p;
}

}  // namespace noctild::pprof
