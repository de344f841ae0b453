// php_noctil/intercept: the error texts of failed database calls.
//
// After a connect call, capture_connection_error fills the DB-connection step's error type and
// message; after a query, execute or prepare call, capture_sql_error fills the SQL step's. Both
// first clear their step's three error texts (type, message, stack; the stack is never filled
// here), so a message never carries an earlier call's error. A call has failed when it returned
// exactly false or left a new exception (PHP 8's libraries throw where older ones returned false).
//
// Per library, three switches decide (noctil.profile_<library>_return_enabled,
// _error_info_enabled, _error_ignore_empty): whether failures are looked at at all; whether the
// library is asked for the detail (its own error functions or properties, read through
// call_php_function and read_php_property, so the script sees nothing of it); and, when the
// library gave no detail, whether the step still counts as failed with the generic texts. The
// generic texts are the library's prefix followed by "_DBConnectionReturnFalse" or
// "_SqlReturnFalse", used whole as error type and as error message. A thrown exception's detail
// is its message, read from the object without running script code. Error messages are cut to
// 4096 bytes; error types are kept whole. The MySQL and MSSQL libraries have no way to ask: with
// the detail switch on, their failures take the generic texts when the ignore-empty switch is on.
#ifndef PHP_NOCTIL_INTERCEPT_ERROR_CAPTURE_H_
#define PHP_NOCTIL_INTERCEPT_ERROR_CAPTURE_H_

#include <cstdint>

#include "php_noctil/core/call_record.h"

namespace php_noctil::intercept {

// The most bytes of an error message built from a library's detail.
inline constexpr size_t kErrorMessageBound = 4096;

// The error texts of a connect (DbConnectStep) or of an SQL call (SqlStep). A record that is null
// or not marked recorded, or a DbType outside the libraries, leaves the texts cleared.
void capture_connection_error(core::CallRecord* record, uint32_t db_type);
void capture_sql_error(core::CallRecord* record, uint32_t db_type);
// The same for a call whose failure the recorder decided itself (a constructor returns nothing
// and fails by its object's state).
void capture_connection_failure(core::CallRecord* record, uint32_t db_type, bool failed);

// True when the call returned exactly false or left a new exception; false for no record.
bool call_failed(const core::CallRecord* record);

// The fetchers: each asks its library for the detail of the failure of `record`'s call and sets
// its step's error texts, or the generic ones, or none (see above). Called by the two handlers
// when the library's detail switch is on.
void fetch_mysqli_connect_error(core::CallRecord* record);
void fetch_mysqli_sql_error(core::CallRecord* record);
void fetch_pdo_connect_error(core::CallRecord* record);
void fetch_pdo_sql_error(core::CallRecord* record);
void fetch_pgsql_connect_error(core::CallRecord* record);
void fetch_pgsql_sql_error(core::CallRecord* record);
void fetch_oci8_connect_error(core::CallRecord* record);
void fetch_oci8_sql_error(core::CallRecord* record);
void fetch_sqlsrv_connect_error(core::CallRecord* record);
void fetch_sqlsrv_sql_error(core::CallRecord* record);
void fetch_redis_connect_error(core::CallRecord* record);
void fetch_redis_sql_error(core::CallRecord* record);
void fetch_cubrid_connect_error(core::CallRecord* record);
void fetch_cubrid_sql_error(core::CallRecord* record);
void fetch_odbc_connect_error(core::CallRecord* record);
void fetch_odbc_sql_error(core::CallRecord* record);

}  // namespace php_noctil::intercept

#endif  // PHP_NOCTIL_INTERCEPT_ERROR_CAPTURE_H_
