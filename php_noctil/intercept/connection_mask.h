// php_noctil/intercept: the masking of secrets in connection texts.
//
// Every connection text is masked before a recorder keeps it or a step message carries it, so no
// password leaves the process. Three forms are recognised, and each secret value is replaced by
// core::kSecretMask whatever its length:
// - key=value pairs separated by semicolons, blanks or "&" (PDO data source names, PostgreSQL
//   connection strings, ODBC connection strings, URI query strings): the value of every key whose
//   name ends in "password" or "pwd" in any case (sslpassword, PWD). Blanks around "=" are
//   allowed; a value in single or double quotes (backslash escapes) or in braces ("}}" is a brace
//   inside) is replaced whole, delimiters included.
// - a URI ("scheme://user:password@host..."): the password of its user part, which ends at the
//   last "@" before the query, so a password may hold "@", ":" or "/".
// - a CUBRID URL ("CUBRID:host:port:db:user:password:?properties"): the sixth field, which ends at
//   the last colon when the text after that colon is empty or starts with "?".
// Nothing else in the text changes.
//
// Pure C++ without interpreter headers.
#ifndef PHP_NOCTIL_INTERCEPT_CONNECTION_MASK_H_
#define PHP_NOCTIL_INTERCEPT_CONNECTION_MASK_H_

#include <cstddef>

#include "php_noctil/core/util.h"

namespace php_noctil::intercept {

// A new text (from `heap`) holding the `length` bytes of `text` with every secret masked; null for
// a null text or when no memory was given.
char* mask_connection_secrets(const char* text, size_t length, const core::RequestAllocator& heap);

}  // namespace php_noctil::intercept

#endif  // PHP_NOCTIL_INTERCEPT_CONNECTION_MASK_H_
