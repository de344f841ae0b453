#include "noctild/agent/trace/trace_services.h"

#include "noctild/agent/secure/param_security.h"
#include "noctild/agent/trace/url_pattern_detector.h"
#include "tessel/util/dateutil/clock.h"

namespace noctild::trace {

TraceServices DefaultTraceServices() {
  // Leaked: tracing may run while static destructors do.
  static StandinTxMeters* const meters = new StandinTxMeters();
  static StandinTxStatusStat* const tx_status = new StandinTxStatusStat();
  static StandinAppContext* const app_context = new StandinAppContext();
  TraceServices s;
  s.meters = meters;
  s.tx_status = tx_status;
  s.app_context = app_context;
  s.texts = &DefaultHashTextSink();
  s.normalize_service = [](std::string_view path) {
    return GetInstanceServiceURLPatternDetector().Normalize(path);
  };
  s.param_key_hash = [] { return secure::GetParamSecurity().KeyHash(); };
  s.system_now = [] { return tessel::dateutil::SystemNow(); };
  s.now = [] { return tessel::dateutil::Now(); };
  return s;
}

}  // namespace noctild::trace
