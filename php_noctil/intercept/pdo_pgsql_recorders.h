// php_noctil/intercept: the recorders of the data-object classes PDO and PDOStatement (DbType 30)
// and of the pgsql functions (40).
//
// PDO connections and statements are keyed by the call's object id: a statement is another object
// than its PDO, so its execute reports the connection text that the last prepare selected. Its SQL
// text is the statement's own queryString, so interleaved statements each report their own. pgsql
// connections are keyed by the handle of the connection value a connect returns and later calls
// pass first (the connection argument is optional in all of them). Connection texts are the data
// source name or the connection string, masked; user and password arguments are never read. Each
// recorder follows the protocol of recorder.h.
#ifndef PHP_NOCTIL_INTERCEPT_PDO_PGSQL_RECORDERS_H_
#define PHP_NOCTIL_INTERCEPT_PDO_PGSQL_RECORDERS_H_

#include "php_noctil/intercept/recorder.h"

namespace php_noctil::intercept {

// PDO::__construct; PDO::exec and PDO::query; PDO::prepare.
NOCTIL_RECORDER(record_pdo_construct);
NOCTIL_RECORDER(record_pdo_query);
NOCTIL_RECORDER(record_pdo_prepare);
// PDOStatement::execute; PDOStatement::bindParam and ::bindValue (with
// noctil.profile_sql_param_enabled only).
NOCTIL_RECORDER(record_pdo_stmt_execute);
NOCTIL_RECORDER(record_pdo_stmt_bind);

// pg_connect, pg_pconnect; pg_query, pg_send_query; pg_query_params, pg_send_query_params (whose
// parameters are sent whatever the parameter switch says); pg_prepare, pg_send_prepare;
// pg_execute, pg_send_execute (the same); pg_close.
NOCTIL_RECORDER(record_pg_connect);
NOCTIL_RECORDER(record_pg_query);
NOCTIL_RECORDER(record_pg_query_params);
NOCTIL_RECORDER(record_pg_prepare);
NOCTIL_RECORDER(record_pg_execute);
NOCTIL_RECORDER(record_pg_close);

}  // namespace php_noctil::intercept

#endif  // PHP_NOCTIL_INTERCEPT_PDO_PGSQL_RECORDERS_H_
