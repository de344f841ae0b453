#include "php_noctil/intercept/pdo_pgsql_recorders.h"

#include "php_noctil/intercept/connection_list.h"
#include "php_noctil/intercept/request_lists.h"

namespace php_noctil::intercept {

namespace {

// A statement the call returned starts without kept parameters: an object handle is reused once
// its object is freed, and the new statement must not show the old one's bindings.
void forget_returned_statement(const core::CallRecord* record, uint32_t db_type) {
  if (!sql_params_enabled()) return;
  if (const int64_t statement = value_handle(record->return_value)) {
    stmt_param_remove(statement, db_type);
  }
}

// The statement's own SQL text (its queryString, read from the object's slot), when it has one;
// otherwise the text of the last prepare stays.
void take_statement_sql(const core::CallRecord* record) {
  const zval* query = core::declared_property(record->object, ZEND_STRL("queryString"));
  if (query != nullptr && Z_TYPE_P(query) == IS_STRING) set_sql_text(query);
}

// The pgsql calls take an optional connection first: with at least `with_link` arguments the
// connection is argument 0 and the call's own arguments follow it. Returns where they start.
uint32_t pg_select_connection(core::CallRecord* record, core::CallArgs* args, uint32_t count,
                              uint32_t with_link) {
  if (count < with_link) {
    select_connection_by_type(DB_PGSQL);
    return 0;
  }
  select_connection_arg(record, args, 0, DB_PGSQL);
  return 1;
}

}  // namespace

NOCTIL_RECORDER(record_pdo_construct) {
  if (phase == kPhaseAfter) {
    connect_finish(record, DB_PDO);
    return;
  }
  connect_start(record, args, count, 0);
  // Registered before the call: a failing constructor leaves its object registered.
  if (has_args(args, count)) db_connection_add(record->object_id, connect_text(), DB_PDO);
}

NOCTIL_RECORDER(record_pdo_query) {
  if (phase == kPhaseAfter) {
    forget_returned_statement(record, DB_PDO);
    sql_finish(record, DB_PDO);
    return;
  }
  sql_start(record);
  set_sql_text(has_args(args, count) ? call_arg(args, 0) : nullptr);
  if (has_args(args, count)) select_connection(record->object_id, DB_PDO);
}

NOCTIL_RECORDER(record_pdo_prepare) {
  if (phase == kPhaseAfter) {
    forget_returned_statement(record, DB_PDO);
    prepare_finish(record, DB_PDO);
    return;
  }
  sql_prepare_start(record);
  set_sql_text(has_args(args, count) ? call_arg(args, 0) : nullptr);
  if (has_args(args, count)) select_connection(record->object_id, DB_PDO);
}

NOCTIL_RECORDER(record_pdo_stmt_execute) {
  if (phase == kPhaseAfter) {
    sql_finish(record, DB_PDO);
    return;
  }
  sql_start(record);
  take_statement_sql(record);
  if (!sql_params_enabled()) return;
  if (!has_args(args, count)) {
    // The bound values, in the order of their positions or names.
    if (StatementParamEntry* entry = stmt_param_find(record->object_id, DB_PDO)) {
      core::sort_array_numeric(&entry->params, 0);
      set_param_text(&entry->params);
    }
  } else if (zval* params = call_arg_array(args, 0)) {
    // An execute's own parameters replace the statement's.
    set_param_text(params);
    stmt_param_remove(record->object_id, DB_PDO);
    stmt_param_add_range(record->object_id, DB_PDO, params, 0, -1);
  }
}

NOCTIL_RECORDER(record_pdo_stmt_bind) {
  if (!sql_params_enabled()) return;
  note_active_state(phase, ACTIVE_STATE_SQL);
  // The value under the position or name the script bound it to; a variable bound by reference
  // stays linked, so the execute shows its value then.
  if (phase == kPhaseBefore && has_args(args, count)) {
    stmt_param_add_keyed(record->object_id, DB_PDO, core::call_args_array(args), 0, 1);
  }
}

NOCTIL_RECORDER(record_pg_connect) {
  if (phase == kPhaseAfter) {
    connect_finish_returned(record, DB_PGSQL);
    return;
  }
  connect_start(record, args, count, 0);
}

NOCTIL_RECORDER(record_pg_query) {
  if (phase == kPhaseAfter) {
    sql_finish(record, DB_PGSQL);
    return;
  }
  sql_start(record);
  const uint32_t at = pg_select_connection(record, args, count, 2);
  set_sql_text(call_arg(args, at));
}

NOCTIL_RECORDER(record_pg_query_params) {
  if (phase == kPhaseAfter) {
    sql_finish(record, DB_PGSQL);
    return;
  }
  sql_start(record);
  const uint32_t at = pg_select_connection(record, args, count, 3);
  set_sql_text(call_arg(args, at));
  set_param_text(call_arg_array(args, at + 1));
}

NOCTIL_RECORDER(record_pg_prepare) {
  if (phase == kPhaseAfter) {
    prepare_finish(record, DB_PGSQL);
    return;
  }
  sql_prepare_start(record);
  // The statement's name comes before its SQL text and is not kept.
  const uint32_t at = pg_select_connection(record, args, count, 3);
  set_sql_text(call_arg(args, at + 1));
}

NOCTIL_RECORDER(record_pg_execute) {
  if (phase == kPhaseAfter) {
    sql_finish(record, DB_PGSQL);
    return;
  }
  sql_start(record);
  if (!has_args(args, count)) return;
  // The SQL text and connection are those the last prepare left (the statement's name is not
  // matched); the connection argument is kept for the error texts only.
  uint32_t at = 0;
  if (count >= 3) {
    core::call_arg_handle(record, args, 0);
    at = 1;
  }
  set_param_text(call_arg_array(args, at + 1));
}

NOCTIL_RECORDER(record_pg_close) {
  if (phase != kPhaseBefore) return;
  // Without a connection argument the newest pgsql connection is released.
  db_connection_remove(core::call_arg_handle(record, args, 0), DB_PGSQL, true);
}

}  // namespace php_noctil::intercept
