/*
 * Cuts a URL text into parts held as offsets into one owned buffer, so copying or moving the
 * object keeps every part valid. The constructor does the splitting and the first decoding; the
 * URL's other methods only read that result and build new values from it. ParseQuery decodes
 * again, piece by piece, on top of the constructor's pass. Both passes go through DecodeInto,
 * which writes into space its caller has sized beforehand.
 */
#include "tessel/util/urlutil/url.h"

#include <cstring>

#include "tessel/util/stringutil/stringutil.h"

namespace tessel::urlutil {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Contains(std::string_view s, char c) {
  return !s.empty() && std::memchr(s.data(), c, s.size()) != nullptr;
}

// Whether decoding s changes it at all, so an unchanged part needs no copy.
bool NeedsDecode(std::string_view s, bool plus_as_space) {
  return Contains(s, '%') || (plus_as_space && Contains(s, '+'));
}

// Writes s decoded to out, which has room for s.size() bytes (decoding never lengthens a text).
// Returns the end of what was written, or nullptr on a broken escape. Runs between escapes are
// copied whole.
char* DecodeInto(std::string_view s, bool plus_as_space, char* out) {
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const char* pct = static_cast<const char*>(std::memchr(p, '%', static_cast<size_t>(end - p)));
    const char* run_end = pct == nullptr ? end : pct;
    const size_t run = static_cast<size_t>(run_end - p);
    std::memcpy(out, p, run);
    if (plus_as_space) {
      // Only the copied run is changed, never a decoded byte: "%2B" yields "+" here, while a bare
      // "+" yields a space.
      for (size_t i = 0; i < run; ++i) out[i] = out[i] == '+' ? ' ' : out[i];
    }
    out += run;
    p = run_end;
    if (pct == nullptr) break;
    if (end - p < 3) return nullptr;
    const int hi = HexDigit(p[1]);
    const int lo = HexDigit(p[2]);
    if (hi < 0 || lo < 0) return nullptr;
    *out++ = static_cast<char>(hi << 4 | lo);
    p += 3;
  }
  return out;
}

}  // namespace

bool PercentDecode(std::string_view s, bool plus_as_space, std::string& out) {
  const size_t start = out.size();
  // Makes room for the longest possible result. s must not view out itself, as growing it may move
  // the bytes being read. The later resize cuts the surplus or, on failure, restores the old
  // length.
  out.resize(start + s.size());
  char* const end = DecodeInto(s, plus_as_space, out.data() + start);
  if (end == nullptr) {
    out.resize(start);
    return false;
  }
  out.resize(static_cast<size_t>(end - out.data()));
  return true;
}

HostAndPort ParsePort(std::string_view host_part) {
  const size_t colon = host_part.find(':');
  if (colon == std::string_view::npos) return {host_part, {}, false};
  return {host_part.substr(0, colon), host_part.substr(colon + 1), true};
}

URL::URL(std::string_view text) : url_len_(text.size()) {
  // Every part is a view into text, except the empty ones, which may be default views.
  auto range = [&text](std::string_view part) {
    // An empty part may have a null pointer or one unrelated to text, so it gets offset 0 and
    // length 0 instead of a pointer subtraction.
    if (part.empty()) return Range{};
    return Range{static_cast<size_t>(part.data() - text.data()), part.size()};
  };

  std::string_view rest = text;
  std::string_view query;
  // The query is cut off before the other searches, so a slash, colon or "://" inside it cannot be
  // taken for a path, port or protocol.
  if (const size_t q = text.find('?'); q != std::string_view::npos) {
    query = text.substr(q + 1);
    rest = text.substr(0, q);
  }
  if (!rest.empty()) {
    if (const void* slash = memrchr(rest.data(), '/', rest.size()); slash != nullptr) {
      file_ =
          range(rest.substr(static_cast<size_t>(static_cast<const char*>(slash) - rest.data())));
    }
  }
  std::string_view protocol;
  if (const size_t sep = rest.find("://"); sep != std::string_view::npos) {
    protocol = rest.substr(0, sep);
    protocol_ = range(protocol);
    rest.remove_prefix(sep + 3);
  }
  std::string_view path;
  std::string_view host_part = rest;
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash);
    host_part = rest.substr(0, slash);
  }
  const HostAndPort hp = ParsePort(host_part);
  host_ = range(hp.host);
  // A bare colon differs from none: "a.b:/p" has an empty port text and port 0, while "a.b/p" gets
  // the default 80.
  if (hp.found) {
    raw_port_ = range(hp.port);
    port_ = stringutil::ParseInt64(hp.port);
  } else {
    port_ = protocol == "https" ? 443 : 80;
  }
  // Decoded ranges start out equal to the raw ones, so a part that needs no decoding or fails it
  // is already right.
  raw_path_ = path_ = range(path);
  raw_query_ = query_ = range(query);

  // One buffer: the text, then the decoded path and query where they differ from their raw
  // text. A part whose escapes are broken keeps its raw text.
  const bool decode_path = NeedsDecode(path, false);
  const bool decode_query = NeedsDecode(query, true);
  // Sized for the worst case so that base and out stay valid through both decodes. "h/a%41?x=%g1+"
  // takes 13 + 5 + 6 = 24 bytes; "/aA" lands at offset 13, the query fails without moving out, and
  // the last resize trims to 16.
  buf_.resize(text.size() + (decode_path ? path.size() : 0) + (decode_query ? query.size() : 0));
  char* const base = buf_.data();
  if (!text.empty()) std::memcpy(base, text.data(), text.size());
  char* out = base + text.size();
  auto decode = [&out, base](std::string_view part, bool plus_as_space, Range& decoded) {
    if (char* end = DecodeInto(part, plus_as_space, out); end != nullptr) {
      decoded = Range{static_cast<size_t>(out - base), static_cast<size_t>(end - out)};
      out = end;
    }
  };
  if (decode_path) decode(path, false, path_);
  if (decode_query) decode(query, true, query_);
  buf_.resize(static_cast<size_t>(out - base));
}

std::string URL::String() const {
  std::string out = Domain();
  if (!RawPort().empty()) out.append(":").append(RawPort());
  out.append(Path());
  if (!Query().empty()) out.append("?").append(Query());
  return out;
}

std::string URL::HostPort() const {
  std::string out(Host());
  if (port_ <= 0 || port_ == 80 || port_ == 443) return out;
  return out.append(":").append(std::to_string(port_));
}

std::string URL::Domain() const {
  std::string out;
  if (!Protocol().empty()) out.append(Protocol()).append("://");
  return out.append(Host());
}

std::string URL::DomainPath() const {
  std::string out = Domain();
  if (!RawPort().empty()) out.append(":").append(RawPort());
  return out.append(Path());
}

QueryMap URL::ParseQuery() const {
  QueryMap params;
  std::string_view rest = Query();
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    // The query is normally decoded by now, so an escaped "%3B" is refused like a plain ";".
    if (piece.find(';') != std::string_view::npos) return {};
    const size_t eq = piece.find('=');
    std::string name;
    std::string value;
    if (!PercentDecode(piece.substr(0, eq), true, name)) return {};
    if (eq != std::string_view::npos && !PercentDecode(piece.substr(eq + 1), true, value)) {
      return {};
    }
    auto it = params.find(name);
    if (it == params.end()) it = params.emplace(std::move(name), std::vector<std::string>()).first;
    it->second.push_back(std::move(value));
  }
  return params;
}

}  // namespace tessel::urlutil
