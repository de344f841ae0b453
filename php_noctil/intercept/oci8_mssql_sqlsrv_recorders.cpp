#include "php_noctil/intercept/oci8_mssql_sqlsrv_recorders.h"

#include "php_noctil/intercept/connection_list.h"
#include "php_noctil/intercept/request_lists.h"

extern "C" {
#include "zend_smart_str.h"
}

namespace php_noctil::intercept {

namespace {

// The kept parameters of the statement at argument 0 as the SQL step's parameter text, sorted by
// key first when `sorted`. The statement stays the record's handle_arg for the error texts.
void statement_param_text(core::CallRecord* record, core::CallArgs* args, uint32_t db_type,
                          bool sorted) {
  const int64_t statement = core::call_arg_handle(record, args, 0);
  if (!sql_params_enabled()) return;
  StatementParamEntry* entry = stmt_param_find(statement, db_type);
  if (entry == nullptr) return;
  if (sorted) core::sort_array_numeric(&entry->params, 0);
  set_param_text(&entry->params);
}

// The handle of the connection that sqlsrv_prepare named, kept for its phase 0; 0 when none.
int64_t carried_handle(const core::CallRecord* record) {
  return Z_TYPE(record->carry_value) == IS_LONG ? static_cast<int64_t>(Z_LVAL(record->carry_value))
                                                : 0;
}

// sqlsrv_prepare, phase 0: the parameters kept under the connection move to the statement the
// call returned; without a statement they are dropped.
void move_prepared_params(const core::CallRecord* record) {
  const int64_t connection = carried_handle(record);
  StatementParamEntry* entry = stmt_param_find(connection, DB_SQLSRV);
  if (entry == nullptr) return;
  const int64_t statement = record->recorded != 0 ? value_handle(record->return_value) : 0;
  if (statement == 0 || statement == connection) {
    stmt_param_remove(connection, DB_SQLSRV);
    return;
  }
  // Held here while the entries change: registering the statement may evict the connection's.
  zval params;
  ZVAL_COPY(&params, &entry->params);
  stmt_param_remove(connection, DB_SQLSRV);
  stmt_param_remove(statement, DB_SQLSRV);
  stmt_param_add_range(statement, DB_SQLSRV, &params, 0, -1);
  zval_ptr_dtor(&params);
}

}  // namespace

// --- oci8 ------------------------------------------------------------------------------------

NOCTIL_RECORDER(record_oci_connect) {
  if (phase == kPhaseAfter) {
    connect_finish_returned(record, DB_OCI8);
    return;
  }
  // User and password come first and are never read.
  connect_start(record, args, count, 2);
}

NOCTIL_RECORDER(record_oci_parse) {
  if (phase == kPhaseAfter) {
    prepare_finish(record, DB_OCI8);
    return;
  }
  sql_prepare_start(record);
  select_connection_arg(record, args, 0, DB_OCI8);
  set_sql_text(call_arg(args, 1));
}

NOCTIL_RECORDER(record_oci_bind) {
  if (!sql_params_enabled()) return;
  note_active_state(phase, ACTIVE_STATE_SQL);
  // The bound variable under its placeholder's name.
  if (phase == kPhaseBefore && has_args(args, count)) {
    stmt_param_add_keyed(core::call_arg_handle(record, args, 0), DB_OCI8,
                         core::call_args_array(args), 1, 2);
  }
}

NOCTIL_RECORDER(record_oci_execute) {
  if (phase == kPhaseAfter) {
    sql_finish(record, DB_OCI8);
    return;
  }
  sql_start(record);
  if (has_args(args, count)) statement_param_text(record, args, DB_OCI8, true);
}

NOCTIL_RECORDER(record_oci_free_statement) {
  if (phase != kPhaseBefore || !has_args(args, count)) return;
  stmt_param_remove(core::call_arg_handle(record, args, 0), DB_OCI8);
}

NOCTIL_RECORDER(record_oci_close) {
  if (phase != kPhaseBefore) return;
  db_connection_remove(core::call_arg_handle(record, args, 0), DB_OCI8, false);
}

// --- mssql -----------------------------------------------------------------------------------

NOCTIL_RECORDER(record_mssql_connect) {
  if (phase == kPhaseAfter) {
    connect_finish_returned(record, DB_MSSQL);
    return;
  }
  connect_start(record, args, count, 0);
}

NOCTIL_RECORDER(record_mssql_query) {
  if (phase == kPhaseAfter) {
    sql_finish(record, DB_MSSQL);
    return;
  }
  sql_start(record);
  set_sql_text(call_arg(args, 0));
  if (count < 2) {
    select_connection_by_type(DB_MSSQL);
  } else {
    select_connection_arg(record, args, 1, DB_MSSQL);
  }
}

NOCTIL_RECORDER(record_mssql_init) {
  if (phase == kPhaseAfter) {
    prepare_finish(record, DB_MSSQL);
    return;
  }
  sql_prepare_start(record);
  set_sql_text(call_arg(args, 0));
  if (count < 2) {
    select_connection_by_type(DB_MSSQL);
  } else {
    select_connection_arg(record, args, 1, DB_MSSQL);
  }
}

NOCTIL_RECORDER(record_mssql_bind) {
  if (!sql_params_enabled()) return;
  note_active_state(phase, ACTIVE_STATE_SQL);
  // The variable under the parameter's name.
  if (phase == kPhaseBefore && has_args(args, count)) {
    stmt_param_add_keyed(core::call_arg_handle(record, args, 0), DB_MSSQL,
                         core::call_args_array(args), 1, 2);
  }
}

NOCTIL_RECORDER(record_mssql_execute) {
  if (phase == kPhaseAfter) {
    sql_finish(record, DB_MSSQL);
    return;
  }
  sql_start(record);
  if (has_args(args, count)) statement_param_text(record, args, DB_MSSQL, false);
}

NOCTIL_RECORDER(record_mssql_close) {
  if (phase != kPhaseBefore) return;
  // Without a link the newest mssql connection is released.
  db_connection_remove(core::call_arg_handle(record, args, 0), DB_MSSQL, true);
}

// --- sqlsrv ----------------------------------------------------------------------------------

NOCTIL_RECORDER(record_sqlsrv_connect) {
  if (phase == kPhaseAfter) {
    connect_finish_returned(record, DB_SQLSRV);
    return;
  }
  connect_start(record, args, count, 0);
  if (!has_args(args, count)) return;
  // "server,database": the server when it is a text, the database of the options when they
  // hold one as a text; no other option (user, password) is read.
  const zval* server = call_arg(args, 0);
  const zval* options = call_arg_array(args, 1);
  const zval* database = options != nullptr
                             ? zend_hash_str_find_deref(Z_ARRVAL_P(options), ZEND_STRL("Database"))
                             : nullptr;
  smart_str text{};
  if (server != nullptr && Z_TYPE_P(server) == IS_STRING) smart_str_append(&text, Z_STR_P(server));
  if (database != nullptr && Z_TYPE_P(database) == IS_STRING) {
    smart_str_appendc(&text, ',');
    smart_str_append(&text, Z_STR_P(database));
  }
  set_connect_text(text.s != nullptr ? ZSTR_VAL(text.s) : "",
                   text.s != nullptr ? ZSTR_LEN(text.s) : 0);
  smart_str_free(&text);
}

NOCTIL_RECORDER(record_sqlsrv_prepare) {
  if (phase == kPhaseAfter) {
    prepare_finish(record, DB_SQLSRV);
    if (sql_params_enabled()) move_prepared_params(record);
    return;
  }
  sql_prepare_start(record);
  if (!has_args(args, count)) return;
  set_sql_text(nullptr);
  const int64_t connection = core::call_arg_handle(record, args, 0);
  if (connection != 0) {
    ZVAL_LONG(&record->carry_value, connection);
    select_connection(connection, DB_SQLSRV);
  }
  set_sql_text(call_arg(args, 1));
  zval* params = call_arg_array(args, 2);
  if (sql_params_enabled() && params != nullptr) {
    // Kept under the connection until the call returns the statement they belong to.
    stmt_param_remove(connection, DB_SQLSRV);
    stmt_param_add_range(connection, DB_SQLSRV, params, 0, -1);
  }
}

NOCTIL_RECORDER(record_sqlsrv_query) {
  if (phase == kPhaseAfter) {
    sql_finish(record, DB_SQLSRV);
    return;
  }
  sql_start(record);
  if (!has_args(args, count)) return;
  set_sql_text(nullptr);
  const int64_t connection = core::call_arg_handle(record, args, 0);
  if (connection != 0) select_connection(connection, DB_SQLSRV);
  set_sql_text(call_arg(args, 1));
  set_param_text(call_arg_array(args, 2));
}

NOCTIL_RECORDER(record_sqlsrv_execute) {
  if (phase == kPhaseAfter) {
    sql_finish(record, DB_SQLSRV);
    return;
  }
  sql_start(record);
  if (has_args(args, count)) statement_param_text(record, args, DB_SQLSRV, false);
}

NOCTIL_RECORDER(record_sqlsrv_close) {
  if (phase != kPhaseBefore) return;
  db_connection_remove(core::call_arg_handle(record, args, 0), DB_SQLSRV, true);
}

}  // namespace php_noctil::intercept
