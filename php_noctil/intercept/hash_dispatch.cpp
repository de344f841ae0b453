#include "php_noctil/intercept/hash_dispatch.h"

#include <array>
#include <cstring>
#include <string_view>

#include "php_noctil/core/php_noctil.h"
#include "php_noctil/core/util.h"
#include "php_noctil/intercept/cubrid_odbc_recorders.h"
#include "php_noctil/intercept/curl_recorders.h"
#include "php_noctil/intercept/file_recorders.h"
#include "php_noctil/intercept/hook_table.h"
#include "php_noctil/intercept/method_recorders.h"
#include "php_noctil/intercept/mysql_recorders.h"
#include "php_noctil/intercept/oci8_mssql_sqlsrv_recorders.h"
#include "php_noctil/intercept/pdo_pgsql_recorders.h"
#include "php_noctil/intercept/redis_recorders.h"

namespace php_noctil::intercept {

namespace {

constexpr uint64_t kInterpreterBit = uint64_t{1} << 63;

struct GateName {
  std::string_view name;
  HookClass hook_class;
};

struct DispatchName {
  std::string_view full_name;
  HookClass hook_class;
  Recorder recorder;  // null: the call is hooked but makes no step (fclose)
};

constexpr HookClass kSql = HookClass::kSql;
constexpr HookClass kHttpc = HookClass::kHttpc;
constexpr HookClass kSocket = HookClass::kSocket;
constexpr HookClass kFile = HookClass::kFile;
constexpr HookClass kSession = HookClass::kSession;

// The bare names that the first gate admits by the interpreter's hash of a function's or method's
// own name. A method name admits that method of every class; the dispatch sorts them out by full
// name. Beyond the dispatch table's function names, it admits the method names of its rows, so
// that every row can be reached.
// clang-format off
constexpr GateName kGateNames[] = {
  {"mysql_connect", kSql}, {"mysql_pconnect", kSql}, {"mysql_query", kSql},
  {"mysql_db_query", kSql}, {"mysql_close", kSql},
  {"mysqli_connect", kSql}, {"mysqli_real_connect", kSql}, {"mysqli_query", kSql},
  {"mysqli_real_query", kSql}, {"mysqli_prepare", kSql}, {"mysqli_execute", kSql},
  {"mysqli_execute_query", kSql}, {"mysqli_close", kSql}, {"mysqli_stmt_init", kSql},
  {"mysqli_stmt_prepare", kSql}, {"mysqli_stmt_execute", kSql}, {"mysqli_stmt_bind_param", kSql},
  {"mysqli_stmt_close", kSql},
  {"pg_connect", kSql}, {"pg_pconnect", kSql}, {"pg_query", kSql}, {"pg_prepare", kSql},
  {"pg_execute", kSql}, {"pg_send_query", kSql}, {"pg_send_prepare", kSql},
  {"pg_send_execute", kSql}, {"pg_close", kSql},
  {"pg_query_params", kSql}, {"pg_send_query_params", kSql},
  {"oci_connect", kSql}, {"oci_new_connect", kSql}, {"oci_pconnect", kSql}, {"ocilogon", kSql},
  {"ocinlogon", kSql}, {"ociplogon", kSql}, {"oci_parse", kSql}, {"ociparse", kSql},
  {"oci_execute", kSql}, {"ociexecute", kSql}, {"oci_bind_by_name", kSql},
  {"ocibindbyname", kSql}, {"oci_bind_array_by_name", kSql}, {"oci_free_statement", kSql},
  {"ocifreestatement", kSql}, {"oci_close", kSql}, {"ocilogoff", kSql},
  {"mssql_connect", kSql}, {"mssql_pconnect", kSql}, {"mssql_query", kSql}, {"mssql_init", kSql},
  {"mssql_bind", kSql}, {"mssql_execute", kSql}, {"mssql_close", kSql},
  {"sqlsrv_connect", kSql}, {"sqlsrv_prepare", kSql}, {"sqlsrv_query", kSql},
  {"sqlsrv_execute", kSql}, {"sqlsrv_close", kSql},
  {"cubrid_connect", kSql}, {"cubrid_pconnect", kSql}, {"cubrid_connect_with_url", kSql},
  {"cubrid_pconnect_with_url", kSql}, {"cubrid_prepare", kSql}, {"cubrid_execute", kSql},
  {"cubrid_bind", kSql}, {"cubrid_close_prepare", kSql}, {"cubrid_close_request", kSql},
  {"cubrid_disconnect", kSql},
  {"odbc_connect", kSql}, {"odbc_pconnect", kSql}, {"odbc_do", kSql}, {"odbc_exec", kSql},
  {"odbc_prepare", kSql}, {"odbc_execute", kSql}, {"odbc_close", kSql},
  {"__construct", kSql}, {"real_connect", kSql}, {"connect", kSql}, {"pconnect", kSql},
  {"query", kSql}, {"real_query", kSql}, {"exec", kSql}, {"prepare", kSql}, {"execute", kSql},
  {"execute_query", kSql}, {"stmt_init", kSql}, {"bind_param", kSql}, {"bind_value", kSql},
  {"close", kSql}, {"get", kSql}, {"set", kSql}, {"mget", kSql}, {"mset", kSql},
  {"bindParam", kSql}, {"bindValue", kSql}, {"command", kSql}, {"rawcommand", kSql},
  {"curl_init", kHttpc}, {"curl_setopt", kHttpc}, {"curl_setopt_array", kHttpc},
  {"curl_exec", kHttpc}, {"curl_multi_exec", kHttpc}, {"curl_multi_select", kHttpc},
  {"curl_multi_close", kHttpc},
  {"socket_connect", kSocket}, {"fsockopen", kSocket}, {"pfsockopen", kSocket},
  {"file", kFile}, {"fopen", kFile}, {"fclose", kFile}, {"file_get_contents", kFile},
  {"file_put_contents", kFile},
  {"session_start", kSession}, {"session_write_close", kSession},
};

// The full names (case as the interpreter stores them) that have a recorder on this route: the
// same recorders as the handler wrappers'.
constexpr DispatchName kDispatchNames[] = {
  {"mysql_connect", kSql, record_mysql_connect}, {"mysql_pconnect", kSql, record_mysql_connect},
  {"mysql_query", kSql, record_mysql_query}, {"mysql_db_query", kSql, record_mysql_query},
  {"mysql_close", kSql, record_mysql_close},
  {"mysqli::__construct", kSql, record_mysqli_obj_connect},
  {"mysqli::mysqli", kSql, record_mysqli_obj_connect},
  {"mysqli::real_connect", kSql, record_mysqli_obj_connect},
  {"mysqli_connect", kSql, record_mysqli_connect},
  {"mysqli_real_connect", kSql, record_mysqli_real_connect},
  {"mysqli::query", kSql, record_mysqli_obj_query},
  {"mysqli::real_query", kSql, record_mysqli_obj_query},
  {"mysqli_query", kSql, record_mysqli_query}, {"mysqli_real_query", kSql, record_mysqli_query},
  {"mysqli::prepare", kSql, record_mysqli_obj_prepare},
  {"mysqli_stmt::prepare", kSql, record_mysqli_obj_prepare},
  {"mysqli_prepare", kSql, record_mysqli_prepare},
  {"mysqli_stmt_prepare", kSql, record_mysqli_prepare},
  {"mysqli::stmt_init", kSql, record_mysqli_obj_stmt_init},
  {"mysqli_stmt_init", kSql, record_mysqli_stmt_init},
  {"mysqli_stmt::bind_param", kSql, record_mysqli_stmt_obj_bind_param},
  {"mysqli_stmt_bind_param", kSql, record_mysqli_stmt_bind_param},
  {"mysqli_stmt::execute", kSql, record_mysqli_stmt_obj_execute},
  {"mysqli_stmt_execute", kSql, record_mysqli_stmt_execute},
  {"mysqli_execute", kSql, record_mysqli_stmt_execute},
  {"mysqli::execute_query", kSql, record_mysqli_obj_execute_query},
  {"mysqli_execute_query", kSql, record_mysqli_execute_query},
  {"mysqli_stmt::close", kSql, record_mysqli_stmt_obj_close},
  {"mysqli_stmt_close", kSql, record_mysqli_stmt_close},
  {"mysqli::close", kSql, record_mysqli_obj_close},
  {"mysqli_close", kSql, record_mysqli_close},
  {"PDO::__construct", kSql, record_pdo_construct},
  {"PDO::exec", kSql, record_pdo_query}, {"PDO::query", kSql, record_pdo_query},
  {"PDO::prepare", kSql, record_pdo_prepare},
  {"PDOStatement::execute", kSql, record_pdo_stmt_execute},
  {"PDOStatement::bindParam", kSql, record_pdo_stmt_bind},
  {"PDOStatement::bindValue", kSql, record_pdo_stmt_bind},
  {"pg_connect", kSql, record_pg_connect}, {"pg_pconnect", kSql, record_pg_connect},
  {"pg_query", kSql, record_pg_query}, {"pg_send_query", kSql, record_pg_query},
  {"pg_query_params", kSql, record_pg_query_params},
  {"pg_send_query_params", kSql, record_pg_query_params},
  {"pg_prepare", kSql, record_pg_prepare}, {"pg_send_prepare", kSql, record_pg_prepare},
  {"pg_execute", kSql, record_pg_execute}, {"pg_send_execute", kSql, record_pg_execute},
  {"pg_close", kSql, record_pg_close},
  {"oci_connect", kSql, record_oci_connect}, {"oci_new_connect", kSql, record_oci_connect},
  {"oci_pconnect", kSql, record_oci_connect}, {"ocilogon", kSql, record_oci_connect},
  {"ocinlogon", kSql, record_oci_connect}, {"ociplogon", kSql, record_oci_connect},
  {"oci_parse", kSql, record_oci_parse}, {"ociparse", kSql, record_oci_parse},
  {"oci_bind_by_name", kSql, record_oci_bind}, {"ocibindbyname", kSql, record_oci_bind},
  {"oci_bind_array_by_name", kSql, record_oci_bind},
  {"oci_execute", kSql, record_oci_execute}, {"ociexecute", kSql, record_oci_execute},
  {"oci_free_statement", kSql, record_oci_free_statement},
  {"ocifreestatement", kSql, record_oci_free_statement},
  {"oci_close", kSql, record_oci_close}, {"ocilogoff", kSql, record_oci_close},
  {"mssql_connect", kSql, record_mssql_connect}, {"mssql_pconnect", kSql, record_mssql_connect},
  {"mssql_query", kSql, record_mssql_query}, {"mssql_init", kSql, record_mssql_init},
  {"mssql_bind", kSql, record_mssql_bind}, {"mssql_execute", kSql, record_mssql_execute},
  {"mssql_close", kSql, record_mssql_close},
  {"sqlsrv_connect", kSql, record_sqlsrv_connect}, {"sqlsrv_prepare", kSql, record_sqlsrv_prepare},
  {"sqlsrv_query", kSql, record_sqlsrv_query}, {"sqlsrv_execute", kSql, record_sqlsrv_execute},
  {"sqlsrv_close", kSql, record_sqlsrv_close},
  {"cubrid_connect", kSql, record_cubrid_connect}, {"cubrid_pconnect", kSql, record_cubrid_connect},
  {"cubrid_connect_with_url", kSql, record_cubrid_connect},
  {"cubrid_pconnect_with_url", kSql, record_cubrid_connect},
  {"cubrid_prepare", kSql, record_cubrid_prepare}, {"cubrid_bind", kSql, record_cubrid_bind},
  {"cubrid_execute", kSql, record_cubrid_execute},
  {"cubrid_close_prepare", kSql, record_cubrid_close_request},
  {"cubrid_close_request", kSql, record_cubrid_close_request},
  {"cubrid_disconnect", kSql, record_cubrid_disconnect},
  {"odbc_connect", kSql, record_odbc_connect}, {"odbc_pconnect", kSql, record_odbc_connect},
  {"odbc_do", kSql, record_odbc_exec}, {"odbc_exec", kSql, record_odbc_exec},
  {"odbc_prepare", kSql, record_odbc_prepare}, {"odbc_execute", kSql, record_odbc_execute},
  {"odbc_close", kSql, record_odbc_close},
  {"Redis::connect", kSql, record_redis_connect}, {"Redis::pconnect", kSql, record_redis_connect},
  {"Redis::get", kSql, record_redis_command}, {"Redis::set", kSql, record_redis_command},
  {"Redis::mget", kSql, record_redis_command}, {"Redis::mset", kSql, record_redis_command},
  {"Redis::command", kSql, record_redis_command},
  {"Redis::rawcommand", kSql, record_redis_command},
  {"Redis::close", kSql, record_redis_close},
  {"curl_init", kHttpc, record_curl_init}, {"curl_setopt", kHttpc, record_curl_setopt},
  {"curl_setopt_array", kHttpc, record_curl_setopt_array}, {"curl_exec", kHttpc, record_curl_exec},
  {"curl_multi_exec", kHttpc, record_curl_multi}, {"curl_multi_select", kHttpc, record_curl_multi},
  {"curl_multi_close", kHttpc, record_curl_multi_close},
  {"file", kFile, record_file_call}, {"fopen", kFile, record_file_call},
  {"file_get_contents", kFile, record_file_call}, {"file_put_contents", kFile, record_file_call},
  {"fclose", kFile, record_fclose},
  {"socket_connect", kSocket, record_socket_connect},
  {"fsockopen", kSocket, record_fsockopen}, {"pfsockopen", kSocket, record_fsockopen},
  {"session_start", kSession, record_session}, {"session_write_close", kSession, record_session},
};
// clang-format on

// A table sorted by hash (as unsigned: many hashes have bit 63 set), built at compile time.
template <size_t N>
struct HashIndex {
  std::array<uint64_t, N> hashes{};
  std::array<uint16_t, N> rows{};  // the row of each hash in its name table
};

template <size_t N>
constexpr HashIndex<N> sorted_index(const std::array<uint64_t, N>& hashes) {
  HashIndex<N> index;
  for (size_t i = 0; i < N; ++i) {
    index.hashes[i] = hashes[i];
    index.rows[i] = static_cast<uint16_t>(i);
  }
  for (size_t i = 1; i < N; ++i) {  // insertion sort: a few hundred steps at compile time
    for (size_t j = i; j > 0 && index.hashes[j - 1] > index.hashes[j]; --j) {
      std::swap(index.hashes[j - 1], index.hashes[j]);
      std::swap(index.rows[j - 1], index.rows[j]);
    }
  }
  return index;
}

template <size_t N>
constexpr bool collision_free(const HashIndex<N>& index) {
  for (size_t i = 1; i < N; ++i) {
    if (index.hashes[i - 1] == index.hashes[i]) return false;
  }
  return true;
}

template <size_t N>
constexpr size_t count_top_bit(const HashIndex<N>& index) {
  size_t n = 0;
  for (const uint64_t h : index.hashes) n += (h & kInterpreterBit) != 0 ? 1 : 0;
  return n;
}

constexpr auto gate_hashes() {
  std::array<uint64_t, std::size(kGateNames)> hashes{};
  for (size_t i = 0; i < hashes.size(); ++i) {
    hashes[i] = core::dispatch_hash_of(kGateNames[i].name) | kInterpreterBit;
  }
  return hashes;
}

constexpr auto dispatch_hashes() {
  std::array<uint64_t, std::size(kDispatchNames)> hashes{};
  for (size_t i = 0; i < hashes.size(); ++i) {
    hashes[i] = core::dispatch_hash_of(kDispatchNames[i].full_name);
  }
  return hashes;
}

constexpr auto kGateIndex = sorted_index(gate_hashes());

// The first gate runs on every internal call, so its hashes are also kept in an open-addressed
// table (linear probing, at most a quarter full): an unhooked name costs one or two loads instead
// of a binary search. Empty slots hold 0, which no interpreter hash is (bit 63 is always set).
constexpr size_t kGateSlots = 512;

struct GateSet {
  std::array<uint64_t, kGateSlots> hashes{};
  std::array<uint16_t, kGateSlots> rows{};
};

constexpr size_t gate_slot(uint64_t hash) {
  return static_cast<size_t>(hash ^ (hash >> 29)) & (kGateSlots - 1);
}

constexpr GateSet gate_set() {
  GateSet set;
  const auto hashes = gate_hashes();
  for (size_t i = 0; i < hashes.size(); ++i) {
    size_t slot = gate_slot(hashes[i]);
    while (set.hashes[slot] != 0) slot = (slot + 1) & (kGateSlots - 1);
    set.hashes[slot] = hashes[i];
    set.rows[slot] = static_cast<uint16_t>(i);
  }
  return set;
}

constexpr GateSet kGateSet = gate_set();
static_assert(std::size(kGateNames) * 4 <= kGateSlots);

// The gate row of an interpreter hash, or -1.
int find_gate_row(uint64_t hash) {
  for (size_t slot = gate_slot(hash);; slot = (slot + 1) & (kGateSlots - 1)) {
    const uint64_t at = kGateSet.hashes[slot];
    if (at == hash) return kGateSet.rows[slot];
    if (at == 0) return -1;
  }
}
constexpr auto kDispatchIndex = sorted_index(dispatch_hashes());

static_assert(std::size(kDispatchNames) == 121);
static_assert(collision_free(kGateIndex), "two gate names share an interpreter hash");
static_assert(collision_free(kDispatchIndex), "two full names share a dispatch hash");
// More than half the hashes have bit 63 set: a signed order would misplace them.
static_assert(count_top_bit(kDispatchIndex) == 67);

// The row of `hash` in a sorted index, or -1.
template <size_t N>
int find_row(const HashIndex<N>& index, uint64_t hash) {
  size_t low = 0;
  size_t high = N;
  while (low < high) {
    const size_t mid = (low + high) / 2;
    const uint64_t at = index.hashes[mid];
    if (at == hash) return index.rows[mid];
    if (at < hash) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return -1;
}

bool class_enabled(HookClass hook_class) {
  switch (hook_class) {
    case HookClass::kSql:
      return NOCTIL_G(ext_profile_sql_enabled);
    case HookClass::kHttpc:
      return NOCTIL_G(ext_profile_httpc_enabled);
    case HookClass::kSocket:
      return NOCTIL_G(ext_profile_socket_enabled);
    case HookClass::kFile:
      return NOCTIL_G(profile_file_enabled);
    case HookClass::kSession:
      return NOCTIL_G(profile_session_enabled);
  }
  return false;
}

bool has_full_name(const core::CallRecord* record) {
  return record != nullptr && record->function_name != nullptr;
}

// dispatch_hooked_call as a recorder, for record_around.
NOCTIL_RECORDER(dispatch_recorder) {
  dispatch_hooked_call(record, args, count, phase);
}

}  // namespace

bool is_hooked_function(uint64_t interpreter_hash) {
  if (!recording()) return false;
  const int row = find_gate_row(interpreter_hash);
  return row >= 0 && class_enabled(kGateNames[row].hook_class);
}

bool is_hooked_call(core::CallRecord* record) {
  if (!has_full_name(record) || !recording()) return false;
  const int row = find_row(kDispatchIndex, core::call_dispatch_hash(record));
  return row >= 0 && class_enabled(kDispatchNames[row].hook_class);
}

int dispatch_hooked_call(core::CallRecord* record, core::CallArgs* args, uint32_t count,
                         int phase) {
  if (!has_full_name(record)) return 0;
  if (phase == kPhaseBefore) NOCTIL_G(request).record.prof_ifunc_count += 1;
  const int row = find_row(kDispatchIndex, core::call_dispatch_hash(record));
  // A hooked name whose class is switched off is recorded as any other internal call.
  if (row >= 0 && class_enabled(kDispatchNames[row].hook_class)) {
    const Recorder recorder = kDispatchNames[row].recorder;
    if (recorder != nullptr) recorder(record, args, count, phase);
    return 1;
  }
  record_internal_method(record, args, count, phase);
  return 1;
}

int method_step_gate(core::CallRecord* record, core::CallArgs* args, uint32_t count, int phase) {
  if (!has_full_name(record)) return 0;
  if (NOCTIL_G(profile_method_enabled) && recording()) {
    record_user_method(record, args, count, phase);
  }
  return 1;
}

bool has_dispatch_row(uint64_t dispatch_hash) {
  return find_row(kDispatchIndex, dispatch_hash) >= 0;
}

void visit_hook_names(VisitHookName visit, void* context) {
  const auto gate = gate_hashes();
  for (size_t i = 0; i < gate.size(); ++i) {
    visit(kGateNames[i].name.data(), kGateNames[i].name.size(), gate[i], false, context);
  }
  const auto full = dispatch_hashes();
  for (size_t i = 0; i < full.size(); ++i) {
    const std::string_view name = kDispatchNames[i].full_name;
    visit(name.data(), name.size(), full[i], true, context);
  }
}

uint64_t interpreter_hash(const zend_string* name) {
  const zend_ulong stored = ZSTR_H(name);
  return stored != 0 ? static_cast<uint64_t>(stored)
                     : static_cast<uint64_t>(zend_inline_hash_func(ZSTR_VAL(name), ZSTR_LEN(name)));
}

void record_engine_call(zend_execute_data* execute_data, zval* return_value, RunCall run) {
  if (!recording()) {
    run(execute_data, return_value);
    return;
  }
  zend_execute_data* const current = EG(current_execute_data);
  NOCTIL_G(request).record.ifunc_count += 1;
  const zend_string* name = current != nullptr && current->func != nullptr
                                ? current->func->common.function_name
                                : nullptr;
  const bool hooked = name != nullptr && is_hooked_function(interpreter_hash(name));
  if (!hooked && !NOCTIL_G(profile_internal_method_enabled)) {
    run(execute_data, return_value);
    return;
  }
  // A call that a handler wrapper records is left to it.
  if (hooked && runs_override_wrapper(current->func)) {
    run(execute_data, return_value);
    return;
  }
  core::CallRecord record;
  core::build_call_record(&record, current);
  if (record.function_name == nullptr ||
      (!is_hooked_call(&record) && !NOCTIL_G(profile_internal_method_enabled))) {
    core::release_call_record(&record);
    run(execute_data, return_value);
    return;
  }
  record_around(&record, dispatch_recorder, current, true, return_value,
                [&] { run(execute_data, return_value); });
}

}  // namespace php_noctil::intercept
