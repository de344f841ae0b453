/*
 * Turns the text of Linux proc files into plain structs, and asks the system how full a filesystem
 * is and what a block device is called. The parsers share one path: ForEachLine cuts the text,
 * Fields splits a line into views, Number converts whole fields, and a line that fails a check
 * adds nothing to the result. The views point into the caller's text, so names and paths are
 * copied into strings before they are returned. HostFiles supplies the text and holds only
 * constants set at construction, so its calls need no order.
 */
#include "platform/host/host_readings.h"

#include <limits.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "platform/host/host_info.h"

namespace platform::host {

namespace {

// Splits at runs of blanks; at most N fields, the rest ignored.
template <size_t N>
size_t Fields(std::string_view line, std::array<std::string_view, N>& out) {
  size_t n = 0;
  size_t i = 0;
  // The fields are views, valid only as long as the text behind line. A result of N means at least
  // N fields, since the scan stops once out is full.
  while (n < N) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Trailing blanks end here, so they yield no empty field.
    if (i >= line.size()) break;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    out[n++] = line.substr(start, i - start);
  }
  return n;
}

// Takes a string only if it is digits from end to end: overflow sets ec, a sign does not parse,
// and the end check turns away a tail, so "12kB" gives nullopt and not 12.
std::optional<uint64_t> Number(std::string_view s) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Calls f(line) for every line of text.
template <class F>
void ForEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // Without a further newline nl is npos, substr gives the rest as the last line and the loop
    // ends. A text that ends in a newline yields no extra empty line.
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  for (std::string_view x : list) {
    if (s == x) return true;
  }
  return false;
}

}  // namespace

std::optional<CpuTicks> ParseCpuLine(std::string_view stat) {
  std::optional<CpuTicks> found;
  ForEachLine(stat, [&](std::string_view line) {
    // ForEachLine cannot be stopped from inside, so later lines are passed over here and the first
    // good "cpu" line wins.
    if (found) return;
    std::array<std::string_view, 11> f;
    const size_t n = Fields(line, f);
    // The name counts as a field, so at least four counters are needed. The exact match keeps out
    // "cpu0".
    if (n < 5 || f[0] != "cpu") return;
    std::array<uint64_t, 10> v{};
    for (size_t i = 1; i < n; ++i) {
      const std::optional<uint64_t> x = Number(f[i]);
      if (!x) return;
      // Shifted by one because f[0] is the name. Columns the line lacks keep the 0 they began
      // with.
      v[i - 1] = *x;
    }
    found = CpuTicks{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]};
  });
  return found;
}

MemInfoKb ParseMemInfo(std::string_view meminfo) {
  MemInfoKb m;
  ForEachLine(meminfo, [&](std::string_view line) {
    std::array<std::string_view, 3> f;
    // Name and number are enough, because some lines have no unit; a unit is not checked.
    if (Fields(line, f) < 2) return;
    const std::optional<uint64_t> v = Number(f[1]);
    if (!v) return;
    const std::pair<std::string_view, std::optional<uint64_t>*> names[] = {
        {"MemTotal:", &m.mem_total}, {"MemFree:", &m.mem_free}, {"MemAvailable:", &m.mem_available},
        {"Buffers:", &m.buffers},    {"Cached:", &m.cached},    {"SwapTotal:", &m.swap_total},
        {"SwapFree:", &m.swap_free},
    };
    for (const auto& [name, field] : names) {
      // A name that comes twice keeps the later number.
      if (f[0] == name) *field = v;
    }
  });
  return m;
}

std::string DecodeMountEscapes(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    // An escape is a backslash and three digits, so three more characters must follow.
    if (c == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], d = field[i + 3];
      // The first digit stops at 3 so that the value fits a byte: \377 is 3*64 + 7*8 + 7 = 255,
      // and \040 is 4*8 = 32.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && d >= '0' && d <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (d - '0'));
        // With the loop's own step this passes all four characters, so a backslash decoded from
        // \134 is not taken as the start of another escape.
        i += 3;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::vector<MountEntry> ParseMountInfo(std::string_view mountinfo) {
  std::vector<MountEntry> out;
  ForEachLine(mountinfo, [&](std::string_view line) {
    // id parent major:minor root mount-point options [optional fields…] - type source super
    std::array<std::string_view, 32> f;
    const size_t n = Fields(line, f);
    // Six fixed fields, the separator and three fields after it make ten.
    if (n < 10) return;
    // The search starts behind the six fixed fields, so a root or mount point named "-" is not
    // taken for the separator.
    size_t dash = 6;
    while (dash < n && f[dash] != "-") ++dash;
    // Also catches a line without separator, where dash has run up to n.
    if (dash + 2 >= n) return;
    const std::string_view mm = f[2];
    const size_t colon = mm.find(':');
    if (colon == std::string_view::npos) return;
    const std::optional<uint64_t> major = Number(mm.substr(0, colon));
    const std::optional<uint64_t> minor = Number(mm.substr(colon + 1));
    // Checked before the casts, which would wrap: 4294967296 would become device number 0.
    if (!major || !minor || *major > UINT32_MAX || *minor > UINT32_MAX) return;
    MountEntry e;
    e.major = static_cast<uint32_t>(*major);
    e.minor = static_cast<uint32_t>(*minor);
    e.root = DecodeMountEscapes(f[3]);
    e.mount_point = DecodeMountEscapes(f[4]);
    e.options = DecodeMountEscapes(f[5]);
    e.fs_type = DecodeMountEscapes(f[dash + 1]);
    e.source = DecodeMountEscapes(f[dash + 2]);
    out.push_back(std::move(e));
  });
  return out;
}

bool IsNetworkFileSystem(std::string_view t) {
  // The prefix takes in nfs4. The dot in "fuse." leaves out fuseblk, which therefore counts as a
  // disk.
  if (t.starts_with("nfs") || t.starts_with("fuse.") || t == "fuse") return true;
  return OneOf(t, {"cifs",  "smb3",      "smbfs",  "ceph", "9p",       "afs",    "ncpfs",
                   "coda",  "glusterfs", "lustre", "gfs",  "gfs2",     "ocfs2",  "davfs",
                   "sshfs", "orangefs",  "beegfs", "gpfs", "virtiofs", "vboxsf", "vmhgfs"});
}

bool IsPseudoFileSystem(std::string_view t) {
  return OneOf(
      t, {"proc",     "sysfs",     "tmpfs",     "devtmpfs", "devpts",      "ramfs",      "cgroup",
          "cgroup2",  "mqueue",    "debugfs",   "tracefs",  "securityfs",  "pstore",     "bpf",
          "configfs", "fusectl",   "hugetlbfs", "autofs",   "binfmt_misc", "rpc_pipefs", "nsfs",
          "efivarfs", "selinuxfs", "rootfs",    "nfsd"});
}

std::vector<DiskCounters> ParseDiskStats(std::string_view diskstats) {
  std::vector<DiskCounters> out;
  ForEachLine(diskstats, [&](std::string_view line) {
    // major minor name reads merged sectors ms writes merged sectors ms in-flight io_ms weighted
    std::array<std::string_view, 14> f;
    // Newer kernels append columns; Fields stops at 14, so they do no harm.
    if (Fields(line, f) < 14) return;
    std::array<uint64_t, 14> v{};
    // Only the columns used are converted, each kept under its own column index, so v[5] is f[5].
    // A bad value in another column does not cost the line.
    for (size_t i : {0, 1, 3, 5, 7, 9, 12, 13}) {
      const std::optional<uint64_t> x = Number(f[i]);
      if (!x) return;
      v[i] = *x;
    }
    if (v[0] > UINT32_MAX || v[1] > UINT32_MAX) return;
    DiskCounters d;
    d.major = static_cast<uint32_t>(v[0]);
    d.minor = static_cast<uint32_t>(v[1]);
    d.name = std::string(f[2]);
    d.reads = v[3];
    d.sectors_read = v[5];
    d.writes = v[7];
    d.sectors_written = v[9];
    d.io_ms = v[12];
    d.weighted_ms = v[13];
    out.push_back(std::move(d));
  });
  return out;
}

std::optional<FsStat> SystemStatFs(const std::string& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
  // Filled by position, so the order must follow the members of FsStat. The block counts are in
  // units of f_frsize, not f_bsize.
  return FsStat{s.f_blocks, s.f_bfree, s.f_bavail, s.f_files, s.f_ffree, s.f_frsize, s.f_bsize};
}

// The members are const, so the defaults are settled here. sysconf gives -1 on failure and the max
// makes that 1, so ClockTicks is never a zero or negative divisor.
HostFiles::HostFiles(HostRoots roots, StatFsFn stat_fs, long clk_tck)
    : roots_(std::move(roots)),
      stat_fs_(stat_fs ? std::move(stat_fs) : StatFsFn(SystemStatFs)),
      clk_tck_(clk_tck > 0 ? clk_tck : std::max(1L, ::sysconf(_SC_CLK_TCK))) {}

std::optional<std::string> HostFiles::ReadProc(std::string_view relative) const {
  return ReadSmallFile(roots_.proc_root + "/" + std::string(relative));
}

std::optional<std::string> HostFiles::BlockDeviceName(uint32_t major, uint32_t minor) const {
  const std::string link =
      roots_.sys_root + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  char buf[PATH_MAX];
  // readlink writes no terminator, so the length comes from n alone.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string_view target(buf, static_cast<size_t>(n));
  while (!target.empty() && target.back() == '/') target.remove_suffix(1);
  const size_t slash = target.rfind('/');
  // A target ".../block/vda" gives "vda"; one without a slash is taken whole.
  const std::string_view name = slash == std::string_view::npos ? target : target.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace platform::host
