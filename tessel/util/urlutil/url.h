// The split of a URL text as extensions report it (a service's host and path, a referer, the
// target of an outgoing HTTP call) into protocol, host, port, path, file and query.
//
// Splitting never fails: a text without protocol or host is accepted, a port that is not a
// number reads as 0, and a part whose percent escapes are broken keeps its raw text. Decoded
// parts are bytes, not necessarily valid UTF-8, and may hold NUL.
//
// A URL is immutable once made: every part is a view into the URL's own storage, valid for as
// long as the URL lives (copies and moves carry their own storage). A URL may be read from any
// number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::urlutil {

// Query parameters: each name with its values in the order they appear.
using QueryMap = std::map<std::string, std::vector<std::string>, std::less<>>;

class URL {
 public:
  // The split of the empty text: every part empty, port 80.
  URL() : URL(std::string_view()) {}
  explicit URL(std::string_view text);

  URL(const URL&) = default;
  URL& operator=(const URL&) = default;
  URL(URL&&) noexcept = default;
  URL& operator=(URL&&) noexcept = default;

  // The text that was split.
  std::string_view Url() const { return std::string_view(buf_).substr(0, url_len_); }
  // The part before the first "://"; empty when there is none.
  std::string_view Protocol() const { return View(protocol_); }
  // The host part up to its first ":".
  std::string_view Host() const { return View(host_); }
  // The text after the first ":" of the host part; empty when there is no ":".
  std::string_view RawPort() const { return View(raw_port_); }
  // RawPort as a signed decimal number when the host part has a ":" (0 when it is not one);
  // otherwise 443 for the protocol "https" exactly and 80 for any other.
  int64_t Port() const { return port_; }
  // From the first "/" after the host up to the "?", as written.
  std::string_view RawPath() const { return View(raw_path_); }
  // RawPath percent-decoded ("+" kept); RawPath itself when an escape is broken.
  std::string_view Path() const { return View(path_); }
  // Everything after the first "?".
  std::string_view RawQuery() const { return View(raw_query_); }
  // RawQuery percent-decoded with "+" read as a space; RawQuery itself when an escape is broken.
  std::string_view Query() const { return View(query_); }
  // From the last "/" before the "?" (the "/" of "://" counts) to the "?" or the end; empty
  // when there is no "/".
  std::string_view File() const { return View(file_); }

  // [Protocol "://"] Host [":" RawPort] Path ["?" Query], with the decoded path and query.
  std::string String() const;
  // Host alone when Port is 0 or less, 80 or 443; otherwise Host ":" Port.
  std::string HostPort() const;
  // [Protocol "://"] Host.
  std::string Domain() const;
  // Domain [":" RawPort] Path.
  std::string DomainPath() const;
  // The parameters of the decoded Query: pieces between "&" (empty ones skipped), each cut at
  // its first "=" and percent-decoded again with "+" as a space. A piece holding ";" or a broken
  // escape makes the whole result empty.
  QueryMap ParseQuery() const;

 private:
  struct Range {
    size_t pos = 0;
    size_t len = 0;
  };
  std::string_view View(Range r) const { return std::string_view(buf_).substr(r.pos, r.len); }

  // The text that was split, then the decoded path and query where they differ from their raw
  // texts; every part is a range of it.
  std::string buf_;
  size_t url_len_ = 0;
  Range protocol_, host_, raw_port_, raw_path_, raw_query_, file_, path_, query_;
  int64_t port_ = 80;
};

// The host part cut at its first ":".
struct HostAndPort {
  std::string_view host;
  std::string_view port;
  bool found = false;
};
// (text before the first ":", text after it, true); (whole text, "", false) without a ":".
// The views point into host_part.
HostAndPort ParsePort(std::string_view host_part);

// Appends s percent-decoded to out: "%" and two hexadecimal digits (either case) give the byte
// they spell; with plus_as_space "+" gives a space. False on a "%" not followed by two
// hexadecimal digits, leaving out as it was.
bool PercentDecode(std::string_view s, bool plus_as_space, std::string& out);

}  // namespace tessel::urlutil
