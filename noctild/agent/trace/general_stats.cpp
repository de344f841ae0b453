/*
 * Feeds one ended transaction into the general statistics tables. AddTransaction checks the switch
 * and the context field behind a table, works out the key, and lets the table hand its counting
 * record to a callback that adds the transaction. On the way it fills the login and caller fields
 * of the TxRecord, so it changes the record as well as the tables. Where a key is the hash of a
 * text, that text is announced before the row is counted.
 */
#include "noctild/agent/trace/general_stats.h"

#include <string>

#include "noctild/agent/config/config.h"
#include "noctild/agent/trace/tx_handlers.h"
#include "tessel/util/hash/hash.h"

namespace noctild::trace {

namespace {

using tessel::hash::HashStr;

}  // namespace

void GeneralStatsFeed::AddTransaction(const TraceContext& c, tessel::service::TxRecord& r) {
  const config::Config& conf = config::GetConfig();
  const bool error = c.Error != 0;
  const int32_t service = r.Service;
  // A table may hand back a null record, in which case the transaction goes uncounted there. The
  // ip-url table has its own callback below because it judges errors by the record's level.
  const auto count = [&](stat::TimeCount* rec) {
    if (rec != nullptr) stat::CountTransaction(*rec, error, r.Elapsed);
  };

  if (conf.StatIPURLEnabled && c.RemoteIp != 0) {
    tables_.ip_url->GetService(c.RemoteIp, service, [&](stat::TimeCount* rec) {
      if (rec != nullptr) {
        stat::CountTransaction(*rec, r.ErrorLevel >= tessel::service::WARNING, r.Elapsed);
      }
    });
  }
  if (!c.Login.empty()) {
    r.Login = HashStr(c.Login);
    texts_.SendHashText(kTextLogin, r.Login, c.Login);
    if (conf.StatLoginEnabled) tables_.login->GetService(r.Login, service, count);
  }
  if (conf.StatDomainEnabled && c.HttpHostHash != 0) {
    tables_.domain->GetService(c.HttpHostHash, service, count);
  }
  if (conf.StatRefererEnabled && c.Referer != 0) {
    tables_.referer->GetService(RefererKey(c), service, count);
  }
  if (conf.StatMtraceEnabled && c.McallerPcode != 0) {
    int32_t spec = 0;
    if (!c.McallerSpec.empty()) {
      spec = HashStr(c.McallerSpec);
      texts_.SendHashText(stat::kTextMtraceSpec, spec, c.McallerSpec);
    }
    // The hash in the context counts only when the URL text is there too; with an empty text the
    // key and the record both get 0.
    const int32_t caller_url = c.McallerUrl.empty() ? 0 : c.McallerUrlHash;
    r.McallerPcode = c.McallerPcode;
    r.McallerSpec = spec;
    r.McallerUrl = caller_url;
    tables_.mt->GetService(
        stat::MtraceKEY(c.McallerPcode, c.McallerOkind, spec, caller_url, service), count);
  }
}

int32_t GeneralStatsFeed::RefererKey(const TraceContext& c) {
  const int32_t format = config::GetConfig().StatRefererFormat;
  // Without a parsed URL, or with a format other than 1 to 3, the key is the start's hash and no
  // text is announced. This check also means the default branch below is reached by format 3
  // alone.
  if ((format != 1 && format != 2 && format != 3) || !c.RefererURL) return c.Referer;
  const tessel::urlutil::URL& url = *c.RefererURL;
  std::string text;
  switch (format) {
    case 1:
      text = url.Domain();
      break;
    case 2:
      text = url.DomainPath();
      break;
    default:
      text = url.Path();
      break;
  }
  const int32_t key = HashStr(text);
  texts_.SendHashText(kTextReferer, key, text);
  return key;
}

}  // namespace noctild::trace
