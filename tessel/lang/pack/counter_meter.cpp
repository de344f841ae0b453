#include "tessel/lang/pack/counter_meter.h"

#include "tessel/lang/pack/records_pack.h"

namespace tessel::pack {

using std::to_string;

std::string TxMeter::ToString() const {
  return records::Line({"[time=", to_string(Time), ", count=", to_string(Count),
                        ", error=", to_string(Error), ", actx=", to_string(Actx), "]"});
}

std::string SqlMeter::ToString() const {
  std::string head = records::Line({"SqlMeter [fetch_count=", to_string(FetchCount),
                                    ", fetch_time=", to_string(FetchTime), "]"});
  head.pop_back();  // the parts of one line: the meter's own line follows after a space
  return head + " " + TxMeter::ToString();
}

std::string HttpcMeter::ToString() const {
  return "HttpcMeter " + TxMeter::ToString();
}

}  // namespace tessel::pack
