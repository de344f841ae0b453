#include "php_noctil/intercept/url_mask.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace php_noctil::intercept {
namespace {

using MaskFunction = char* (*)(const char*, size_t, const core::RequestAllocator&);

std::string Masked(MaskFunction mask, const std::string& text) {
  char* masked = mask(text.data(), text.size(), core::malloc_allocator());
  std::string out = masked;
  std::free(masked);
  return out;
}

struct Case {
  std::string text;
  std::string want;
};

TEST(UrlMaskTest, PasswordsOfOneUrlGiveWayToTheMask) {
  const std::string long_password(5000, 'p');
  const Case cases[] = {
      {"https://u:pw@127.0.0.1:8080/a?b=c", "https://u:********@127.0.0.1:8080/a?b=c"},
      {"http://127.0.0.1:8080/status/404", "http://127.0.0.1:8080/status/404"},
      {"ftp://u:pw@h/f", "ftp://u:********@h/f"},
      // Without a scheme, as curl takes it; protocol-relative.
      {"user:pw@host/x", "user:********@host/x"},
      {"//u:pw@host/x", "//u:********@host/x"},
      // A password holding "@" and ":" ends at the last "@" of the authority.
      {"http://u:p@ss:w@h:1/x@y", "http://u:********@h:1/x@y"},
      {"http://u:p@ss@h", "http://u:********@h"},
      // A user without a password, an empty password, "@" only after the authority.
      {"http://u@h/x", "http://u@h/x"},
      {"http://u:@h/x", "http://u:@h/x"},
      {"http://h:80/users/@me", "http://h:80/users/@me"},
      {"http://h:80?to=a:b@c", "http://h:80?to=a:b@c"},
      // File paths and socket hosts.
      {"/tmp/noctil/data.txt", "/tmp/noctil/data.txt"},
      {"ssl://u:pw@h", "ssl://u:********@h"},
      {"127.0.0.1", "127.0.0.1"},
      {"", ""},
      {"http://u:" + long_password + "@h/", "http://u:********@h/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Masked(&mask_url, c.text), c.want) << c.text.substr(0, 80);
  }
}

// The transfer information of a curl call, as its array text: every URL in it.
TEST(UrlMaskTest, EveryUrlInATextIsMasked) {
  const Case cases[] = {
      {"url => \"http://u:pw@h:1/x\",http_code => 404,redirect_url => \"ftp://a:b@c/\"",
       "url => \"http://u:********@h:1/x\",http_code => 404,redirect_url => "
       "\"ftp://a:********@c/\""},
      {"url => \"http://u:p@ss@h\",content_type => NULL",
       "url => \"http://u:********@h\",content_type => NULL"},
      {"Could not resolve host: h", "Could not resolve host: h"},
      {"see http://h/a@b and mailto:x@y", "see http://h/a@b and mailto:x@y"},
      {"a://", "a://"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Masked(&mask_urls_in_text, c.text), c.want) << c.text;
  }
}

TEST(UrlMaskTest, NullStaysNullAndBytesAfterTheLengthAreNotRead) {
  EXPECT_EQ(mask_url(nullptr, 0, core::malloc_allocator()), nullptr);
  EXPECT_EQ(mask_urls_in_text(nullptr, 0, core::malloc_allocator()), nullptr);
  const char text[] = "http://u:pw@h:1@x/";
  char* masked = mask_url(text, 13, core::malloc_allocator());
  EXPECT_STREQ(masked, "http://u:********@h");
  std::free(masked);
}

}  // namespace
}  // namespace php_noctil::intercept
