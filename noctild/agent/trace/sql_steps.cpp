// Database steps: connections (type 2), SQL statements (4, and 14 with bound parameters) and
// result-set fetches (15), with the SQL meter and the SQL statistics they feed.
#include <memory>
#include <type_traits>
#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/agent/trace/transaction_record.h"
#include "noctild/agent/trace/tx_handlers.h"
#include "tessel/lang/pack/stat_math.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/util/hash/hash.h"

namespace noctild::trace {

namespace {

namespace udp = tessel::udp;
namespace st = tessel::step;
using tessel::hash::HashStr;
using tessel::pack::WrapAdd;

// The statement method of a SQL step from the normaliser's type letter.
uint8_t Xtype(uint8_t type) {
  if (type == 'S') return st::SQL_XTYPE_METHOD_QUERY;
  if (type == 'U') return st::SQL_XTYPE_METHOD_UPDATE;
  // Whatever is neither S nor U lands here, inserts and deletes among them.
  return st::SQL_XTYPE_METHOD_EXECUTE;
}

// Types 4 and 14: the step, the transaction's SQL figures, the meter and the statistics.
template <class Pack>
void ProfileSqlMessage(TxScope& s, const Pack& m) {
  // The bound form reads m.Param and the plain form m.Fetch. With if constexpr the other branch is
  // discarded, so neither pack needs the other's field.
  constexpr bool kBound = std::is_same_v<Pack, udp::UdpTxSqlParamPack>;
  TraceServices& svc = s.services();
  const config::Config& conf = config::GetConfig();
  if constexpr (kBound) svc.texts->SendHashText(kTextSql, HashStr(m.Sql), m.Sql);

  auto step = std::make_shared<st::SqlStepX>();
  StepPrologue(*step, m);
  step->Dbc = HashStr(m.Dbc);
  step->Elapsed = m.Elapsed;
  const ParsedSql p = svc.escape_sql(m.Sql);
  step->Hash = p.Sql;
  step->Xtype = Xtype(p.Type);

  TraceContext* c = s.GetContext(m.Txid);
  // Without a live transaction there is no profile to add to: the statement and its error go to
  // the statistics under service 0, and the meter is not fed.
  if (c == nullptr) {
    const ErrorPtr error = CountedError(s, m);
    svc.stats.sql->AddSqlTime(0, step->Dbc, step->Hash, step->Elapsed, error != nullptr);
    if (error) svc.stats.error->AddError(*error, error->ErrorMessage, 0, false, {}, 0, 0);
    return;
  }

  step->SetStartTime(StepStartTime(m, *c));
  if (conf.ProfileSqlParamEnabled) {
    // One key is held for both values, so P1 and P2 cannot end up under different keys if the
    // service's key changes in between.
    const std::shared_ptr<const secure::ParamKey> key = svc.param_key();
    // Carried through both calls, so Pcrc covers the literals first and then the bound values.
    uint8_t check = 0;
    step->P1 = toParamBytes(key.get(), p.Param(), check);
    if constexpr (kBound) {
      if (!m.Param.empty()) step->P2 = toParamBytes(key.get(), m.Param, check);
    }
    step->Pcrc = check;
  }
  if (conf.ProfileSqlResourceEnabled) {
    step->StartCpu = static_cast<int32_t>(WrapSub(m.Cpu, c->StartCpu));
    step->StartMem = WrapSub(m.Mem, c->StartMalloc);
  }
  // Must run before Error is read below: it can set the step's error, from this message or from an
  // earlier one kept waiting in the context.
  TakeStepErrors(s, m, *c, *step);

  // The statement has finished: its hash moves from active to executed, and the active marks are
  // cleared.
  c->ExecutedSqlhash = c->ActiveSqlhash;
  c->ActiveSqlhash = 0;
  c->ActiveDbc = 0;
  c->SqlCount = WrapAdd<int32_t>(c->SqlCount, 1);
  c->SqlTime = WrapAdd<int32_t>(c->SqlTime, step->Elapsed);
  if constexpr (!kBound) {
    c->RsCount = WrapAdd<int32_t>(c->RsCount, m.Fetch);
    c->RsTime = 0;
  }

  const bool error = step->Error != 0;
  svc.meters->AddSql(step->Dbc, step->Elapsed, error);
  svc.stats.sql->AddSqlTime(c->ServiceHash, step->Dbc, step->Hash, step->Elapsed, error);
  if constexpr (!kBound) {
    svc.meters->AddSqlFetch(m.Fetch, 0);
    svc.stats.sql->AddFetch(step->Dbc, step->Hash, m.Fetch, 0);
  }
  // Kept aside because the step is moved into the profile before the text is announced.
  const int32_t dbc = step->Dbc;
  if (error) {
    c->Profile->AddHeavy(std::move(step));
  } else {
    c->Profile->Add(std::move(step));
  }
  svc.texts->SendHashText(kTextDbc, dbc, m.Dbc);
}

}  // namespace

tessel::io::Bytes toParamBytes(const secure::ParamKey* key, std::string_view text, uint8_t& check) {
  // With no usable key the value is dropped instead of being passed on in plain form, and the fold
  // gathered so far is reset to 0.
  if (key == nullptr || key->Key().empty()) {
    check = 0;
    return {};
  }
  tessel::io::Bytes bytes(text.begin(), text.end());
  // Encrypts in place and folds the plain bytes into check without resetting it. With the one-byte
  // key 0x01, "ab" becomes 60 63 and check 03; a following "c" becomes 62 and check 60.
  key->Encrypt(bytes, check);
  return bytes;
}

void profileSql(TxScope& s, const udp::UdpTxSqlPack& m) {
  ProfileSqlMessage(s, m);
}

void profileSqlParam(TxScope& s, const udp::UdpTxSqlParamPack& m) {
  ProfileSqlMessage(s, m);
}

void profileResultSet(TxScope& s, const udp::UdpTxResultSetPack& m) {
  TraceServices& svc = s.services();
  auto step = std::make_shared<st::ResultSetStep>();
  StepPrologue(*step, m);
  step->Dbc = HashStr(m.Dbc);
  step->Elapsed = m.Elapsed;
  step->Fetch = m.Fetch;
  step->SqlHash = svc.escape_sql(m.Sql).Sql;

  TraceContext* c = s.GetContext(m.Txid);
  if (c == nullptr) {
    // A fetch outside a live transaction still counts in the statistics, but reaches neither the
    // meter nor the text sink.
    svc.stats.sql->AddFetch(step->Dbc, step->SqlHash, step->Fetch, step->Elapsed);
    return;
  }
  step->SetStartTime(StepStartTime(m, *c));
  c->FetchCount = WrapAdd<int32_t>(c->FetchCount, step->Fetch);
  c->FetchTime = WrapAdd<int64_t>(c->FetchTime, step->Elapsed);
  svc.meters->AddSqlFetch(step->Fetch, step->Elapsed);
  svc.stats.sql->AddFetch(step->Dbc, step->SqlHash, step->Fetch, step->Elapsed);
  const int32_t dbc = step->Dbc;
  c->Profile->Add(std::move(step));
  svc.texts->SendHashText(kTextDbc, dbc, m.Dbc);
}

void profileDBC(TxScope& s, const udp::UdpTxDbcPack& m) {
  TraceContext* c = s.GetContext(m.Txid);
  // Stricter than the SQL and result-set handlers: without a live transaction the connection
  // leaves no trace, not even an error count.
  if (c == nullptr) return;
  TraceServices& svc = s.services();
  auto step = std::make_shared<st::DBCStep>();
  StepPrologue(*step, m);
  step->Hash = HashStr(m.Dbc);
  svc.texts->SendHashText(kTextDbc, step->Hash, m.Dbc);
  svc.texts->SendHashText(kTextMethod, step->Hash, m.Dbc);
  step->SetStartTime(StepStartTime(m, *c));
  step->Elapsed = m.Elapsed;
  if (!m.ErrorType.empty()) {
    profileErrorStep(s, ErrorRecord(s, m), *c);
    // The step is keyed by the trimmed and cut text, while the record passed on above is built
    // from the message itself. For 300 characters the step hashes the first 200 and the
    // transaction's error key uses the full 300, so the two differ.
    const std::string_view message = TrimCut(m.ErrorMessage, kConnErrorBytes);
    step->Error = HashStr(message);
    svc.texts->SendHashText(kTextError, step->Error, message);
  }
  c->DbcTime = WrapAdd<int32_t>(c->DbcTime, step->Elapsed);
  if (step->Error != 0) {
    c->Profile->AddHeavy(std::move(step));
  } else {
    c->Profile->Add(std::move(step));
  }
}

}  // namespace noctild::trace
