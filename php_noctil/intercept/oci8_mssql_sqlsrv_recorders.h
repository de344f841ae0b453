// php_noctil/intercept: the recorders of the oci8 functions (DbType 50), the mssql functions (60)
// and the sqlsrv functions (70).
//
// All three work with connection and statement values (resources or objects): a connect returns
// the connection, registered under its handle; a parse, init or prepare names the connection and
// returns a statement; binds and executes name the statement, whose parameters are kept under its
// handle. An execute reports the SQL text and connection that the last parse, init or prepare
// left. Connection texts never hold the user or the password arguments. Each recorder follows the
// protocol of recorder.h.
#ifndef PHP_NOCTIL_INTERCEPT_OCI8_MSSQL_SQLSRV_RECORDERS_H_
#define PHP_NOCTIL_INTERCEPT_OCI8_MSSQL_SQLSRV_RECORDERS_H_

#include "php_noctil/intercept/recorder.h"

namespace php_noctil::intercept {

// oci8: the connects (oci_connect, oci_new_connect, oci_pconnect and their old names; the text is
// the connection string); oci_parse; the binds (oci_bind_by_name, ocibindbyname,
// oci_bind_array_by_name); oci_execute (parameters in the order of their names);
// oci_free_statement; oci_close.
NOCTIL_RECORDER(record_oci_connect);
NOCTIL_RECORDER(record_oci_parse);
NOCTIL_RECORDER(record_oci_bind);
NOCTIL_RECORDER(record_oci_execute);
NOCTIL_RECORDER(record_oci_free_statement);
NOCTIL_RECORDER(record_oci_close);

// mssql: mssql_connect and mssql_pconnect (the server); mssql_query; mssql_init (the stored
// procedure's name as SQL text); mssql_bind; mssql_execute (parameters in bind order);
// mssql_close.
NOCTIL_RECORDER(record_mssql_connect);
NOCTIL_RECORDER(record_mssql_query);
NOCTIL_RECORDER(record_mssql_init);
NOCTIL_RECORDER(record_mssql_bind);
NOCTIL_RECORDER(record_mssql_execute);
NOCTIL_RECORDER(record_mssql_close);

// sqlsrv: sqlsrv_connect ("server,database"); sqlsrv_prepare (its parameter array is kept for the
// statement it returns); sqlsrv_query (parameters sent whatever the parameter switch says);
// sqlsrv_execute; sqlsrv_close.
NOCTIL_RECORDER(record_sqlsrv_connect);
NOCTIL_RECORDER(record_sqlsrv_prepare);
NOCTIL_RECORDER(record_sqlsrv_query);
NOCTIL_RECORDER(record_sqlsrv_execute);
NOCTIL_RECORDER(record_sqlsrv_close);

}  // namespace php_noctil::intercept

#endif  // PHP_NOCTIL_INTERCEPT_OCI8_MSSQL_SQLSRV_RECORDERS_H_
