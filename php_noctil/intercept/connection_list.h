// php_noctil/intercept: the per-request list of open database connections, and the choice of the
// connection text that an SQL step carries.
//
// A recorder registers a connection under its key (the handle of the connection's resource or
// object, with the kind of library) when the library opens it, and looks it up by the handle a
// later query passes; a query that names no connection, or one the list does not know, takes the
// newest connection of its library. The list is bounded: a registration beyond the bound drops the
// oldest entry.
//
// Pure C++ without interpreter headers. Entries and texts come from the RequestAllocator given at
// registration (the request heap in the extension), which every entry remembers so that the
// list's release callback can free it. Nothing here is shared between threads: each thread keeps
// its lists in its own globals.
#ifndef PHP_NOCTIL_INTERCEPT_CONNECTION_LIST_H_
#define PHP_NOCTIL_INTERCEPT_CONNECTION_LIST_H_

#include <cstdint>

#include "php_noctil/core/util.h"

namespace php_noctil::intercept {

// The kind of database library a connection or a statement belongs to.
enum DbType : uint32_t {
  DB_MYSQL = 10,
  DB_MYSQLI_OBJECT = 20,  // the mysqli classes; also the statement parameters of both interfaces
  DB_MYSQLI = 22,         // the mysqli functions
  DB_PDO = 30,
  DB_PGSQL = 40,
  DB_OCI8 = 50,
  DB_MSSQL = 60,
  DB_SQLSRV = 70,
  DB_REDIS = 80,
  DB_CUBRID = 90,
  DB_ODBC = 110,
};

// The most bytes of a connection text that an SQL step carries.
inline constexpr size_t kSqlConnectionBound = 4096;

// A per-request list of records, newest first. `count` always equals the number of nodes.
struct RequestList {
  core::ListNode* head;
  int32_t count;
};

// The bound a list keeps to for the configured size: at least one entry, so that a size of 0 or
// less still keeps the newest registration.
int32_t list_bound(int64_t configured_size);

struct DbConnectionEntry {
  int64_t handle_id;  // never 0; an object id may be negative
  uint32_t db_type;
  int32_t ref_count;                   // registrations of this key not yet closed
  char* connection_text;               // owned, as registered (already masked); null when none
  const core::RequestAllocator* heap;  // what the entry and its text were allocated from
};

// Registers (handle_id, db_type). A key already listed with the same text gains a reference; one
// listed with another text is a new connection on a reused handle: it takes the new text and
// starts again at one reference. A new key goes to the head, and when the list is at its bound the
// oldest entry is released first. Nothing happens for handle 0 or when no memory was given.
void db_connection_add(RequestList& list, int64_t bound, int64_t handle_id, const char* text,
                       uint32_t db_type, const core::RequestAllocator& heap);

// Drops one reference of (handle_id, db_type) and releases the entry with its last one. Handle 0
// names no connection: with `by_type` the newest entry of the type is treated so, without it
// nothing happens. A key that is not listed changes nothing.
void db_connection_remove(RequestList& list, int64_t handle_id, uint32_t db_type, bool by_type);

// The entry of (handle_id, db_type), or null.
DbConnectionEntry* db_connection_find(const RequestList& list, int64_t handle_id, uint32_t db_type);
// The newest entry of the type, or null.
DbConnectionEntry* db_connection_find_by_type(const RequestList& list, uint32_t db_type);

// The list's release callback: frees the entry's text and the entry.
void db_connection_release(core::ListNode* node);

// Releases every entry; the list becomes empty.
void db_connection_free_all(RequestList& list, const core::RequestAllocator& heap);

// The connection text of an SQL step: `slot` (an owned text or null, from `heap`) becomes a copy of
// the first kSqlConnectionBound bytes of the text of (handle_id, db_type), or of the newest entry
// of the type when that key is not listed; null when neither is listed or the entry has no text.
void select_connection_text(char*& slot, const RequestList& list, int64_t handle_id,
                            uint32_t db_type, const core::RequestAllocator& heap);
// The same with the newest entry of the type only.
void select_connection_text_by_type(char*& slot, const RequestList& list, uint32_t db_type,
                                    const core::RequestAllocator& heap);

}  // namespace php_noctil::intercept

#endif  // PHP_NOCTIL_INTERCEPT_CONNECTION_LIST_H_
