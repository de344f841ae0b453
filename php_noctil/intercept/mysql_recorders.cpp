#include "php_noctil/intercept/mysql_recorders.h"

#include "php_noctil/core/php_noctil.h"
#include "php_noctil/core/transport.h"
#include "php_noctil/intercept/connection_list.h"
#include "php_noctil/intercept/error_capture.h"
#include "php_noctil/intercept/request_lists.h"

namespace php_noctil::intercept {

namespace {

// The handle of the object the call returned, or 0.
int64_t returned_object(const core::CallRecord* record) {
  const zval* value = record->return_value;
  if (value == nullptr) return 0;
  ZVAL_DEREF(value);
  return Z_TYPE_P(value) == IS_OBJECT ? static_cast<int64_t>(Z_OBJ_HANDLE_P(value)) : 0;
}

// The handle of the object argument at `index`, kept as the record's handle_arg for the error
// texts; 0 when the argument is no object.
int64_t object_arg(core::CallRecord* record, core::CallArgs* args, uint32_t index) {
  return call_arg_object(args, index) != nullptr ? core::call_arg_handle(record, args, index) : 0;
}

// The statement's kept parameters as its parameter text, when it has any entry.
void param_text_of_statement(int64_t handle_id) {
  if (const StatementParamEntry* entry = stmt_param_find(handle_id, DB_MYSQLI_OBJECT)) {
    set_param_text(&entry->params);
  }
}

// An execute with a parameter array: they are this execute's parameters and from now on the
// statement's.
void replace_statement_params(int64_t handle_id, zval* params) {
  set_param_text(params);
  stmt_param_remove(handle_id, DB_MYSQLI_OBJECT);
  stmt_param_add_range(handle_id, DB_MYSQLI_OBJECT, params, 0, -1);
}

// The DB-connection step's text: the link's registered text, the scratch that carries it from a
// statement's creation to its registration.
void take_link_text(const DbConnectionEntry* link) {
  char*& text = NOCTIL_G(request).steps.db_connect.connection;
  if (text != nullptr) efree(text);
  text = link != nullptr && link->connection_text != nullptr ? estrdup(link->connection_text)
                                                             : nullptr;
}

// A mysqli object's connect failed when its call returned false or threw, or when a call that
// returns nothing (the constructor) left the object with a connect error number.
bool object_connect_failed(core::CallRecord* record) {
  if (call_failed(record)) return true;
  if (record->return_value == nullptr || Z_TYPE_P(record->return_value) != IS_NULL) return false;
  zval number;
  const bool failed = core::read_php_property(record->object, "connect_errno", &number) &&
                      zval_get_long(&number) != 0;
  zval_ptr_dtor(&number);
  return failed;
}

}  // namespace

NOCTIL_RECORDER(record_mysql_connect) {
  if (phase == kPhaseBefore) {
    connect_start(record, args, count, 0);
    return;
  }
  connect_finish_returned(record, DB_MYSQL);
}

NOCTIL_RECORDER(record_mysql_query) {
  if (phase == kPhaseAfter) {
    sql_finish(record, DB_MYSQL);
    return;
  }
  sql_start(record);
  // mysql_db_query takes the database first.
  const uint32_t query_at =
      record->function_name != nullptr &&
              zend_string_equals_literal(record->function_name, "mysql_db_query")
          ? 1
          : 0;
  const uint32_t link_at = query_at + 1;
  set_sql_text(has_args(args, count) ? call_arg(args, query_at) : nullptr);
  if (!has_args(args, count)) return;
  if (count <= link_at) {
    select_connection_by_type(DB_MYSQL);
  } else {
    select_connection(core::call_arg_handle(record, args, link_at), DB_MYSQL);
  }
}

NOCTIL_RECORDER(record_mysql_close) {
  if (phase != kPhaseBefore) return;
  // Without a link the newest mysql connection is released.
  db_connection_remove(core::call_arg_handle(record, args, 0), DB_MYSQL, true);
}

NOCTIL_RECORDER(record_mysqli_obj_connect) {
  if (phase == kPhaseBefore) {
    connect_start(record, args, count, 0);
    // Registered before the call: a failed connect leaves its object registered.
    if (has_args(args, count))
      db_connection_add(record->object_id, connect_text(), DB_MYSQLI_OBJECT);
    return;
  }
  connect_finish(record, DB_MYSQLI_OBJECT, object_connect_failed(record));
}

NOCTIL_RECORDER(record_mysqli_connect) {
  if (phase == kPhaseBefore) {
    connect_start(record, args, count, 0);
    return;
  }
  connect_finish_returned(record, DB_MYSQLI);
}

NOCTIL_RECORDER(record_mysqli_real_connect) {
  if (phase == kPhaseBefore) {
    connect_start(record, args, count, 1);
    if (const zend_object* link = call_arg_object(args, 0)) {
      db_connection_add(link->handle, connect_text(), DB_MYSQLI);
    }
    return;
  }
  connect_finish(record, DB_MYSQLI);
}

NOCTIL_RECORDER(record_mysqli_obj_query) {
  if (phase == kPhaseAfter) {
    sql_finish(record, DB_MYSQLI_OBJECT);
    return;
  }
  sql_start(record);
  set_sql_text(has_args(args, count) ? call_arg(args, 0) : nullptr);
  if (has_args(args, count)) select_connection(record->object_id, DB_MYSQLI_OBJECT);
}

NOCTIL_RECORDER(record_mysqli_query) {
  if (phase == kPhaseAfter) {
    sql_finish(record, DB_MYSQLI);
    return;
  }
  sql_start(record);
  set_sql_text(has_args(args, count) ? call_arg(args, 1) : nullptr);
  if (!has_args(args, count)) return;
  if (const int64_t link = object_arg(record, args, 0)) select_connection(link, DB_MYSQLI);
}

NOCTIL_RECORDER(record_mysqli_obj_prepare) {
  if (phase == kPhaseAfter) {
    prepare_finish(record, DB_MYSQLI_OBJECT);
    return;
  }
  sql_prepare_start(record);
  if (!has_args(args, count)) return;
  set_sql_text(call_arg(args, 0));
  // For mysqli_stmt::prepare the object is the statement: its own entry when mysqli::stmt_init
  // registered it, else the newest mysqli object connection.
  select_connection(record->object_id, DB_MYSQLI_OBJECT);
}

NOCTIL_RECORDER(record_mysqli_prepare) {
  if (phase == kPhaseAfter) {
    prepare_finish(record, DB_MYSQLI);
    return;
  }
  sql_prepare_start(record);
  if (!has_args(args, count)) return;
  if (const int64_t link = object_arg(record, args, 0)) select_connection(link, DB_MYSQLI);
  set_sql_text(call_arg(args, 1));
}

NOCTIL_RECORDER(record_mysqli_obj_stmt_init) {
  note_active_state(phase, ACTIVE_STATE_SQL);
  if (phase == kPhaseBefore) {
    record->recorded = 1;
    take_link_text(db_connection_find(record->object_id, DB_MYSQLI_OBJECT));
    return;
  }
  if (record->recorded != 0) {
    db_connection_add(returned_object(record), connect_text(), DB_MYSQLI_OBJECT);
  }
}

NOCTIL_RECORDER(record_mysqli_stmt_init) {
  note_active_state(phase, ACTIVE_STATE_SQL);
  if (phase == kPhaseBefore) {
    record->recorded = 1;
    if (!has_args(args, count)) return;
    const zend_object* link = call_arg_object(args, 0);
    take_link_text(link != nullptr ? db_connection_find(link->handle, DB_MYSQLI) : nullptr);
    return;
  }
  if (record->recorded != 0) db_connection_add(returned_object(record), connect_text(), DB_MYSQLI);
}

NOCTIL_RECORDER(record_mysqli_stmt_obj_bind_param) {
  if (!sql_params_enabled()) return;
  note_active_state(phase, ACTIVE_STATE_SQL);
  // The bound variables follow the type string.
  if (phase == kPhaseBefore && has_args(args, count)) {
    stmt_param_add_range(record->object_id, DB_MYSQLI_OBJECT, core::call_args_array(args), 1, -1);
  }
}

NOCTIL_RECORDER(record_mysqli_stmt_bind_param) {
  if (!sql_params_enabled()) return;
  note_active_state(phase, ACTIVE_STATE_SQL);
  if (phase != kPhaseBefore || !has_args(args, count)) return;
  if (const zend_object* statement = call_arg_object(args, 0)) {
    stmt_param_add_range(statement->handle, DB_MYSQLI_OBJECT, core::call_args_array(args), 2, -1);
  }
}

NOCTIL_RECORDER(record_mysqli_stmt_obj_execute) {
  if (phase == kPhaseAfter) {
    sql_finish(record, DB_MYSQLI_OBJECT);
    return;
  }
  sql_start(record);
  if (!sql_params_enabled()) return;
  if (!has_args(args, count)) {
    param_text_of_statement(record->object_id);
  } else if (zval* params = call_arg_array(args, 0)) {
    replace_statement_params(record->object_id, params);
  }
}

NOCTIL_RECORDER(record_mysqli_stmt_execute) {
  if (phase == kPhaseAfter) {
    sql_finish(record, DB_MYSQLI);
    return;
  }
  sql_start(record);
  if (!has_args(args, count)) return;
  // Kept for the error texts whatever the parameter switch says.
  const int64_t statement = object_arg(record, args, 0);
  if (!sql_params_enabled()) return;
  if (statement != 0) param_text_of_statement(statement);
  if (zval* params = count >= 2 ? call_arg_array(args, 1) : nullptr) {
    replace_statement_params(statement, params);
  }
}

NOCTIL_RECORDER(record_mysqli_obj_execute_query) {
  if (phase == kPhaseAfter) {
    sql_finish(record, DB_MYSQLI_OBJECT);
    return;
  }
  sql_start(record);
  set_sql_text(has_args(args, count) ? call_arg(args, 0) : nullptr);
  if (!has_args(args, count)) return;
  if (count > 1) set_param_text(call_arg_array(args, 1));
  select_connection(record->object_id, DB_MYSQLI_OBJECT);
}

NOCTIL_RECORDER(record_mysqli_execute_query) {
  if (phase == kPhaseAfter) {
    sql_finish(record, DB_MYSQLI);
    return;
  }
  sql_start(record);
  set_sql_text(nullptr);
  if (!has_args(args, count)) return;
  if (const int64_t link = object_arg(record, args, 0)) select_connection(link, DB_MYSQLI);
  set_sql_text(call_arg(args, 1));
  if (count >= 3) set_param_text(call_arg_array(args, 2));
}

// A statement's close also drops the entry its stmt_init registered, so that statements never
// crowd the connections out of the list.
NOCTIL_RECORDER(record_mysqli_stmt_obj_close) {
  if (phase != kPhaseBefore) return;
  stmt_param_remove(record->object_id, DB_MYSQLI_OBJECT);
  db_connection_remove(record->object_id, DB_MYSQLI_OBJECT, false);
}

NOCTIL_RECORDER(record_mysqli_stmt_close) {
  if (phase != kPhaseBefore) return;
  if (const zend_object* statement = call_arg_object(args, 0)) {
    stmt_param_remove(statement->handle, DB_MYSQLI_OBJECT);
    db_connection_remove(statement->handle, DB_MYSQLI, false);
  }
}

NOCTIL_RECORDER(record_mysqli_obj_close) {
  if (phase != kPhaseBefore) return;
  db_connection_remove(record->object_id, DB_MYSQLI_OBJECT, false);
}

NOCTIL_RECORDER(record_mysqli_close) {
  if (phase != kPhaseBefore) return;
  if (const zend_object* link = call_arg_object(args, 0)) {
    db_connection_remove(link->handle, DB_MYSQLI, false);
  }
}

}  // namespace php_noctil::intercept
