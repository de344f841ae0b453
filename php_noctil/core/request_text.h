// Text rules of request capture that need no interpreter: the comma lists of the ignore settings,
// the trimming they use, the project code carried by the access key, and which parameter and
// header names hold secrets.
#ifndef PHP_NOCTIL_CORE_REQUEST_TEXT_H_
#define PHP_NOCTIL_CORE_REQUEST_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace php_noctil::core {

// Removes trailing blanks in place and returns the text after its leading white space (the C
// library's white-space test). Null gives null.
char* trim_text(char* text);

// 1 when `value`, trimmed as trim_text does, equals one of the comma-separated entries of `list`,
// each trimmed the same way; byte for byte, case-sensitive, no pattern. An empty entry matches
// nothing. 0 otherwise, also when either is null. Neither text is changed.
int in_comma_list(const char* list, const char* value);

// The project code of an access key, read as the agent reads it: the key's tokens between "-"
// are base-32 number texts (hexa32), their values written as 8 bytes each, most significant
// first, one after the other, and these bytes hold one Decimal (a tag byte giving the count of
// value bytes: 0 to 5, any other tag 8). Bytes past the tokens count as 0. Null or empty: 0.
int64_t project_code_from_key(const char* key);

// True when a parameter or header name holds a secret: it contains, in any case, "pass", "pwd",
// "secret", "token" or "auth". Such values leave the extension only as kSecretMask.
bool is_secret_name(std::string_view name);

// What stands in every step text for a secret value (passwords in connection texts and URLs,
// secret parameters and headers).
inline constexpr char kSecretMask[] = "********";

}  // namespace php_noctil::core

#endif  // PHP_NOCTIL_CORE_REQUEST_TEXT_H_
