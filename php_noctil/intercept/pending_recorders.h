// php_noctil/intercept: the recorders of the hook table that are not built yet.
//
// Each stands in the table under its own name as a null recorder: a row whose recorder is null is
// never installed, so its function or method keeps the interpreter's handler and costs nothing.
// Building a library's recorders means deleting its lines here and declaring the real recorders
// (NOCTIL_RECORDER) in the library's own header; the table itself does not change.
#ifndef PHP_NOCTIL_INTERCEPT_PENDING_RECORDERS_H_
#define PHP_NOCTIL_INTERCEPT_PENDING_RECORDERS_H_

#include "php_noctil/intercept/recorder.h"

namespace php_noctil::intercept {

// PDO
inline constexpr Recorder record_pdo_construct = nullptr;
inline constexpr Recorder record_pdo_query = nullptr;
inline constexpr Recorder record_pdo_prepare = nullptr;
inline constexpr Recorder record_pdo_stmt_execute = nullptr;
inline constexpr Recorder record_pdo_stmt_bind = nullptr;

// pgsql
inline constexpr Recorder record_pg_connect = nullptr;
inline constexpr Recorder record_pg_query = nullptr;
inline constexpr Recorder record_pg_query_params = nullptr;
inline constexpr Recorder record_pg_prepare = nullptr;
inline constexpr Recorder record_pg_execute = nullptr;
inline constexpr Recorder record_pg_close = nullptr;

// oci8
inline constexpr Recorder record_oci_connect = nullptr;
inline constexpr Recorder record_oci_parse = nullptr;
inline constexpr Recorder record_oci_bind = nullptr;
inline constexpr Recorder record_oci_execute = nullptr;
inline constexpr Recorder record_oci_free_statement = nullptr;
inline constexpr Recorder record_oci_close = nullptr;

// mssql
inline constexpr Recorder record_mssql_connect = nullptr;
inline constexpr Recorder record_mssql_query = nullptr;
inline constexpr Recorder record_mssql_init = nullptr;
inline constexpr Recorder record_mssql_execute = nullptr;
inline constexpr Recorder record_mssql_bind = nullptr;
inline constexpr Recorder record_mssql_close = nullptr;

// sqlsrv
inline constexpr Recorder record_sqlsrv_connect = nullptr;
inline constexpr Recorder record_sqlsrv_prepare = nullptr;
inline constexpr Recorder record_sqlsrv_execute = nullptr;
inline constexpr Recorder record_sqlsrv_query = nullptr;
inline constexpr Recorder record_sqlsrv_close = nullptr;

// odbc
inline constexpr Recorder record_odbc_connect = nullptr;
inline constexpr Recorder record_odbc_exec = nullptr;
inline constexpr Recorder record_odbc_prepare = nullptr;
inline constexpr Recorder record_odbc_execute = nullptr;
inline constexpr Recorder record_odbc_close = nullptr;

// cubrid
inline constexpr Recorder record_cubrid_connect = nullptr;
inline constexpr Recorder record_cubrid_prepare = nullptr;
inline constexpr Recorder record_cubrid_execute = nullptr;
inline constexpr Recorder record_cubrid_bind = nullptr;
inline constexpr Recorder record_cubrid_close_request = nullptr;
inline constexpr Recorder record_cubrid_disconnect = nullptr;

// Redis
inline constexpr Recorder record_redis_connect = nullptr;
inline constexpr Recorder record_redis_command = nullptr;
inline constexpr Recorder record_redis_close = nullptr;

// sessions
inline constexpr Recorder record_session = nullptr;

}  // namespace php_noctil::intercept

#endif  // PHP_NOCTIL_INTERCEPT_PENDING_RECORDERS_H_
