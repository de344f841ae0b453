#include "php_noctil/intercept/cubrid_odbc_recorders.h"

#include "php_noctil/intercept/connection_list.h"
#include "php_noctil/intercept/request_lists.h"

namespace php_noctil::intercept {

namespace {

// A prepare or query of a library whose calls name their connection first: the old SQL text goes,
// the connection named (when it is a resource or an object) gives the connection text, else the
// previous one stays; then the SQL text of argument 1.
void sql_of_named_connection(core::CallRecord* record, core::CallArgs* args, uint32_t db_type) {
  set_sql_text(nullptr);
  if (const int64_t connection = core::call_arg_handle(record, args, 0)) {
    select_connection(connection, db_type);
  }
  set_sql_text(call_arg(args, 1));
}

}  // namespace

// --- cubrid ----------------------------------------------------------------------------------

NOCTIL_RECORDER(record_cubrid_connect) {
  if (phase == kPhaseAfter) {
    connect_finish_returned(record, DB_CUBRID);
    return;
  }
  connect_start(record, args, count, 0);
}

NOCTIL_RECORDER(record_cubrid_prepare) {
  if (phase == kPhaseAfter) {
    prepare_finish(record, DB_CUBRID);
    return;
  }
  sql_prepare_start(record);
  if (has_args(args, count)) sql_of_named_connection(record, args, DB_CUBRID);
}

NOCTIL_RECORDER(record_cubrid_bind) {
  if (!sql_params_enabled()) return;
  note_active_state(phase, ACTIVE_STATE_SQL);
  // The value under its bind index.
  if (phase == kPhaseBefore && has_args(args, count)) {
    stmt_param_add_keyed(core::call_arg_handle(record, args, 0), DB_CUBRID,
                         core::call_args_array(args), 1, 2);
  }
}

NOCTIL_RECORDER(record_cubrid_execute) {
  if (phase == kPhaseAfter) {
    sql_finish(record, DB_CUBRID);
    return;
  }
  sql_start(record);
  if (!has_args(args, count)) return;
  // A connection with an SQL text, whose connection the step names; or a prepared request (with
  // or without an option), which keeps the text and connection of the last prepare.
  const zval* sql = call_arg(args, 1);
  const bool direct = sql != nullptr && Z_TYPE_P(sql) == IS_STRING;
  const int64_t handle = direct ? select_connection_arg(record, args, 0, DB_CUBRID)
                                : core::call_arg_handle(record, args, 0);
  if (direct) set_sql_text(sql);
  if (!sql_params_enabled()) return;
  if (const StatementParamEntry* entry = stmt_param_find(handle, DB_CUBRID)) {
    set_param_text(&entry->params);
  }
}

NOCTIL_RECORDER(record_cubrid_close_request) {
  if (phase != kPhaseBefore) return;
  stmt_param_remove(core::call_arg_handle(record, args, 0), DB_CUBRID);
}

NOCTIL_RECORDER(record_cubrid_disconnect) {
  if (phase != kPhaseBefore) return;
  // Without a connection argument the newest cubrid connection is released.
  db_connection_remove(core::call_arg_handle(record, args, 0), DB_CUBRID, true);
}

// --- odbc ------------------------------------------------------------------------------------

NOCTIL_RECORDER(record_odbc_connect) {
  if (phase == kPhaseAfter) {
    connect_finish_returned(record, DB_ODBC);
    return;
  }
  connect_start(record, args, count, 0);
}

NOCTIL_RECORDER(record_odbc_exec) {
  if (phase == kPhaseAfter) {
    sql_finish(record, DB_ODBC);
    return;
  }
  sql_start(record);
  if (has_args(args, count)) sql_of_named_connection(record, args, DB_ODBC);
}

NOCTIL_RECORDER(record_odbc_prepare) {
  if (phase == kPhaseAfter) {
    prepare_finish(record, DB_ODBC);
    return;
  }
  sql_prepare_start(record);
  if (has_args(args, count)) sql_of_named_connection(record, args, DB_ODBC);
}

NOCTIL_RECORDER(record_odbc_execute) {
  if (phase == kPhaseAfter) {
    sql_finish(record, DB_ODBC);
    return;
  }
  sql_start(record);
  // The SQL text and connection are those of the last prepare.
  if (has_args(args, count)) set_param_text(call_arg_array(args, 1));
}

NOCTIL_RECORDER(record_odbc_close) {
  if (phase != kPhaseBefore) return;
  db_connection_remove(core::call_arg_handle(record, args, 0), DB_ODBC, true);
}

}  // namespace php_noctil::intercept
