#include "tessel/util/urlutil/url.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tessel::urlutil {
namespace {

struct Parts {
  std::string protocol, host, raw_port;
  int64_t port;
  std::string raw_path, path, raw_query, query, file;
};

void ExpectParts(const URL& u, const Parts& w) {
  EXPECT_EQ(u.Protocol(), w.protocol);
  EXPECT_EQ(u.Host(), w.host);
  EXPECT_EQ(u.RawPort(), w.raw_port);
  EXPECT_EQ(u.Port(), w.port);
  EXPECT_EQ(u.RawPath(), w.raw_path);
  EXPECT_EQ(u.Path(), w.path);
  EXPECT_EQ(u.RawQuery(), w.raw_query);
  EXPECT_EQ(u.Query(), w.query);
  EXPECT_EQ(u.File(), w.file);
}

TEST(UrlTest, Split) {
  struct Case {
    std::string text;
    Parts want;
  };
  const std::vector<Case> cases = {
      {"a.b:8080/x/y.php?q=1",
       {"", "a.b", "8080", 8080, "/x/y.php", "/x/y.php", "q=1", "q=1", "/y.php"}},
      {"https://a.b/x", {"https", "a.b", "", 443, "/x", "/x", "", "", "/x"}},
      // Only the lower-case protocol name gets the TLS port.
      {"HTTPS://a.b/x", {"HTTPS", "a.b", "", 80, "/x", "/x", "", "", "/x"}},
      // No path: the last "/" is the one of "://".
      {"http://a.b", {"http", "a.b", "", 80, "", "", "", "", "/a.b"}},
      {"a.b:xyz/p", {"", "a.b", "xyz", 0, "/p", "/p", "", "", "/p"}},
      {"a.b:/p", {"", "a.b", "", 0, "/p", "/p", "", "", "/p"}},
      {"", {"", "", "", 80, "", "", "", "", ""}},
      {"[::1]:8080/p", {"", "[", ":1]:8080", 0, "/p", "/p", "", "", "/p"}},
      {"/index.php", {"", "", "", 80, "/index.php", "/index.php", "", "", "/index.php"}},
      {"host", {"", "host", "", 80, "", "", "", "", ""}},
      // A "/" or "://" inside the query belongs to the query.
      {"h/p?u=http://x/y", {"", "h", "", 80, "/p", "/p", "u=http://x/y", "u=http://x/y", "/p"}},
      {"?a", {"", "", "", 80, "", "", "a", "a", ""}},
      // Path: escapes of either case decode, "+" stays.
      {"h/a%2Fb+c", {"", "h", "", 80, "/a%2Fb+c", "/a/b+c", "", "", "/a%2Fb+c"}},
      {"h/a%2fb", {"", "h", "", 80, "/a%2fb", "/a/b", "", "", "/a%2fb"}},
      {"h/%00", {"", "h", "", 80, "/%00", std::string("/\0", 2), "", "", "/%00"}},
      // Broken escapes keep the raw text of that part only.
      {"h/a%zz?x=%41", {"", "h", "", 80, "/a%zz", "/a%zz", "x=%41", "x=A", "/a%zz"}},
      {"h/a%4?x=1", {"", "h", "", 80, "/a%4", "/a%4", "x=1", "x=1", "/a%4"}},
      {"h/a%", {"", "h", "", 80, "/a%", "/a%", "", "", "/a%"}},
      {"h/a%41?x=%g1+", {"", "h", "", 80, "/a%41", "/aA", "x=%g1+", "x=%g1+", "/a%41"}},
      // Query: "+" is a space.
      {"h/p?x=1+2&y=%41", {"", "h", "", 80, "/p", "/p", "x=1+2&y=%41", "x=1 2&y=A", "/p"}},
      {"h/p?x=%", {"", "h", "", 80, "/p", "/p", "x=%", "x=%", "/p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const URL u(c.text);
    EXPECT_EQ(u.Url(), c.text);
    ExpectParts(u, c.want);
  }
  ExpectParts(URL(), {"", "", "", 80, "", "", "", "", ""});
}

TEST(UrlTest, DerivedTexts) {
  struct Case {
    std::string text, string, host_port, domain, domain_path;
  };
  const std::vector<Case> cases = {
      {"a.b:8080/x/y.php?q=1", "a.b:8080/x/y.php?q=1", "a.b:8080", "a.b", "a.b:8080/x/y.php"},
      {"https://a.b/x", "https://a.b/x", "a.b", "https://a.b", "https://a.b/x"},
      {"HTTPS://a.b/x", "HTTPS://a.b/x", "a.b", "HTTPS://a.b", "HTTPS://a.b/x"},
      {"a.b:xyz/p", "a.b:xyz/p", "a.b", "a.b", "a.b:xyz/p"},
      {"http://h:443/p", "http://h:443/p", "h", "http://h", "http://h:443/p"},
      {"http://h:80/p", "http://h:80/p", "h", "http://h", "http://h:80/p"},
      {"h:-5/p", "h:-5/p", "h", "h", "h:-5/p"},
      {"http://h:8443", "http://h:8443", "h:8443", "http://h", "http://h:8443"},
      // Decoded parts, not re-encoded; an empty query drops its "?".
      {"h/a%20b?x=1+2", "h/a b?x=1 2", "h", "h", "h/a b"},
      {"h/p?", "h/p", "h", "h", "h/p"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const URL u(c.text);
    EXPECT_EQ(u.String(), c.string);
    EXPECT_EQ(u.HostPort(), c.host_port);
    EXPECT_EQ(u.Domain(), c.domain);
    EXPECT_EQ(u.DomainPath(), c.domain_path);
  }
}

TEST(UrlTest, ParseQuery) {
  struct Case {
    std::string text;
    QueryMap want;
  };
  const std::vector<Case> cases = {
      {"h/p?x=1+2&y=%41", {{"x", {"1 2"}}, {"y", {"A"}}}},
      {"h/p?a=1;b=2", {}},
      {"h/p?a=1&a=2&&b&=v&", {{"a", {"1", "2"}}, {"b", {""}}, {"", {"v"}}}},
      {"h/p?a=b=c", {{"a", {"b=c"}}}},
      // The query is decoded once by the split, so escaped "&" and "=" separate here, and an
      // escaped escape is decoded a second time.
      {"h/p?a=%26b%3D1", {{"a", {""}}, {"b", {"1"}}}},
      {"h/p?a=%2541", {{"a", {"A"}}}},
      {"h/p?ok=1&a=%25zz", {}},
      {"h/p?n%2b1=%2b", {{"n 1", {" "}}}},
      {"h/p", {}},
      // A broken escape keeps the raw query, which the second decoding refuses.
      {"h/p?a=1&b=%z", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(URL(c.text).ParseQuery(), c.want);
  }
}

TEST(UrlTest, ParsePort) {
  struct Case {
    std::string in, host, port;
    bool found;
  };
  const std::vector<Case> cases = {
      {"a.b:8080", "a.b", "8080", true}, {"a.b", "a.b", "", false}, {":", "", "", true},
      {"a:b:c", "a", "b:c", true},       {"", "", "", false},
  };
  for (const auto& c : cases) {
    const HostAndPort got = ParsePort(c.in);
    EXPECT_EQ(got.host, c.host) << c.in;
    EXPECT_EQ(got.port, c.port) << c.in;
    EXPECT_EQ(got.found, c.found) << c.in;
  }
}

// Parts are views into the URL's own storage: copies and moves must not point into the source,
// including the short texts held inside the string object itself.
TEST(UrlTest, CopiesOwnTheirParts) {
  for (const std::string text :
       {"http://h/a%20b?x=%41", "https://a.long.host.example/a%20path/file.php?k=v+w"}) {
    SCOPED_TRACE(text);
    auto source = std::make_unique<URL>(text);
    URL copy = *source;
    URL moved = std::move(*source);
    source.reset();
    URL assigned;
    assigned = copy;
    for (const URL* u : {&copy, &moved, &assigned}) {
      const URL fresh(text);
      EXPECT_EQ(u->Url(), text);
      EXPECT_EQ(u->Host(), fresh.Host());
      EXPECT_EQ(u->Path(), fresh.Path());
      EXPECT_EQ(u->Query(), fresh.Query());
      EXPECT_EQ(u->File(), fresh.File());
      EXPECT_EQ(u->String(), fresh.String());
    }
  }
}

}  // namespace
}  // namespace tessel::urlutil
