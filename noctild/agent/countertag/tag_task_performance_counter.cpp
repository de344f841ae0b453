/*
 * Turns a JSON list of counter definitions into registered performance counters and sends their
 * readings as one hidden pack per set in each period. process() first lets reload() look at the
 * file; a new modification time leads through apply() to reloadCounter(), and only then does
 * Collect() run, so changed definitions are already in the query when it is collected. configs_
 * keeps the definitions last parsed, and sets_ the counters built from them. Throughout, a handle
 * of 0 marks a counter that is not in the query, and with pdh_loaded_ false the same path runs
 * without calling the source.
 */
#include "noctild/agent/countertag/tag_task_performance_counter.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "noctild/agent/config/config.h"
#include "noctild/util/logutil/logutil.h"
#include "noctild/util/sys/process_info.h"
#include "tessel/util/iputil/iputil.h"
#include "tessel/util/panicutil/panicutil.h"

namespace noctild::countertag {

namespace {

using logutil::Println;
using platform::perf::CounterHandle;

struct Replacement {
  std::string_view text;
  std::string_view by;
};
// At one position the first row that matches wins.
constexpr Replacement kSanitized[] = {
    {"/sec", "_persec"}, {"/Sec", "_persec"}, {" ", "_"}, {"%", "Percent"},
    {"\\", ""},          {"#", "sharp"},      {":", "_"},
};

// Lower-case digits without a prefix, so 255 gives "ff". A 32-bit value needs at most 8 digits,
// which fits the buffer with its terminator.
std::string Hex(uint32_t status) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", status);
  return buf;
}

bool IEquals(std::string_view a, std::string_view b) {
  return sys::LowerAscii(a) == sys::LowerAscii(b);
}

// One element of another type rejects the whole list. The exception ends up as the error text of
// ParsePerfCounterJson().
std::vector<std::string> TextList(const nlohmann::json& v, std::string_view key) {
  if (!v.is_array()) throw std::runtime_error(std::string(key) + " is not an array");
  std::vector<std::string> out;
  for (const nlohmann::json& e : v) {
    if (!e.is_string()) throw std::runtime_error(std::string(key) + " holds a non-text");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string Text(const nlohmann::json& v, std::string_view key) {
  if (!v.is_string()) throw std::runtime_error(std::string(key) + " is not a text");
  return v.get<std::string>();
}

}  // namespace

// Scans from left to right and never looks at its own replacements again. "Disk Reads/sec" first
// becomes "Disk_Reads/sec", and at the slash the "/sec" row then gives "Disk_Reads_persec".
std::string sanitizedChars(std::string_view counter) {
  std::string in(sys::TrimBlanks(counter));
  for (char& c : in) {
    if (c == ' ') c = '_';
  }
  std::string out;
  out.reserve(in.size() + 8);
  size_t i = 0;
  while (i < in.size()) {
    bool replaced = false;
    for (const Replacement& r : kSanitized) {
      // substr() shortens its result near the end of the text, so a row longer than what is left
      // simply does not match.
      if (std::string_view(in).substr(i, r.text.size()) == r.text) {
        out += r.by;
        i += r.text.size();
        replaced = true;
        break;
      }
    }
    // A slash not followed by "sec" or "Sec" matches no row and is copied, as in "sec/Read".
    if (!replaced) out += in[i++];
  }
  return out;
}

std::optional<std::vector<ConfigPerfCounter>> ParsePerfCounterJson(std::string_view text,
                                                                   std::string* error) {
  try {
    // A syntax error throws here and takes the same way out as the type checks below.
    const nlohmann::json doc = nlohmann::json::parse(text);
    if (!doc.is_array()) throw std::runtime_error("not a JSON array");
    std::vector<ConfigPerfCounter> out;
    for (const nlohmann::json& item : doc) {
      if (!item.is_object()) throw std::runtime_error("an entry is not an object");
      ConfigPerfCounter c;
      // Keys that match none of the names are ignored, and names that are absent leave the
      // defaults, so an entry of {} is accepted. A null value counts as a wrong type and fails the
      // file.
      for (const auto& [key, value] : item.items()) {
        if (IEquals(key, "CounterSetName")) {
          c.CounterSetName = Text(value, key);
        } else if (IEquals(key, "Category")) {
          c.Category = Text(value, key);
        } else if (IEquals(key, "Single")) {
          if (!value.is_boolean()) throw std::runtime_error(key + " is not a flag");
          c.Single = value.get<bool>();
        } else if (IEquals(key, "Instances")) {
          c.Instances = TextList(value, key);
        } else if (IEquals(key, "Counters")) {
          c.Counters = TextList(value, key);
        }
      }
      out.push_back(std::move(c));
    }
    return out;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return std::nullopt;
  }
}

TagTaskPerformanceCounter::TagTaskPerformanceCounter(
    TagHost& host, std::shared_ptr<platform::perf::PerfCounterSource> pdh)
    : host_(host), pdh_(std::move(pdh)), pdh_loaded_(config::GetConfig().WmiEnabled) {
  // The error text is dropped here; reloadCounter() tries again when it finds the query not open.
  PdhOpen();
}

std::optional<std::string> TagTaskPerformanceCounter::PdhOpen() {
  if (!pdh_loaded_) return std::nullopt;  // nothing to open: every call is a no-op
  const uint32_t status = pdh_->Open();
  if (status != platform::perf::kOk) return "pdhOpen error " + Hex(status);
  Println("NC140017", "TagTaskPerf Open PDH");
  return std::nullopt;
}

std::optional<std::string> TagTaskPerformanceCounter::PdhAddCounter(const std::string& path,
                                                                    CounterHandle& handle) {
  // Cleared first, so that the caller sees 0 also when there is no query to add to.
  handle = 0;
  if (!pdh_loaded_) return std::nullopt;
  const uint32_t status = pdh_->AddCounter(path, handle);
  if (status != platform::perf::kOk) {
    // Whatever the source left in the handle is discarded, because the removal and reading loops
    // take any value but 0 as registered.
    handle = 0;
    return "PdhAddCounter Error " + Hex(status);
  }
  return std::nullopt;
}

// The error text is written only on failure, so the caller must pass an empty string to tell a
// failure from an expansion without instances. With no query the result is empty and no error is
// set.
std::vector<std::string> TagTaskPerformanceCounter::PdhGetAllInstances(const std::string& sample,
                                                                       std::string* error) {
  std::vector<std::string> paths;
  std::vector<std::string> out;
  if (!pdh_loaded_) return out;
  const uint32_t status = pdh_->ExpandWildCardPath(sample, paths);
  if (status != platform::perf::kOk) {
    if (error != nullptr) *error = "ExpandWildCardPath Failed " + Hex(status);
    return out;
  }
  for (const std::string& p : paths) {
    const platform::perf::CounterPath parsed = platform::perf::ParseCounterPath(p);
    if (parsed.ok && parsed.has_instance) out.push_back(parsed.instance);
  }
  return out;
}

// The given pack is not sent on; Collect() takes only its time. It must not be null.
void TagTaskPerformanceCounter::process(std::unique_ptr<tessel::pack::TagCountPack> pack) {
  try {
    // This comes before reload(), so a file changed while the task is off is noticed in the first
    // period after it is on again.
    if (!config::GetConfig().PerfCounterEnabled) return;
    reload();
    tessel::panicutil::Safe("taskperformancecounter", [&] { Collect(*pack); });
  } catch (const std::exception& e) {
    Println("NC140010", " Task Performnance Process Recover ", e.what(), ",stack=", "");
  }
}

void TagTaskPerformanceCounter::reload() {
  try {
    const std::string path = config::GetConfig().PerfCounterJsonPath.Str();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      // The remembered time stays as it was, so a file that comes back with the same modification
      // time is not loaded again.
      if (errno == ENOENT) return;
      throw std::runtime_error(path + ": " + std::strerror(errno));
    }
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    // The remembered time starts at -1, which makes the first file found differ from it and load.
    if (mtime == config_last_mod_time_) return;
    Println("NC140012", "Reload perfcounter.json: ", path);
    // Stored before the load, so a file that cannot be parsed is reported once per modification
    // time and not in every period.
    config_last_mod_time_ = mtime;
    apply();
  } catch (const std::exception& e) {
    Println("NC140013", " Recover", e.what());
  }
}

void TagTaskPerformanceCounter::apply() {
  const std::string path = config::GetConfig().PerfCounterJsonPath.Str();
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    Println("NC140015", "Error load json file=", path, "error=", std::strerror(errno));
  } else {
    std::string error;
    if (std::optional<std::vector<ConfigPerfCounter>> parsed =
            ParsePerfCounterJson(text.str(), &error)) {
      // Replaced only after a full parse; a failed one leaves the earlier definitions in place.
      configs_ = std::move(*parsed);
    } else {
      Println("NC140014", "Parse error file=", path, "error=", error);
    }
  }
  // Runs after a failed load too, rebuilding the sets from the definitions kept and expanding
  // their wildcards anew.
  reloadCounter();
}

std::optional<std::string> TagTaskPerformanceCounter::reloadCounter() {
  // This check stands before any removal, so a failed opening returns with the present sets
  // untouched.
  if (pdh_loaded_ && !pdh_->IsOpen()) {
    if (std::optional<std::string> e = PdhOpen()) return e;
  }
  // The counters of the earlier load leave the query, so a reload never collects them again.
  if (pdh_loaded_) {
    for (const PerfCounterSet& set : sets_) {
      for (const auto& [instance, counters] : set.Instances) {
        for (const PerfCounter& c : counters) {
          if (c.CounterHandle != 0) pdh_->RemoveCounter(c.CounterHandle);
        }
      }
    }
  }
  sets_.clear();
  for (const ConfigPerfCounter& def : configs_) {
    // The first counter name is needed below for the wildcard path, so front() relies on this
    // check.
    if (def.Counters.empty()) continue;
    std::vector<std::string> instances = def.Instances;
    if (def.Single) {
      // The configured instances are ignored. The name serves as the key in the set and as the
      // "instance" tag, but is not part of the counter path.
      instances = {"SingleInstance"};
    } else if (std::any_of(instances.begin(), instances.end(),
                           [](const std::string& i) { return sys::TrimBlanks(i) == "*"; })) {
      // One "*" anywhere in the list stands for the whole list. For set "Processor" and first
      // counter "% Processor Time" the sample is "\Processor(*)\% Processor Time"; the instances
      // found with it are used for all counters of the set.
      const std::string sample = "\\" + def.CounterSetName + "(*)\\" + def.Counters.front();
      std::string error;
      std::vector<std::string> found = PdhGetAllInstances(sample, &error);
      if (!error.empty()) {
        Println("NC140016", "Error PdhGetAllInstances ", error, ",samplePath=", sample);
      } else {
        instances = std::move(found);
      }
    }
    PerfCounterSet set{def.CounterSetName, def.Category, {}};
    for (const std::string& instance : instances) {
      std::vector<PerfCounter> counters;
      for (const std::string& c : def.Counters) {
        PerfCounter pc;
        // A single set gives "\Memory\Available MBytes", one with instances "\Processor(_Total)\%
        // Processor Time".
        pc.CounterPath = def.Single ? "\\" + def.CounterSetName + "\\" + c
                                    : "\\" + def.CounterSetName + "(" + instance + ")\\" + c;
        PdhAddCounter(pc.CounterPath, pc.CounterHandle);  // a failure leaves handle 0
        pc.Counter = sanitizedChars(c);
        counters.push_back(std::move(pc));
      }
      // An instance listed twice keeps its first position but takes the newer counters. The older
      // handles must leave the query here, since nothing would refer to them afterwards.
      auto same = std::find_if(set.Instances.begin(), set.Instances.end(),
                               [&](const auto& e) { return e.first == instance; });
      if (same != set.Instances.end()) {
        for (const PerfCounter& old : same->second) {
          if (old.CounterHandle != 0) pdh_->RemoveCounter(old.CounterHandle);
        }
        same->second = std::move(counters);
      } else {
        set.Instances.emplace_back(instance, std::move(counters));
      }
    }
    // A set that ends up without instances is kept as well and sends a pack with no "instance" tag
    // and no fields.
    sets_.push_back(std::move(set));
  }
  return std::nullopt;
}

void TagTaskPerformanceCounter::Collect(const tessel::pack::TagCountPack& given) {
  if (pdh_loaded_) {
    // One collection serves all sets. A failure is logged and the packs still go out, with
    // whatever values the source can format.
    const uint32_t status = pdh_->Collect();
    if (status != platform::perf::kOk) {
      Println("NC140011", "TagTaskPerformanceCounter Error PdhCollectQueryData", ", ret=", status);
    }
  }
  const config::Config& cfg = config::GetConfig();
  const AgentIdentity id = host_.Identity();
  for (const PerfCounterSet& set : sets_) {
    // Each set needs its own pack because SendHide() takes ownership.
    auto pack = tessel::pack::NewTagCountPack();
    pack->header.Pcode = id.pcode;
    pack->header.Oid = id.oid;
    pack->header.Time = given.header.Time;
    pack->PutTag("oname", id.oname);
    pack->PutTag("onodename", cfg.ONODE_NAME.Str());
    pack->Tags->PutLong("onode", cfg.ONODE);
    pack->PutTag("okindname", cfg.OKIND_NAME.Str());
    pack->Tags->PutLong("okind", cfg.OKIND);
    pack->PutTag("ip", tessel::iputil::ToStringFrInt(id.ip));
    pack->PutTag("public_ip", tessel::iputil::ToStringFrInt(id.public_ip));
    pack->Tags->PutLong("oid", id.oid);
    for (const auto& [instance, counters] : set.Instances) {
      // Each instance overwrites the tag of the one before. It is set ahead of the pdh_loaded_
      // check so that packs without readings carry it too.
      pack->PutTag("instance", instance);
      if (!pdh_loaded_) continue;
      for (const PerfCounter& c : counters) {
        if (c.CounterHandle == 0) continue;
        platform::perf::FormattedValue v;
        // Both the call and the value itself have a status, and a field is put only when both are
        // good; an unreadable counter is thus absent and not 0.
        if (pdh_->Formatted(c.CounterHandle, v) == platform::perf::kOk &&
            v.status == platform::perf::kOk) {
          pack->Put(c.Counter, static_cast<float>(v.value));
        }
      }
    }
    pack->Category = set.Category;
    host_.SendHide(std::move(pack));
  }
}

}  // namespace noctild::countertag
