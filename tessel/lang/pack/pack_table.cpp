/*
 * Holds the one list that ties a type number to its name and to the function that builds an empty
 * pack of that type. CreatePack and GetPackTypeString walk it from the top and stop at the first
 * row with the number, so a second row for the same number would never be reached. A row's number
 * must equal what the built pack's GetPackType returns, because that is the number written in
 * front of the body and looked up again on reading. Name and constructor are independent: a row
 * can be built and still be named "Unknown".
 */
#include "tessel/lang/pack/pack_table.h"

#include <array>

#include "tessel/lang/pack/active_stack_pack.h"
#include "tessel/lang/pack/composite_pack.h"
#include "tessel/lang/pack/counter_pack.h"
#include "tessel/lang/pack/error_snap_pack1.h"
#include "tessel/lang/pack/event_pack.h"
#include "tessel/lang/pack/extension_pack.h"
#include "tessel/lang/pack/hit_map_pack1.h"
#include "tessel/lang/pack/log_sink_pack.h"
#include "tessel/lang/pack/log_sink_zip_pack.h"
#include "tessel/lang/pack/open/open_mx_pack.h"
#include "tessel/lang/pack/param_pack.h"
#include "tessel/lang/pack/profile_pack.h"
#include "tessel/lang/pack/realtime_user_pack.h"
#include "tessel/lang/pack/server_info_pack.h"
#include "tessel/lang/pack/stat_error_pack.h"
#include "tessel/lang/pack/stat_general_pack.h"
#include "tessel/lang/pack/stat_httpc_pack.h"
#include "tessel/lang/pack/stat_remote_ip_pack.h"
#include "tessel/lang/pack/stat_service_pack.h"
#include "tessel/lang/pack/stat_sql_pack.h"
#include "tessel/lang/pack/stat_user_agent_pack.h"
#include "tessel/lang/pack/tag_count_pack.h"
#include "tessel/lang/pack/tag_log_pack.h"
#include "tessel/lang/pack/text_pack.h"
#include "tessel/lang/pack/zip_pack.h"

namespace tessel::pack {
namespace {

// Gives each pack class a plain function of the same signature, so that its address fits the
// create member of a row. T needs a default constructor and must derive from Pack; the returned
// pointer deletes through the base, which works because Pack's destructor is virtual.
template <class T>
PackPtr Make() {
  return std::make_unique<T>();
}

// Types whose bodies are not in the library yet have no constructor; their rows gain one as the
// bodies land.
constexpr std::array kTable = {
    PackTypeRow{PACK_PARAMETER, "ParamPack", Make<ParamPack>},
    PackTypeRow{PACK_COUNTER_1, "CounterPack1", Make<CounterPack1>},
    PackTypeRow{PACK_PROFILE, "ProfilePack", Make<ProfilePack>},
    PackTypeRow{PACK_PROFILE_STEP_SPLIT, "Unknown", nullptr},
    PackTypeRow{PACK_ACTIVESTACK_1, "ActiveStackPack", Make<ActiveStackPack>},
    PackTypeRow{PACK_TEXT, "TextPack", Make<TextPack>},
    PackTypeRow{PACK_ERROR_SNAP_1, "ErrorSnapPack1", Make<ErrorSnapPack1>},
    PackTypeRow{PACK_STAT_SERVICE, "StatServicePack", Make<StatServicePack>},
    PackTypeRow{PACK_STAT_SERVICE_1, "Unknown", nullptr},
    PackTypeRow{PACK_STAT_GENERAL, "StatGeneralPack", Make<StatGeneralPack>},
    PackTypeRow{PACK_STAT_GENERAL_1, "Unknown", nullptr},
    PackTypeRow{PACK_STAT_SQL, "StatSqlPack", Make<StatSqlPack>},
    PackTypeRow{PACK_STAT_HTTPC, "StatHttpcPack", Make<StatHttpcPack>},
    PackTypeRow{PACK_STAT_ERROR, "StatErrorPack", Make<StatErrorPack>},
    PackTypeRow{PACK_REALTIME_USER, "RealtimeUserPack", Make<RealtimeUserPack>},
    PackTypeRow{PACK_STAT_REMOTE_IP, "StatRemoteIpPack", Make<StatRemoteIpPack>},
    PackTypeRow{PACK_STAT_USER_AGENT, "StatUserAgentPack", Make<StatUserAgentPack>},
    PackTypeRow{PACK_EVENT, "EventPack", Make<EventPack>},
    PackTypeRow{PACK_HITMAP_1, "HitMapPack1", Make<HitMapPack1>},
    PackTypeRow{PACK_EXTENSION, "ExtensionPack", Make<ExtensionPack>},
    PackTypeRow{TAG_COUNT, "TagCountPack", Make<TagCountPack>},
    PackTypeRow{TAG_LOG, "Unknown", Make<TagLogPack>},
    PackTypeRow{PACK_OPEN_MX_PACK, "OpenMxPack", Make<open::OpenMxPack>},
    PackTypeRow{PACK_OPEN_MX_HELP_PACK, "OpenMxHelpPack", Make<open::OpenMxHelpPack>},
    PackTypeRow{PACK_COMPOSITE, "CompositePack", Make<CompositePack>},
    PackTypeRow{PACK_ADDIN_COUNT, "AddinCountPack", nullptr},
    PackTypeRow{PACK_LOGSINK, "LogSinkPack", Make<LogSinkPack>},
    PackTypeRow{PACK_ZIP, "ZipPack", Make<ZipPack>},
    PackTypeRow{PACK_LOGSINK_ZIP, "LogsinkZipPack", Make<LogSinkZipPack>},
    PackTypeRow{PACK_SERVERINFO, "Unknown", Make<ServerInfoPack>},
};

}  // namespace

std::span<const PackTypeRow> PackTable() {
  // The span only points at the array, which is a constant with static lifetime, so callers may
  // keep the span and the names in it for the whole run. Nothing is built on the first call, and
  // reading the rows needs no lock.
  return kTable;
}

}  // namespace tessel::pack
