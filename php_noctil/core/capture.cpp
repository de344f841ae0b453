#include "php_noctil/core/capture.h"

#include <time.h>

#include <cstring>
#include <string_view>

#include "php_noctil/core/call_record.h"
#include "php_noctil/core/php_noctil.h"
#include "php_noctil/core/request_text.h"
#include "php_noctil/core/transport.h"
#include "php_noctil/core/value_text.h"

extern "C" {
#include "ext/standard/head.h"
}

namespace {

namespace wire = php_noctil::core;

// Bounds of the request texts.
constexpr size_t kLongText = 2048;   // host, URI, user agent, referer, user id
constexpr size_t kShortText = 256;   // method, client address
constexpr size_t kNameBound = 255;   // a parameter or header name in a message
constexpr size_t kValueBound = 256;  // a parameter or header value in a message
constexpr uint32_t kMaxEntries = 20;

// Seconds a new user-id cookie lives.
constexpr time_t kCookieLifetime = 86400;

void FreeText(char*& text) {
  if (text != nullptr) efree(text);
  text = nullptr;
}

void SetText(char*& field, const char* bytes, size_t length, size_t bound) {
  FreeText(field);
  field = wire::copy_bounded(bytes, length, bound, php_noctil::RequestHeap());
}

void SetText(char*& field, const zend_string* text, size_t bound) {
  SetText(field, ZSTR_VAL(text), ZSTR_LEN(text), bound);
}

zend_array* TrackedArray(int track) {
  zval* array = &PG(http_globals)[track];
  return Z_TYPE_P(array) == IS_ARRAY ? Z_ARRVAL_P(array) : nullptr;
}

// The string under `key` in `array`, or null.
const zend_string* StringEntry(const zend_array* array, const char* key, size_t length) {
  if (array == nullptr) return nullptr;
  const zval* value = zend_hash_str_find(array, key, length);
  if (value == nullptr) return nullptr;
  ZVAL_DEREF(value);
  return Z_TYPE_P(value) == IS_STRING ? Z_STR_P(value) : nullptr;
}

const zend_string* ServerEntry(const char* key) {
  return StringEntry(TrackedArray(TRACK_VARS_SERVER), key, std::strlen(key));
}

// Bytes up to the first zero byte: what a message text can carry.
std::string_view CText(const char* bytes, size_t length) {
  const void* zero = std::memchr(bytes, '\0', length);
  return std::string_view(bytes, zero == nullptr
                                     ? length
                                     : static_cast<size_t>(static_cast<const char*>(zero) - bytes));
}

void AppendCut(smart_str* out, std::string_view text, size_t bound) {
  smart_str_appendl(out, text.data(), text.size() < bound ? text.size() : bound);
}

void CaptureCommandLine(noctil_request_area& a) {
  const int argc = SG(request_info).argc;
  char** argv = SG(request_info).argv;
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return;
  smart_str line = {};
  for (int i = 0; i < argc; ++i) {
    if (i > 0) smart_str_appendc(&line, ' ');
    if (argv[i] != nullptr) smart_str_appends(&line, argv[i]);
  }
  smart_str_0(&line);
  SetText(a.command_line, line.s, SIZE_MAX);
  smart_str_free(&line);
}

// The user id from the configured cookies, then the "NOCTIL" cookie; a new "NOCTIL" cookie when
// none holds one and the setting asks for it.
void CaptureUserFromCookies(noctil_request_area& a) {
  wire::RequestRecord& r = a.record;
  zend_is_auto_global_str(ZEND_STRL("_COOKIE"));
  const zend_array* cookies = TrackedArray(TRACK_VARS_COOKIE);
  const char* keys = NOCTIL_G(trace_user_cookie_keys);
  if (a.user_found == 0 && keys != nullptr) {
    // The names between commas, each trimmed, in list order; trim_text works in place.
    char* list = estrdup(keys);
    for (char* name = list; name != nullptr && r.user_id == nullptr;) {
      char* comma = std::strchr(name, ',');
      if (comma != nullptr) *comma = '\0';
      const char* trimmed = wire::trim_text(name);
      const zend_string* value = StringEntry(cookies, trimmed, std::strlen(trimmed));
      if (value != nullptr) {
        SetText(r.user_id, value, kLongText);
        a.user_found = 1;
      }
      name = comma == nullptr ? nullptr : comma + 1;
    }
    efree(list);
  }
  if (r.user_id == nullptr) {
    const zend_string* value = StringEntry(cookies, ZEND_STRL("NOCTIL"));
    if (value != nullptr) {
      SetText(r.user_id, value, kLongText);
      a.user_found = 1;
    }
  }
  if (r.user_id == nullptr && NOCTIL_G(trace_user_set_cookie)) {
    char id[wire::kDecimalSize];
    const size_t length = wire::format_decimal(r.txid, id);
    SetText(r.user_id, id, length, kLongText);
    // Once output has begun no header can be added; the request keeps the new id all the same.
    if (!SG(headers_sent)) {
      zend_string* name = zend_string_init(ZEND_STRL("NOCTIL"), 0);
      zend_string* value = zend_string_init(id, length, 0);
      zend_string* path = zend_string_init(ZEND_STRL("/"), 0);
      php_setcookie(name, value, time(nullptr) + kCookieLifetime, path, nullptr, false, false,
                    nullptr, true);
      zend_string_release(path);
      zend_string_release(value);
      zend_string_release(name);
    }
  }
}

bool IsSecretEntry(std::string_view name) {
  return wire::is_secret_name(name) || name == "HTTP_COOKIE";
}

// One "name=value\n" line of a parameter or header message.
void AppendEntry(smart_str* out, std::string_view name, const zval* value) {
  AppendCut(out, name, kNameBound);
  smart_str_appendc(out, '=');
  ZVAL_DEREF(value);
  if (IsSecretEntry(name)) {
    smart_str_appends(out, wire::kSecretMask);
  } else if (Z_TYPE_P(value) == IS_STRING) {
    AppendCut(out, CText(Z_STRVAL_P(value), Z_STRLEN_P(value)), kValueBound);
  } else if (Z_TYPE_P(value) == IS_ARRAY) {
    wire::append_value_text(out, value, wire::ValueTextBound{kValueBound, true});
  } else {
    smart_str_appends(out, wire::zval_type_name(value));
  }
  smart_str_appendc(out, '\n');
}

// The lines of the string-keyed entries of `array` whose keys begin with `prefix` (every
// string key for an empty prefix), at most kMaxEntries. Returns the entry count.
uint32_t FormatEntries(const zend_array* array, smart_str* out, std::string_view prefix) {
  uint32_t written = 0;
  zend_string* key;
  zval* value;
  ZEND_HASH_FOREACH_STR_KEY_VAL(const_cast<zend_array*>(array), key, value) {
    if (written == kMaxEntries) break;
    if (key == nullptr) continue;
    const std::string_view name = CText(ZSTR_VAL(key), ZSTR_LEN(key));
    if (name.substr(0, prefix.size()) != prefix) continue;
    AppendEntry(out, name, value);
    ++written;
  }
  ZEND_HASH_FOREACH_END();
  return written;
}

// Sends `text` as a message step of `kind` titled `title`.
void SendMessage(int32_t kind, const char* title, const smart_str& text) {
  noctil_request_area& a = NOCTIL_G(request);
  wire::MsgStep& msg = a.steps.msg;
  wire::step_timer_start(msg.timer, a.epoch);
  FreeText(msg.title);
  FreeText(msg.desc);
  msg.title = estrdup(title);
  msg.desc = estrndup(ZSTR_VAL(text.s), ZSTR_LEN(text.s));
  send_packet(kind);
}

void CaptureParameters(const char* global, int track, const char* title) {
  zend_is_auto_global_str(global, std::strlen(global));
  const zend_array* array = TrackedArray(track);
  if (array == nullptr) return;
  smart_str text = {};
  if (FormatEntries(array, &text, "") > 0) SendMessage(wire::PACKET_SECURE_MESSAGE, title, text);
  smart_str_free(&text);
}

}  // namespace

void capture_request() {
  noctil_request_area& a = NOCTIL_G(request);
  wire::RequestRecord& r = a.record;
  NOCTIL_G(pcode) = wire::project_code_from_key(NOCTIL_G(accesskey));

  CaptureCommandLine(a);

  // $_SERVER is built on first use; the other request arrays read below are made when the request
  // starts, and the ones nothing here reads ($_ENV, $_REQUEST) are left to the script.
  zend_is_auto_global_str(ZEND_STRL("_SERVER"));
  struct ServerText {
    const char* key;
    char** field;
    size_t bound;
  };
  for (const ServerText& t :
       {ServerText{"HTTP_HOST", &r.host, kLongText}, ServerText{"REQUEST_URI", &r.uri, kLongText},
        ServerText{"REQUEST_METHOD", &r.method, kShortText},
        ServerText{"REMOTE_ADDR", &r.client_ip, kShortText},
        ServerText{"HTTP_USER_AGENT", &r.user_agent, kLongText},
        ServerText{"HTTP_REFERER", &r.referer, kLongText}}) {
    const zend_string* value = ServerEntry(t.key);
    if (value != nullptr) SetText(*t.field, value, t.bound);
  }

  if (NOCTIL_G(trace_user_enabled)) {
    const char* ticket = NOCTIL_G(trace_user_header_ticket);
    if (ticket != nullptr && ticket[0] != '\0') {
      const zend_string* value = server_header_value(ticket);
      if (value != nullptr) {
        SetText(r.user_id, value, kLongText);
        a.user_found = 1;
      }
    } else {
      FreeText(r.user_id);
      a.user_found = 0;
    }
  }

  const char* ip_header = NOCTIL_G(trace_http_client_ip_header_key);
  if (NOCTIL_G(trace_http_client_ip_header_key_enabled) && ip_header != nullptr &&
      ip_header[0] != '\0') {
    const zend_string* value = server_header_value(ip_header);
    if (value != nullptr) SetText(r.client_ip, value, kShortText);
  }

  if (NOCTIL_G(trace_user_enabled)) {
    if (NOCTIL_G(trace_user_using_ip)) {
      if (r.client_ip != nullptr) {
        SetText(r.user_id, r.client_ip, std::strlen(r.client_ip), kLongText);
        a.user_found = 1;
      }
    } else {
      CaptureUserFromCookies(a);
    }
  }

  // A request without a URI (the command line) is named by its command line.
  if (r.uri == nullptr && a.command_line != nullptr) {
    SetText(r.uri, a.command_line, std::strlen(a.command_line), kLongText);
    SetText(r.host, "CLI", 3, kLongText);
  }
}

void capture_post_parameters() {
  CaptureParameters("_POST", TRACK_VARS_POST, "POST Parameter");
}

void capture_get_parameters() {
  CaptureParameters("_GET", TRACK_VARS_GET, "GET Parameter");
}

void capture_file_parameters() {
  CaptureParameters("_FILES", TRACK_VARS_FILES, "FILE Parameter");
}

void capture_http_headers() {
  const zend_array* server = TrackedArray(TRACK_VARS_SERVER);
  if (server == nullptr) return;
  smart_str text = {};
  if (FormatEntries(server, &text, "HTTP_") > 0) {
    SendMessage(wire::PACKET_MESSAGE, "HTTP-HEADERS", text);
  }
  smart_str_free(&text);
}

const zend_string* server_header_value(const char* name) {
  char* key = wire::request_header_key(name, php_noctil::RequestHeap());
  if (key == nullptr) return nullptr;
  const zend_string* value = ServerEntry(key);
  efree(key);
  return value;
}
