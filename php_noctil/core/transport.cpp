// php_noctil/core: the extension's side of the datagram writer and the message serialiser.
#include "php_noctil/core/transport.h"

#include <initializer_list>

namespace {

namespace wire = php_noctil::core;

// The severity of every diagnostic of the extension in the interpreter's error log.
constexpr int kLogSeverity = 6;

// Set while a thread's record is destroyed: the error log is not written then.
thread_local bool t_quiet = false;

void LogToErrorLog(const char* line) {
  if (!t_quiet) php_log_err_with_severity(line, kLogSeverity);
}

void* RequestAlloc(size_t size) {
  return emalloc(size);
}

void RequestRelease(void* block) {
  efree(block);
}

const wire::RequestAllocator kRequestHeap{&RequestAlloc, &RequestRelease};

// Takes the pointer by reference and nulls it, so a second release of the same record finds
// nothing to free.
void ReleaseText(char*& text) {
  if (text != nullptr) efree(text);
  text = nullptr;
}

}  // namespace

int32_t send_packet(int32_t kind) {
  noctil_request_area& area = NOCTIL_G(request);
  // The flag changes before the send, so it follows the transaction even when the send fails.
  if (kind == wire::PACKET_REQUEST) area.transaction_open = true;
  if (kind == wire::PACKET_REQUEST_END) area.transaction_open = false;
  wire::WireContext context{area.record,   area.steps,    NOCTIL_G(send), NOCTIL_G(message),
                            NOCTIL_G(udp), NOCTIL_G(msg), kRequestHeap};
  return wire::send_packet(kind, context);
}

void release_step_texts() {
  wire::StepRecords& s = NOCTIL_G(request).steps;
  // A text field missing from this list would keep a pointer into request memory, which the
  // interpreter frees at request end.
  for (char** text : {&s.sql.connection,
                      &s.sql.sql,
                      &s.sql.error_type,
                      &s.sql.error_message,
                      &s.sql.stack,
                      &s.sql.param,
                      &s.db_connect.connection,
                      &s.db_connect.error_type,
                      &s.db_connect.error_message,
                      &s.db_connect.stack,
                      &s.httpc.url,
                      &s.httpc.error_type,
                      &s.httpc.error_message,
                      &s.httpc.stack,
                      &s.curl_multi.text1,
                      &s.curl_multi.text2,
                      &s.error.error_type,
                      &s.error.error_message,
                      &s.msg.title,
                      &s.msg.desc,
                      &s.user_method.method,
                      &s.user_method.stack,
                      &s.internal_method.method,
                      &s.session.method}) {
    ReleaseText(*text);
  }
}

namespace php_noctil {

const core::RequestAllocator& RequestHeap() {
  return kRequestHeap;
}

void OpenTransport() {
  // The sink comes first so that a failure to open the socket can already be logged.
  wire::set_log_sink(&LogToErrorLog);
  // Transaction id 0: no request runs at module start.
  wire::udp_open(NOCTIL_G(udp), 0);
  wire::udp_reset_buffer(NOCTIL_G(send));
}

void StartRequestBuffer(int64_t previous_txid) {
  // previous_txid only labels the log line of a failed send; the buffer is emptied either way.
  wire::udp_send_leftover(NOCTIL_G(send), previous_txid);
}

void CloseTransport() {
  // The order matters: sending needs the open socket, and the sink is removed last so that a
  // failed send still reaches the error log.
  wire::udp_send_leftover(NOCTIL_G(send), NOCTIL_G(request).record.txid);
  wire::udp_close();
  wire::set_log_sink(nullptr);
}

void FlushEndingThread(zend_noctil_globals* globals) {
  // An empty buffer has nothing to send, and after CloseTransport the handle is -1, so a send
  // could only fail.
  if (globals->send.send_offset == 0 || wire::udp_socket_handle() < 0) return;
  // The flag is per thread, so other threads keep logging meanwhile.
  t_quiet = true;
  wire::udp_send_leftover(globals->send, globals->request.record.txid);
  t_quiet = false;
}

}  // namespace php_noctil
