// php_noctil/core: the extension's side of the block that the agent shares with every PHP worker.
//
// Per thread: the block's descriptor and the mapped mutex are opened once and kept across requests
// (retried at every request start while the agent has not created them); the 136-byte record is
// mapped for the length of one request. At request start the thread takes the agent's object id
// and switch words; at request start, at request end and whenever a recorded call begins, it moves
// the request's count in the record. Everything is silent: a missing, refused or busy block only
// means that the request runs on its INI settings, or that one count change is skipped. The
// extension never creates either object: only the agent does.
//
// All operations work on the calling thread's ext_globals.
#ifndef PHP_NOCTIL_CORE_SHM_LINK_H_
#define PHP_NOCTIL_CORE_SHM_LINK_H_

#include <cstdint>

#include "php_noctil/core/php_noctil.h"
#include "platform/shm/active_state.h"

// The states of active_state_update; 1 to 4 are passed by the recorders with their phase flag.
using platform::shm::ACTIVE_STATE_DBC;
using platform::shm::ACTIVE_STATE_END;
using platform::shm::ACTIVE_STATE_HTTPC;
using platform::shm::ACTIVE_STATE_PHP;
using platform::shm::ACTIVE_STATE_SOCKET;
using platform::shm::ACTIVE_STATE_SQL;
using platform::shm::ACTIVE_STATE_START;
using platform::shm::ActiveState;

// Opens the block by the name of noctil.shm_key unless it is open; never creates it.
void shm_open();
// Maps the record for this request when the block is open; else the request has no view.
void shm_map();
void shm_unmap();
void shm_close();
// Opens the mutex by the name of noctil.shm_key unless it is open; never creates it.
void shm_mutex_open();
void shm_mutex_close();
// 0 when the mutex was obtained (also from a holder that died), -1 when not open or not obtained.
int shm_mutex_trylock();
// 0 when released, -1 when not open or the release failed.
int shm_mutex_unlock();

// Takes the object id and, for each switch word whose valid bit is set, every setting of that
// word, from the request's view. Reads without the mutex.
void shm_read_config();

// Counts a state change of the request: request start (1, ACTIVE_STATE_START), request end
// (0, ACTIVE_STATE_END), or a recorded call's phase (1 before, 0 after) with its state 1 to 4.
// Never waits: when the mutex is not obtained the change is skipped.
void active_state_update(int begin, ActiveState state);

namespace php_noctil {

// Thread end: closes the descriptor and the mutex mapping that the thread's record holds.
void CloseShmHandles(zend_noctil_globals* globals);

}  // namespace php_noctil

#endif  // PHP_NOCTIL_CORE_SHM_LINK_H_
