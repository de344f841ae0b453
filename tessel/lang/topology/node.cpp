/*
 * Builds a node's listening and outgoing links from address texts and converts the node to and
 * from bytes. getIPPORT splits a text, the Add methods filter the parts, and ResolveLINK turns
 * what remains into a link for one of the two sets. Listening addresses have to be added before
 * connections, because AddOutter recognises an accepted connection by finding its local end in
 * listen.
 */
#include "tessel/lang/topology/node.h"

#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/util/castutil/castutil.h"

namespace tessel::topology {
namespace {

// The links of a set in order: one walk, so a count written from it matches the links.
std::vector<std::shared_ptr<const LINK>> Links(const hmap::LinkedSet& set) {
  std::vector<std::shared_ptr<const LINK>> out;
  for (auto keys = set.Keys(); keys.HasMoreElements();) {
    hmap::LinkedKeyPtr k = keys.NextKey();
    // Keys of another type are passed over, and so they are missing from the count as well.
    if (auto link = std::dynamic_pointer_cast<const LINK>(k)) out.push_back(std::move(link));
  }
  return out;
}

void WriteLinks(io::DataOutputX& out, const hmap::LinkedSet& set) {
  const auto links = Links(set);
  out.WriteDecimal(static_cast<int64_t>(links.size()));
  for (const auto& l : links) l->ToBytes(out);
}

std::unique_ptr<hmap::LinkedSet> ReadLinks(io::DataInputX& in) {
  auto set = hmap::NewLinkedSet();
  const int64_t n = in.ReadDecimal();
  // Each link takes at least five bytes, so a false count ends at the end of the data.
  for (int64_t i = 0; i < n; ++i) {
    auto link = std::make_shared<LINK>();
    link->ToObject(in);
    // A repeated link still uses up its bytes and its turn in the count, even though the set keeps
    // it once.
    set->Put(link);
  }
  return set;
}

std::string Lines(const hmap::LinkedSet& set) {
  std::string s;
  for (const auto& l : Links(set)) s += "\t\t" + l->ToString() + "\n";
  return s;
}

int32_t PortOf(const std::string& text) {
  return castutil::CInt(text);
}

}  // namespace

std::optional<IPO> getIPPORT(std::string_view text) {
  size_t at = text.rfind(':');
  if (at == std::string_view::npos) at = text.rfind('.');
  if (at == std::string_view::npos) return std::nullopt;
  return IPO{std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

NODE::NODE()
    : Attr(value::NewMapValue()), listen(hmap::NewLinkedSet()), outter(hmap::NewLinkedSet()) {}

void NODE::AddListen(const hmap::StringSet& locals, std::string_view text) {
  const std::optional<IPO> ipo = getIPPORT(text);
  if (!ipo || ipo->IsLocal127()) return;
  const int32_t port = PortOf(ipo->Port);
  // This test must stay ahead of the IPv6 test below, which would otherwise discard the wildcard
  // "::" for its colons.
  if (ipo->IP == "*" || ipo->IP == "0.0.0.0" || ipo->IP == "::") {
    for (auto keys = locals.Keys(); keys.HasMoreElements();) {
      if (LINKPtr link = ResolveLINK(keys.NextString(), port, false)) listen->Put(link);
    }
    return;
  }
  if (ipo->IsIPv6()) return;
  if (LINKPtr link = ResolveLINK(ipo->IP, port, false)) listen->Put(link);
}

void NODE::AddOutter(std::string_view local, std::string_view remote) {
  const std::optional<IPO> l = getIPPORT(local);
  if (!l || l->IsIPv6() || hasListen(l->IP, l->Port)) return;
  const std::optional<IPO> r = getIPPORT(remote);
  if (!r || r->IsIPv6() || r->IsLocal127()) return;
  if (LINKPtr link = ResolveLINK(r->IP, PortOf(r->Port), false)) outter->Put(link);
}

bool NODE::hasListen(std::string_view ip, std::string_view port) const {
  // Looks for the exact address and port, whereas IsAttachable also lets a listen link with port 0
  // match.
  return listen->Contains(CreateLINK(ip, PortOf(std::string(port)), false));
}

bool NODE::IsAttachable(const LINK& link) const {
  for (const auto& l : Links(*listen)) {
    if (l->Include(link)) return true;
  }
  return false;
}

io::Bytes NODE::ToBytes() const {
  if (!Attr) throw io::WriteError("NODE: cannot write an absent Attr map");
  io::DataOutputX out;
  out.WriteByte(0);
  value::WriteMapValue(out, *Attr);
  WriteLinks(out, *listen);
  WriteLinks(out, *outter);
  return out.Release();
}

NODE& NODE::ToObject(std::span<const uint8_t> bytes) {
  io::DataInputX in(bytes);
  in.ReadByte();  // version
  in.ReadByte();  // the map code
  auto attr = value::NewMapValue();
  attr->Read(in);
  // The parts are read into locals and moved into the node only at the end, so a ReadError on the
  // way leaves its old contents in place.
  auto l = ReadLinks(in);
  auto o = ReadLinks(in);
  Attr = std::move(attr);
  listen = std::move(l);
  outter = std::move(o);
  return *this;
}

std::string NODE::ToString() const {
  return Attr->ToString() + " \nlisten\n " + Lines(*listen) + " \noutter\n " + Lines(*outter);
}

std::unique_ptr<NODE> NewNODE() {
  return std::make_unique<NODE>();
}

}  // namespace tessel::topology
