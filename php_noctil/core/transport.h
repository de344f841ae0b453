// php_noctil/core: the extension's side of the datagram writer and the message serialiser.
//
// The wire layer (udp_writer.h, message.h) works on plain records; this part hands it the calling
// thread's records in ext_globals, request-heap memory for the texts that a sent message consumes,
// and routes its diagnostic lines to the interpreter's error log at severity 6.
#ifndef PHP_NOCTIL_CORE_TRANSPORT_H_
#define PHP_NOCTIL_CORE_TRANSPORT_H_

#include <cstdint>

#include "php_noctil/core/php_noctil.h"

// Builds the message of `kind` (a php_noctil::core::PacketKind) from the calling thread's records
// and hands it to the thread's send buffer. 0 when handed over or nothing was to be sent, -1 after
// a logged failed send. Called on the request's own thread, between request start and end.
int32_t send_packet(int32_t kind);

// Releases every text of the thread's step records (request memory) and unsets it.
void release_step_texts();

namespace php_noctil {

// Allocation on the interpreter's request heap.
const core::RequestAllocator& RequestHeap();

// Module start: routes the diagnostics to the error log, opens the process's socket to the agent
// (a failure is logged and the module runs on; every later send then fails and is logged) and
// empties the starting thread's send buffer.
void OpenTransport();

// Request start: sends what the previous request of the thread left in its buffer (messages that no
// send rule sent before that request ended) and empties the buffer for the new request.
void StartRequestBuffer(int64_t previous_txid);

// Module shutdown: sends what the starting thread's buffer still holds and closes the socket.
void CloseTransport();

// Thread end (globals_dtor): sends what the ending thread's buffer still holds, without logging,
// since the interpreter may already have torn down the thread's error-log state.
void FlushEndingThread(zend_noctil_globals* globals);

}  // namespace php_noctil

#endif  // PHP_NOCTIL_CORE_TRANSPORT_H_
