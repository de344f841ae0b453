// php_noctil/intercept: the recorders of the cubrid functions (DbType 90) and of the odbc
// functions (110).
//
// Connections are keyed by the handle of the value a connect returns; later calls name theirs
// first. A connection text is the host, or the connection URL or data source string, with its
// password masked; user and password arguments are never read. cubrid's bound parameters are kept
// under the request (statement) handle. Each recorder follows the protocol of recorder.h.
#ifndef PHP_NOCTIL_INTERCEPT_CUBRID_ODBC_RECORDERS_H_
#define PHP_NOCTIL_INTERCEPT_CUBRID_ODBC_RECORDERS_H_

#include "php_noctil/intercept/recorder.h"

namespace php_noctil::intercept {

// cubrid: the connects (cubrid_connect, cubrid_pconnect and their _with_url forms);
// cubrid_prepare; cubrid_bind; cubrid_execute (of a connection with an SQL text, or of a prepared
// request, which reports the last prepare's text and connection); cubrid_close_prepare and
// cubrid_close_request; cubrid_disconnect.
NOCTIL_RECORDER(record_cubrid_connect);
NOCTIL_RECORDER(record_cubrid_prepare);
NOCTIL_RECORDER(record_cubrid_bind);
NOCTIL_RECORDER(record_cubrid_execute);
NOCTIL_RECORDER(record_cubrid_close_request);
NOCTIL_RECORDER(record_cubrid_disconnect);

// odbc: odbc_connect and odbc_pconnect; odbc_exec and odbc_do; odbc_prepare; odbc_execute (its
// parameters sent whatever the parameter switch says); odbc_close.
NOCTIL_RECORDER(record_odbc_connect);
NOCTIL_RECORDER(record_odbc_exec);
NOCTIL_RECORDER(record_odbc_prepare);
NOCTIL_RECORDER(record_odbc_execute);
NOCTIL_RECORDER(record_odbc_close);

}  // namespace php_noctil::intercept

#endif  // PHP_NOCTIL_INTERCEPT_CUBRID_ODBC_RECORDERS_H_
