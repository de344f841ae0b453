#include "php_noctil/intercept/connection_mask.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace php_noctil::intercept {
namespace {

std::string Mask(const std::string& text) {
  char* masked = mask_connection_secrets(text.data(), text.size(), core::malloc_allocator());
  std::string out = masked;
  std::free(masked);
  return out;
}

struct Case {
  std::string text;
  std::string want;
};

TEST(ConnectionMaskTest, SecretsGiveWayToTheMask) {
  const std::string x5000(5000, 'x');
  const Case cases[] = {
      // PostgreSQL connection strings.
      {"host=127.0.0.1 port=5432 password=secret dbname=d",
       "host=127.0.0.1 port=5432 password=******** dbname=d"},
      {"host=h password = 'a b c' user=u", "host=h password = ******** user=u"},
      {"password='it\\'s' user=u", "password=******** user=u"},
      {"password=\"x y\"", "password=********"},
      {"password='unterminated user=u", "password=********"},
      {"sslpassword=k PWD=p Password=q user=u",
       "sslpassword=******** PWD=******** "
       "Password=******** user=u"},
      {"password=a=b;user=u", "password=********;user=u"},
      {"password=;user=u", "password=;user=u"},
      // Names that only look like secrets, and values that are not keys.
      {"passwords=x pwdhint=y user=password", "passwords=x pwdhint=y user=password"},
      // PDO data source names and ODBC connection strings.
      {"mysql:host=h;dbname=d;password=p;charset=utf8",
       "mysql:host=h;dbname=d;password=********;charset=utf8"},
      {"Driver={SQLite3};Database=/tmp/t.db;PWD={p;w}}x};UID=u",
       "Driver={SQLite3};Database=/tmp/t.db;PWD=********;UID=u"},
      {"Driver={a=b;pwd=c};UID=u", "Driver={a=b;pwd=c};UID=u"},
      // URIs: the password ends at the last "@" before the query.
      {"mysql://u:p@ss:w/rd@host:3306/db?x=1", "mysql://u:********@host:3306/db?x=1"},
      {"pgsql://u:p@h/db?password=q&sslmode=x",
       "pgsql://u:********@h/db?password=********&sslmode=x"},
      {"mysql://u:password=x@h/db", "mysql://u:********@h/db"},
      {"mysql://u@host/db", "mysql://u@host/db"},
      {"redis://host:6379?x=a@b", "redis://host:6379?x=a@b"},
      // CUBRID URLs: the sixth field.
      {"CUBRID:localhost:33000:demodb:dba:secret:?autocommit=off",
       "CUBRID:localhost:33000:demodb:dba:********:?autocommit=off"},
      {"cubrid:h:1:db:u:p:w:", "cubrid:h:1:db:u:********:"},
      {"cubrid:h:1:db:u:p:w", "cubrid:h:1:db:u:********"},
      {"CUBRID:h:1:db:u::?x=1", "CUBRID:h:1:db:u::?x=1"},
      {"CUBRID:h:1:db", "CUBRID:h:1:db"},
      // Plain hosts and long texts.
      {"127.0.0.1:3306", "127.0.0.1:3306"},
      {"", ""},
      {"host=h password=" + x5000 + " user=u", "host=h password=******** user=u"},
      {"host=" + x5000, "host=" + x5000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Mask(c.text), c.want) << c.text.substr(0, 80);
  }
}

TEST(ConnectionMaskTest, NullStaysNullAndBytesAfterTheLengthAreNotRead) {
  EXPECT_EQ(mask_connection_secrets(nullptr, 0, core::malloc_allocator()), nullptr);
  const char text[] = "pwd=abcdef";
  char* masked = mask_connection_secrets(text, 6, core::malloc_allocator());
  EXPECT_STREQ(masked, "pwd=********");
  std::free(masked);
}

}  // namespace
}  // namespace php_noctil::intercept
