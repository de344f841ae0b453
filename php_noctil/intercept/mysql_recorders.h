// php_noctil/intercept: the recorders of the mysql functions (DbType 10), of the mysqli classes
// (20) and of the mysqli functions (22).
//
// Connections are keyed by the handle of the link a function returns or takes, and by the object
// id for the methods; statement parameters of both interfaces are kept under DbType 20. A
// connection's text is only the server or host argument as passed (masked): user, password and
// database are never read. Each recorder follows the protocol of recorder.h.
#ifndef PHP_NOCTIL_INTERCEPT_MYSQL_RECORDERS_H_
#define PHP_NOCTIL_INTERCEPT_MYSQL_RECORDERS_H_

#include "php_noctil/intercept/recorder.h"

namespace php_noctil::intercept {

// mysql: mysql_connect, mysql_pconnect; mysql_query, mysql_db_query; mysql_close.
NOCTIL_RECORDER(record_mysql_connect);
NOCTIL_RECORDER(record_mysql_query);
NOCTIL_RECORDER(record_mysql_close);

// Connects: the mysqli constructor and its connect methods; mysqli_connect; mysqli_real_connect.
NOCTIL_RECORDER(record_mysqli_obj_connect);
NOCTIL_RECORDER(record_mysqli_connect);
NOCTIL_RECORDER(record_mysqli_real_connect);

// Queries: mysqli::query and ::real_query; mysqli_query and mysqli_real_query.
NOCTIL_RECORDER(record_mysqli_obj_query);
NOCTIL_RECORDER(record_mysqli_query);

// Prepares: mysqli::prepare and mysqli_stmt::prepare; mysqli_prepare and mysqli_stmt_prepare.
NOCTIL_RECORDER(record_mysqli_obj_prepare);
NOCTIL_RECORDER(record_mysqli_prepare);

// Statement registration: mysqli::stmt_init; mysqli_stmt_init.
NOCTIL_RECORDER(record_mysqli_obj_stmt_init);
NOCTIL_RECORDER(record_mysqli_stmt_init);

// Binds (with noctil.profile_sql_param_enabled only): mysqli_stmt::bind_param;
// mysqli_stmt_bind_param.
NOCTIL_RECORDER(record_mysqli_stmt_obj_bind_param);
NOCTIL_RECORDER(record_mysqli_stmt_bind_param);

// Executes: mysqli_stmt::execute; mysqli_stmt_execute and mysqli_execute.
NOCTIL_RECORDER(record_mysqli_stmt_obj_execute);
NOCTIL_RECORDER(record_mysqli_stmt_execute);

// Queries with parameters: mysqli::execute_query; mysqli_execute_query.
NOCTIL_RECORDER(record_mysqli_obj_execute_query);
NOCTIL_RECORDER(record_mysqli_execute_query);

// Closes: mysqli_stmt::close; mysqli_stmt_close; mysqli::close; mysqli_close.
NOCTIL_RECORDER(record_mysqli_stmt_obj_close);
NOCTIL_RECORDER(record_mysqli_stmt_close);
NOCTIL_RECORDER(record_mysqli_obj_close);
NOCTIL_RECORDER(record_mysqli_close);

}  // namespace php_noctil::intercept

#endif  // PHP_NOCTIL_INTERCEPT_MYSQL_RECORDERS_H_
