// noctil_collector: the test collection server as a program. Events go to standard output as JSON
// lines (or to the --record file); line commands come from standard input; SIGINT, SIGTERM or
// "quit" stop it. See README.md.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/collector/access_key.h"
#include "tests/collector/collector.h"
#include "tests/collector/line_commands.h"

namespace {

constexpr const char* kUsage =
    "usage: noctil_collector [--host ADDR] [--port N] [--pcode N] [--key HEX]\n"
    "                        [--greeting WORD] [--auto-name NAME] [--auto-name-level N]\n"
    "                        [--set NAME=VALUE]... [--record FILE] [--summary]\n"
    "       noctil_collector --mint PCODE KEYHEX\n"
    "       noctil_collector --help\n";

// One lock covers both output streams and the record file, since Print takes it whatever FILE it
// is given.
std::mutex out_mu;  // one line at a time on standard output

// The flush happens under the lock too, so a program reading the output through a pipe sees each
// event as soon as it is made, not when a buffer fills.
void Print(FILE* f, const std::string& text) {
  std::lock_guard<std::mutex> g(out_mu);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

int Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "noctil_collector: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// Accepts a whole decimal number only: "12" gives 12, while "12x" leaves end at the x and fails.
// The empty string needs its own test because strtoll would leave end at the terminator, and a
// number out of range shows in errno, which is why it is cleared first. *v is written even on
// failure.
bool ToInt(const std::string& s, int64_t* v) {
  errno = 0;
  char* end = nullptr;
  *v = std::strtoll(s.c_str(), &end, 10);
  return !s.empty() && errno == 0 && end != nullptr && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  collector::Options opts;
  std::vector<std::pair<std::string, int64_t>> sets;
  std::string record;
  bool summary = false;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves i onto it, so the loop does not read it as an option. When
    // nothing follows it returns false, the remaining branches do not match either, and the option
    // ends in the usage error; a value that fails its number or range test takes the same way.
    const auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    int64_t n = 0;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs("line commands on standard input:\n", stdout);
      std::fputs(collector::LineHelp().c_str(), stdout);
      return 0;
    } else if (a == "--mint") {
      if (i + 2 >= args.size()) return Usage("--mint needs PCODE and KEYHEX");
      const auto key = collector::ParseHex(args[i + 2]);
      if (!ToInt(args[i + 1], &n) || !key) return Usage("--mint PCODE KEYHEX: bad number or hex");
      std::printf("%s\n", collector::MintAccessKey(n, *key).c_str());
      return 0;
    } else if (a == "--host" && value(&v)) {
      opts.host = v;
    } else if (a == "--port" && value(&v) && ToInt(v, &n) && n >= 0 && n <= 65535) {
      opts.port = static_cast<int>(n);
    } else if (a == "--pcode" && value(&v) && ToInt(v, &n)) {
      opts.pcode = n;
    } else if (a == "--key" && value(&v) && collector::ParseHex(v)) {
      opts.key = *collector::ParseHex(v);
    } else if (a == "--greeting" && value(&v)) {
      opts.greeting = v;
    } else if (a == "--auto-name" && value(&v)) {
      opts.auto_name = v;
    } else if (a == "--auto-name-level" && value(&v) && ToInt(v, &n)) {
      opts.auto_name_level = static_cast<int>(n);
    } else if (a == "--set" && value(&v) && v.find('=') != std::string::npos &&
               ToInt(v.substr(v.find('=') + 1), &n)) {
      // The first "=" splits name and value. The pairs wait in sets because the server they apply
      // to is built only after all arguments are read.
      sets.emplace_back(v.substr(0, v.find('=')), n);
    } else if (a == "--record" && value(&v)) {
      record = v;
    } else if (a == "--summary") {
      summary = true;
    } else {
      return Usage("bad argument " + a);
    }
  }

  FILE* events = stdout;
  if (!record.empty()) {
    events = std::fopen(record.c_str(), "w");
    if (events == nullptr) {
      std::fprintf(stderr, "noctil_collector: %s: %s\n", record.c_str(), std::strerror(errno));
      return 1;
    }
  }
  // The server is built from opts further down, so the sink has to be in place before that.
  opts.sink = [events](const std::string& line) { Print(events, line + "\n"); };

  // Signals arrive through a descriptor, so the loop below is the only place that reacts.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  // Blocked before the server exists because a new thread inherits its creator's mask. A thread
  // with these signals unblocked could take their default action and end the process before sfd is
  // read.
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  // A write to a closed pipe or socket then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  const int sfd = signalfd(-1, &mask, SFD_CLOEXEC);

  collector::Collector server(opts);
  for (const auto& [name, n] : sets) {
    std::string err;
    if (!server.Set(name, n, &err)) return Usage(err);
  }
  std::string err;
  if (!server.Start(&err)) {
    std::fprintf(stderr, "noctil_collector: %s\n", err.c_str());
    return 1;
  }
  // With --record the events go to the file, so the first one is repeated on standard output.
  // front() relies on Start having logged at least one event.
  if (events != stdout) {
    Print(stdout, collector::EventLog::Line(server.Events().front()) + "\n");
  }

  std::string pending;
  bool stdin_open = true;
  bool quit = false;
  while (!quit) {
    // poll skips an entry with a negative descriptor. Once standard input has ended, the loop thus
    // sleeps until a signal instead of waking at once for the same hang-up.
    pollfd p[2] = {{sfd, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents & POLLIN) break;
    // A pipe whose writer has gone can report POLLHUP without POLLIN; the read below then returns
    // 0, which is how the end is noticed.
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t r = ::read(0, buf, sizeof(buf));
      if (r <= 0) {
        stdin_open = false;  // keep serving until a signal
        continue;
      }
      pending.append(buf, static_cast<size_t>(r));
      size_t nl;
      // A read can end anywhere: after "a\nb\nc" the lines a and b run, and c stays in pending
      // until its newline arrives. A quit leaves the lines after it unrun.
      while (!quit && (nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        std::string out, line_err;
        const auto res = collector::RunLine(server, line, &out, &line_err);
        if (!out.empty()) Print(stdout, out);
        if (res == collector::LineResult::kError) {
          Print(stderr, "noctil_collector: " + line_err + "\n");
        }
        quit = res == collector::LineResult::kQuit;
      }
    }
  }
  // The sink writes to events, so the file is closed only after the server has been stopped.
  server.Stop();
  if (summary) Print(stdout, server.Summary());
  if (events != stdout) std::fclose(events);
  return 0;
}
