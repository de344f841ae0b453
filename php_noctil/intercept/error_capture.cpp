/*
 * Turns a failed database call into the error type, message and stack texts of the request's
 * connect or SQL step. The capture functions clear the step's old texts, check that the call was
 * recorded and failed, find the library's row in a table and let its switches decide between fixed
 * generic texts and a detailed answer. A detailed answer comes from the thrown exception if there
 * is one, else from a per-library asker that calls PHP functions or reads properties. The fetch
 * functions go straight to the detailed answer, without the clearing, the failure test or the
 * first two switches.
 */
#include "php_noctil/intercept/error_capture.h"

#include <cstring>

#include "php_noctil/core/php_noctil.h"
#include "php_noctil/core/transport.h"
#include "php_noctil/core/value_text.h"
#include "php_noctil/intercept/connection_list.h"

extern "C" {
#include "zend_smart_str.h"
}

namespace php_noctil::intercept {

namespace {

using core::CallRecord;

// Asks the library about the failure of the record's call. Fills `type` and `message` (both
// empty on entry; `generic` is the generic text of the step being filled) and returns true when
// the answer carries a detail; false leaves the decision to the ignore-empty switch.
using DetailAsker = bool (*)(CallRecord* record, const char* generic, smart_str* type,
                             smart_str* message);

// Declared ahead of the table because its rows take their addresses; the bodies need helpers that
// are defined further down.
bool ask_mysqli_connect(CallRecord*, const char*, smart_str*, smart_str*);
bool ask_mysqli_sql(CallRecord*, const char*, smart_str*, smart_str*);
bool ask_pdo(CallRecord*, const char*, smart_str*, smart_str*);
bool ask_pgsql(CallRecord*, const char*, smart_str*, smart_str*);
bool ask_pgsql_connect(CallRecord*, const char*, smart_str*, smart_str*);
bool ask_oci8(CallRecord*, const char*, smart_str*, smart_str*);
bool ask_sqlsrv(CallRecord*, const char*, smart_str*, smart_str*);
bool ask_redis(CallRecord*, const char*, smart_str*, smart_str*);
bool ask_cubrid(CallRecord*, const char*, smart_str*, smart_str*);
bool ask_odbc(CallRecord*, const char*, smart_str*, smart_str*);

using Switch = bool zend_noctil_globals::*;

// One row per database type. The rows are filled by position, so a new or moved field must be
// matched in every row and in the switch macro.
struct Library {
  uint32_t db_type;
  // The generic texts serve twice: alone as both type and message when there is no detail, and as
  // a part of the type that an asker builds.
  const char* connect_generic;
  const char* sql_generic;
  Switch return_switch;     // failures are looked at at all
  Switch detail_switch;     // the library is asked for the detail
  Switch ignore_empty;      // no detail still counts as failed, with the generic texts
  DetailAsker ask_connect;  // null: the library cannot be asked
  DetailAsker ask_sql;
};

// Expands to three initializers in the order of Library's switch fields. With lib = mysql the
// first becomes &zend_noctil_globals::profile_mysql_return_enabled. Reordering the fields without
// this macro would still compile, since the three have the same type, but would swap the meanings
// of the settings.
#define NOCTIL_LIBRARY_SWITCHES(lib)                            \
  &zend_noctil_globals::profile_##lib##_return_enabled,         \
      &zend_noctil_globals::profile_##lib##_error_info_enabled, \
      &zend_noctil_globals::profile_##lib##_error_ignore_empty

// clang-format off
constexpr Library kLibraries[] = {
  {DB_MYSQL,         "MySQL_DBConnectionReturnFalse",      "MySQL_SqlReturnFalse",      NOCTIL_LIBRARY_SWITCHES(mysql),  nullptr,             nullptr},
  {DB_MYSQLI_OBJECT, "MySQLi_DBConnectionReturnFalse",     "MySQLi_SqlReturnFalse",     NOCTIL_LIBRARY_SWITCHES(mysqli), &ask_mysqli_connect, &ask_mysqli_sql},
  {DB_MYSQLI,        "MySQLi_DBConnectionReturnFalse",     "MySQLi_SqlReturnFalse",     NOCTIL_LIBRARY_SWITCHES(mysqli), &ask_mysqli_connect, &ask_mysqli_sql},
  {DB_PDO,           "PDO_DBConnectionReturnFalse",        "PDO_SqlReturnFalse",        NOCTIL_LIBRARY_SWITCHES(pdo),    &ask_pdo,            &ask_pdo},
  {DB_PGSQL,         "PostgreSQL_DBConnectionReturnFalse", "PostgreSQL_SqlReturnFalse", NOCTIL_LIBRARY_SWITCHES(pgsql),  &ask_pgsql_connect,  &ask_pgsql},
  {DB_OCI8,          "OCI8_DBConnectionReturnFalse",       "OCI8_SqlReturnFalse",       NOCTIL_LIBRARY_SWITCHES(oci8),   &ask_oci8,           &ask_oci8},
  {DB_MSSQL,         "Mssql_DBConnectionReturnFalse",      "Mssql_SqlReturnFalse",      NOCTIL_LIBRARY_SWITCHES(mssql),  nullptr,             nullptr},
  {DB_SQLSRV,        "SQLSRV_DBConnectionReturnFalse",     "SQLSRV_SqlReturnFalse",     NOCTIL_LIBRARY_SWITCHES(sqlsrv), &ask_sqlsrv,         &ask_sqlsrv},
  {DB_REDIS,         "PhpRedis_DBConnectionReturnFalse",   "PhpRedis_SqlReturnFalse",   NOCTIL_LIBRARY_SWITCHES(redis),  &ask_redis,          &ask_redis},
  {DB_CUBRID,        "CUBRID_DBConnectionReturnFalse",     "CUBRID_SqlReturnFalse",     NOCTIL_LIBRARY_SWITCHES(cubrid), &ask_cubrid,         &ask_cubrid},
  {DB_ODBC,          "ODBC_DBConnectionReturnFalse",       "ODBC_SqlReturnFalse",       NOCTIL_LIBRARY_SWITCHES(odbc),   &ask_odbc,           &ask_odbc},
};
// clang-format on

#undef NOCTIL_LIBRARY_SWITCHES

// Null for a type without a row. capture takes that as nothing to report, while fetch_by_type
// dereferences the result at once.
const Library* library_of(uint32_t db_type) {
  for (const Library& library : kLibraries) {
    if (library.db_type == db_type) return &library;
  }
  return nullptr;
}

// The table holds pointers to members, not addresses of settings, so it can be constexpr and each
// read still sees the current value in the module globals.
bool setting(Switch s) {
  return ZEND_MODULE_GLOBALS_BULK(noctil)->*s;
}

// Picks three things together: the step that is filled, the generic text and the asker.
enum class Side { kConnect, kSql };

// The three error texts of the step a side fills.
struct Target {
  char** type;
  char** message;
  char** stack;
};

// The pointers lead into the request's own step records, so writing through a Target changes the
// step directly.
Target target_of(Side side) {
  core::StepRecords& steps = NOCTIL_G(request).steps;
  if (side == Side::kConnect) {
    return {&steps.db_connect.error_type, &steps.db_connect.error_message, &steps.db_connect.stack};
  }
  return {&steps.sql.error_type, &steps.sql.error_message, &steps.sql.stack};
}

// Takes the pointer's address so that it can be nulled after the free; a second call on the same
// text then does nothing. The text must come from PHP's request allocator, as efree requires.
void free_text(char** text) {
  if (*text != nullptr) efree(*text);
  *text = nullptr;
}

// The old texts are freed before the new ones are copied, so the sources must not point into the
// target. Only the message is cut to kErrorMessageBound bytes; the type is kept whole. The stack
// text is not touched.
void set_texts(const Target& target, const char* type, size_t type_length, const char* message,
               size_t message_length) {
  free_text(target.type);
  free_text(target.message);
  *target.type = estrndup(type, type_length);
  *target.message =
      estrndup(message, message_length < kErrorMessageBound ? message_length : kErrorMessageBound);
}

// Type and message get the same text: a failed mysql query ends with "MySQL_SqlReturnFalse" in
// both.
void set_generic(const Target& target, const char* generic) {
  const size_t length = std::strlen(generic);
  set_texts(target, generic, length, generic, length);
}

// A smart_str that nothing was appended to has no string behind it, hence the null tests. The
// returned pointer is borrowed and is valid until the smart_str is freed or grows.
const char* text_of(const smart_str& text, size_t* length) {
  *length = text.s != nullptr ? ZSTR_LEN(text.s) : 0;
  return text.s != nullptr ? ZSTR_VAL(text.s) : "";
}

// The message of a thrown exception or error, read from its declared property (no script code
// runs); null when it has none.
const zend_string* exception_message(zend_object* thrown) {
  // Exception and Error are separate class trees in PHP, both throwable, so one test would miss
  // the other kind.
  if (!instanceof_function(thrown->ce, zend_ce_exception) &&
      !instanceof_function(thrown->ce, zend_ce_error)) {
    return nullptr;
  }
  const zval* value = core::declared_property(thrown, ZEND_STRL("message"));
  return value != nullptr && Z_TYPE_P(value) == IS_STRING ? Z_STR_P(value) : nullptr;
}

// Asks the library (or, for a thrown exception, reads its message) and sets the texts.
void fetch(CallRecord* record, Side side, const Library& library) {
  const Target target = target_of(side);
  const char* generic = side == Side::kConnect ? library.connect_generic : library.sql_generic;
  smart_str type{};
  smart_str message{};
  bool detail = false;
  // A thrown exception replaces the question to the library. One without a message gives no detail
  // and falls to the ignore-empty switch like an unanswered question.
  if (record->exception != nullptr) {
    const zend_string* text = exception_message(record->exception);
    if (text != nullptr && ZSTR_LEN(text) > 0) {
      smart_str_appends(&type, generic);
      // The append copies the bytes, so the cast does not lead to a change of the exception's own
      // string.
      smart_str_append(&message, const_cast<zend_string*>(text));
      detail = true;
    }
  } else {
    const DetailAsker ask = side == Side::kConnect ? library.ask_connect : library.ask_sql;
    // The asker is null in the rows of DB_MYSQL and DB_MSSQL; for these the ignore-empty switch
    // alone decides, unless an exception carried a message.
    detail = ask != nullptr && ask(record, generic, &type, &message);
  }
  if (detail) {
    size_t type_length;
    size_t message_length;
    const char* type_text = text_of(type, &type_length);
    const char* message_text = text_of(message, &message_length);
    set_texts(target, type_text, type_length, message_text, message_length);
  } else if (setting(library.ignore_empty)) {
    // With the switch off the texts stay as they were: null when coming from capture, which
    // cleared them, but the step's earlier texts when coming from a fetch function.
    set_generic(target, generic);
  }
  // Freed last, because type_text and message_text point into these buffers until set_texts has
  // copied them.
  smart_str_free(&type);
  smart_str_free(&message);
}

void capture(CallRecord* record, uint32_t db_type, Side side, bool failed) {
  const Target target = target_of(side);
  // Clearing comes before every test, even the one for a null record, so a successful or
  // unrecorded call cannot leave an earlier call's error on the step.
  free_text(target.type);
  free_text(target.message);
  free_text(target.stack);
  // Most calls succeed: that test comes before the library's.
  if (record == nullptr || record->recorded == 0 || !failed) return;
  const Library* library = library_of(db_type);
  // An unknown type or a return switch that is off leaves the step with no error texts, although
  // the call failed.
  if (library == nullptr || !setting(library->return_switch)) return;
  if (setting(library->detail_switch)) {
    fetch(record, side, *library);
  } else {
    // Without the detail switch a failure is always reported, in generic form, and ignore_empty is
    // not consulted. It matters only after fetch found no detail.
    set_generic(target, side == Side::kConnect ? library->connect_generic : library->sql_generic);
  }
}

// The caller decides that there was a failure; neither the return switch nor the detail switch is
// read here. The type must have a row in kLibraries, since the lookup's result is not tested.
void fetch_by_type(CallRecord* record, Side side, uint32_t db_type) {
  if (record == nullptr) return;
  fetch(record, side, *library_of(db_type));
}

// --- asking the libraries ------------------------------------------------------------------

// The result of a library function called with an optional argument; UNDEF when the call gave
// nothing. The caller destroys it.
void call_library(const char* name, zend_object* object, zval* argument, zval* result) {
  if (argument != nullptr) {
    // The call gets its own counted reference, so the record's handle stays valid whatever happens
    // to the argument, and the destructor gives back just that reference.
    zval copy;
    ZVAL_COPY(&copy, argument);
    core::call_php_function(name, object, result, &copy, 1);
    zval_ptr_dtor(&copy);
  } else {
    core::call_php_function(name, object, result, nullptr, 0);
  }
}

// The object the record's call ran on (its $this), else the one kept as handle_arg.
zend_object* call_or_handle_object(CallRecord* record) {
  // A $this wins over the handle. An object on the record without this_value is not used, and null
  // tells the asker that there is nothing to ask.
  if (record->this_value != nullptr && record->object != nullptr) return record->object;
  if (Z_TYPE(record->handle_arg) == IS_OBJECT) return Z_OBJ(record->handle_arg);
  return nullptr;
}

// A number and a text read from two properties; the number is 0 when unreadable, the text null.
struct NumberAndText {
  zend_long number;
  zval text;  // IS_STRING or UNDEF; destroyed by the caller
};

void read_number_and_text(zend_object* object, const char* number_name, const char* text_name,
                          NumberAndText* out) {
  zval number;
  // zval_get_long also converts values that are not integers, so a numeric string counts. The zval
  // is destroyed on both paths, which requires the reader to leave a destroyable value even when
  // it fails.
  out->number = core::read_php_property(object, number_name, &number) ? zval_get_long(&number) : 0;
  zval_ptr_dtor(&number);
  if (!core::read_php_property(object, text_name, &out->text) || Z_TYPE(out->text) != IS_STRING) {
    // A value of another type, such as null, is released and replaced by UNDEF, so the caller can
    // destroy the text without knowing how the read went.
    zval_ptr_dtor(&out->text);
    ZVAL_UNDEF(&out->text);
  }
}

// The pointer is borrowed from the zval. The askers therefore append the text first and destroy
// the zval afterwards.
const char* string_or_null(const zval* value) {
  return value != nullptr && Z_TYPE_P(value) == IS_STRING ? Z_STRVAL_P(value) : nullptr;
}

bool number_detail(const char* generic, const NumberAndText& answer, smart_str* type,
                   smart_str* message) {
  // Number 0 means no error, whatever the text says; nothing is appended, and fetch goes on to the
  // ignore-empty switch.
  if (answer.number == 0) return false;
  const auto number = static_cast<int32_t>(answer.number);
  core::append_text_number(type, number, generic);
  core::append_number_colon(message, number, string_or_null(&answer.text));
  return true;
}

bool ask_mysqli_connect(CallRecord* record, const char* generic, smart_str* type,
                        smart_str* message) {
  NumberAndText answer{0, {}};
  ZVAL_UNDEF(&answer.text);
  // The object form reads the properties of the object being connected. The procedural form has no
  // such object, so the argumentless mysqli functions are asked for the last connect attempt.
  if (record->this_value != nullptr && record->object != nullptr) {
    read_number_and_text(record->object, "connect_errno", "connect_error", &answer);
  } else {
    zval number;
    call_library("mysqli_connect_errno", nullptr, nullptr, &number);
    answer.number = Z_TYPE(number) == IS_LONG ? Z_LVAL(number) : 0;
    zval_ptr_dtor(&number);
    call_library("mysqli_connect_error", nullptr, nullptr, &answer.text);
  }
  const bool detail = number_detail(generic, answer, type, message);
  zval_ptr_dtor(&answer.text);
  return detail;
}

bool ask_mysqli_sql(CallRecord* record, const char* generic, smart_str* type, smart_str* message) {
  // Works for method calls and for functions that received the connection or statement as an
  // argument, since both kinds of object have errno and error.
  zend_object* object = call_or_handle_object(record);
  if (object == nullptr) return false;
  NumberAndText answer{0, {}};
  ZVAL_UNDEF(&answer.text);
  read_number_and_text(object, "errno", "error", &answer);
  const bool detail = number_detail(generic, answer, type, message);
  zval_ptr_dtor(&answer.text);
  return detail;
}

bool ask_pdo(CallRecord* record, const char* generic, smart_str* type, smart_str* message) {
  if (record->object == nullptr) return false;
  zval result;
  // PDO and PDOStatement both have errorInfo, so one asker serves the connect and the SQL side.
  // Element 0 of its array is the SQLSTATE, which goes into the type; the values of the whole
  // array make the message.
  call_library("errorinfo", record->object, nullptr, &result);
  const bool detail = Z_TYPE(result) == IS_ARRAY;
  if (detail) {
    core::append_text_paren(type, string_or_null(zend_hash_index_find(Z_ARRVAL(result), 0)),
                            generic);
    core::append_array_values(message, Z_ARRVAL(result));
  }
  zval_ptr_dtor(&result);
  return detail;
}

bool ask_pgsql(CallRecord* record, const char* generic, smart_str* type, smart_str* message) {
  // PHP versions differ in whether a connection is a resource or an object, so both are accepted.
  // With any other handle pg_last_error is called without an argument and answers for the default
  // connection.
  zval* link = Z_TYPE(record->handle_arg) == IS_RESOURCE || Z_TYPE(record->handle_arg) == IS_OBJECT
                   ? &record->handle_arg
                   : nullptr;
  zval result;
  call_library("pg_last_error", nullptr, link, &result);
  const bool detail = Z_TYPE(result) == IS_STRING;
  if (detail) {
    smart_str_appends(type, generic);
    smart_str_append(message, Z_STR(result));
  }
  zval_ptr_dtor(&result);
  return detail;
}

// A failed connect has no link to ask, and without one pg_last_error answers for another
// connection (or throws): no detail.
bool ask_pgsql_connect(CallRecord* record, const char* generic, smart_str* type,
                       smart_str* message) {
  if (Z_TYPE(record->handle_arg) != IS_RESOURCE && Z_TYPE(record->handle_arg) != IS_OBJECT) {
    return false;
  }
  return ask_pgsql(record, generic, type, message);
}

bool ask_oci8(CallRecord* record, const char* generic, smart_str* type, smart_str* message) {
  // Without a resource oci_error is called with no argument, which is how it reports a failed
  // connect.
  zval* handle = Z_TYPE(record->handle_arg) == IS_RESOURCE ? &record->handle_arg : nullptr;
  zval result;
  call_library("oci_error", record->object, handle, &result);
  const bool detail = Z_TYPE(result) == IS_ARRAY;
  if (detail) {
    const zval* code = zend_hash_index_find(Z_ARRVAL(result), 0);
    const auto number =
        code != nullptr && Z_TYPE_P(code) == IS_LONG ? static_cast<int32_t>(Z_LVAL_P(code)) : 0;
    core::append_text_number(type, number, generic);
    core::append_array_values(message, Z_ARRVAL(result));
  }
  zval_ptr_dtor(&result);
  return detail;
}

bool ask_sqlsrv(CallRecord* record, const char* generic, smart_str* type, smart_str* message) {
  zval result;
  call_library("sqlsrv_errors", record->object, nullptr, &result);
  const bool detail = Z_TYPE(result) == IS_ARRAY;
  if (detail) {
    const char* state = nullptr;
    // sqlsrv_errors returns a list of errors, each an array with the SQLSTATE at index 0. The type
    // takes the state of the first error, while the message is built from the whole list. Null,
    // its answer when there are no errors, is no detail.
    const zval* first = zend_hash_index_find(Z_ARRVAL(result), 0);
    if (first != nullptr && Z_TYPE_P(first) == IS_ARRAY) {
      state = string_or_null(zend_hash_index_find(Z_ARRVAL_P(first), 0));
    }
    core::append_text_paren(type, state, generic);
    core::append_array_values(message, Z_ARRVAL(result));
  }
  zval_ptr_dtor(&result);
  return detail;
}

bool ask_redis(CallRecord* record, const char* generic, smart_str* type, smart_str* message) {
  if (record->object == nullptr) return false;
  zval result;
  call_library("getlasterror", record->object, nullptr, &result);
  // getLastError gives null when there is no error; an empty string is treated the same way.
  const bool detail = Z_TYPE(result) == IS_STRING && Z_STRLEN(result) > 0;
  if (detail) {
    smart_str_appends(type, generic);
    smart_str_append(message, Z_STR(result));
  }
  zval_ptr_dtor(&result);
  return detail;
}

bool ask_cubrid(CallRecord*, const char* generic, smart_str* type, smart_str* message) {
  zval code;
  call_library("cubrid_error_code", nullptr, nullptr, &code);
  NumberAndText answer{Z_TYPE(code) == IS_LONG ? Z_LVAL(code) : 0, {}};
  zval_ptr_dtor(&code);
  // The text is asked for only after a number other than 0. Returning here leaks nothing, because
  // answer.text is still zero-initialized and holds no value.
  if (answer.number == 0) return false;
  call_library("cubrid_error_msg", nullptr, nullptr, &answer.text);
  const bool detail = number_detail(generic, answer, type, message);
  zval_ptr_dtor(&answer.text);
  return detail;
}

bool ask_odbc(CallRecord*, const char* generic, smart_str* type, smart_str* message) {
  zval state;
  call_library("odbc_error", nullptr, nullptr, &state);
  const bool detail = Z_TYPE(state) == IS_STRING;
  if (detail) {
    zval text;
    // Called without a connection, like odbc_error before it, so both answer for the last error. A
    // text that is not a string is passed on as null, and the state still reaches type and
    // message.
    call_library("odbc_errormsg", nullptr, nullptr, &text);
    core::append_text_paren(type, Z_STRVAL(state), generic);
    core::append_text_colon(message, Z_STRVAL(state), string_or_null(&text));
    zval_ptr_dtor(&text);
  }
  zval_ptr_dtor(&state);
  return detail;
}

}  // namespace

// An exception counts as failure before the return value is looked at. Otherwise only state 0 of
// the value fails, and a null record never does.
bool call_failed(const CallRecord* record) {
  if (record == nullptr) return false;
  return record->exception != nullptr || core::zval_bool_state(record->return_value) == 0;
}

void capture_connection_error(CallRecord* record, uint32_t db_type) {
  capture(record, db_type, Side::kConnect, call_failed(record));
}

void capture_sql_error(CallRecord* record, uint32_t db_type) {
  capture(record, db_type, Side::kSql, call_failed(record));
}

// For callers that judge the failure themselves, where the return value does not tell. Passing
// false still clears the connect step's texts.
void capture_connection_failure(CallRecord* record, uint32_t db_type, bool failed) {
  capture(record, db_type, Side::kConnect, failed);
}

// DB_MYSQLI stands for the object form too: the two rows have the same texts, switches and askers.
void fetch_mysqli_connect_error(CallRecord* record) {
  fetch_by_type(record, Side::kConnect, DB_MYSQLI);
}
void fetch_mysqli_sql_error(CallRecord* record) {
  fetch_by_type(record, Side::kSql, DB_MYSQLI);
}
// Differs from the SQL variant in the step that is filled and the generic text, not in the
// question asked.
void fetch_pdo_connect_error(CallRecord* record) {
  fetch_by_type(record, Side::kConnect, DB_PDO);
}
void fetch_pdo_sql_error(CallRecord* record) {
  fetch_by_type(record, Side::kSql, DB_PDO);
}
// Gives a detail only if the record has an exception message or a connection handle.
void fetch_pgsql_connect_error(CallRecord* record) {
  fetch_by_type(record, Side::kConnect, DB_PGSQL);
}
void fetch_pgsql_sql_error(CallRecord* record) {
  fetch_by_type(record, Side::kSql, DB_PGSQL);
}
void fetch_oci8_connect_error(CallRecord* record) {
  fetch_by_type(record, Side::kConnect, DB_OCI8);
}
void fetch_oci8_sql_error(CallRecord* record) {
  fetch_by_type(record, Side::kSql, DB_OCI8);
}
void fetch_sqlsrv_connect_error(CallRecord* record) {
  fetch_by_type(record, Side::kConnect, DB_SQLSRV);
}
void fetch_sqlsrv_sql_error(CallRecord* record) {
  fetch_by_type(record, Side::kSql, DB_SQLSRV);
}
void fetch_redis_connect_error(CallRecord* record) {
  fetch_by_type(record, Side::kConnect, DB_REDIS);
}
void fetch_redis_sql_error(CallRecord* record) {
  fetch_by_type(record, Side::kSql, DB_REDIS);
}
// The asker ignores the record, so without an exception this reports CUBRID's latest error and
// must run before another CUBRID call replaces it.
void fetch_cubrid_connect_error(CallRecord* record) {
  fetch_by_type(record, Side::kConnect, DB_CUBRID);
}
void fetch_cubrid_sql_error(CallRecord* record) {
  fetch_by_type(record, Side::kSql, DB_CUBRID);
}
// As with CUBRID, the answer is the library's latest error, not one tied to the record's handle.
void fetch_odbc_connect_error(CallRecord* record) {
  fetch_by_type(record, Side::kConnect, DB_ODBC);
}
void fetch_odbc_sql_error(CallRecord* record) {
  fetch_by_type(record, Side::kSql, DB_ODBC);
}

}  // namespace php_noctil::intercept
