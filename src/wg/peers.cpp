/*
 * Reads and writes the client store as JSON. loadPeers reads the whole file and hands it to
 * decodePeers, which applies each object member onto a fresh Peer through ApplyMember. savePeers
 * encodes the full list with encodePeers and writes it through ReplaceFile. Each call handles the
 * entire list, so every change is a load, an edit in memory and a save.
 */
#include "wg/peers.h"

#include <cerrno>

#include <fmt/core.h>

#include "core/file.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/text.h"

namespace wgbox::wg {
namespace {

// Used both when the empty file is created and on every save.
constexpr mode_t kPeerFileMode = 0600;

// Keys match in any letter case through EqualFold, and an unknown key is ignored. A type mismatch
// or an unparsable timestamp is an error that stops the whole decode.
Status ApplyMember(Peer& p, const std::string& key, const JsonValue& v) {
  // null leaves a field as it is, as for a missing member.
  if (v.kind == JsonValue::Kind::Null) return {};
  auto str = [&](std::string& field, std::string_view name) { return JsonAssign(field, v, name); };
  auto time = [&](Timestamp& field, std::string_view name) -> Status {
    if (v.kind != JsonValue::Kind::String)
      return Error(fmt::format("cannot read {} into Peer.{} of type time", v.KindName(), name));
    auto t = Timestamp::Parse(v.string);
    if (!t) return std::move(t).error();
    field = *t;
    return {};
  };
  using text::EqualFold;
  if (EqualFold(key, "id")) return str(p.Id, "id");
  if (EqualFold(key, "name")) return str(p.Name, "name");
  if (EqualFold(key, "address")) return str(p.Address, "address");
  if (EqualFold(key, "privateKey")) return str(p.PrivateKey, "privateKey");
  if (EqualFold(key, "preSharedKey")) return str(p.PreSharedKey, "preSharedKey");
  if (EqualFold(key, "createdAt")) return time(p.CreatedAt, "createdAt");
  if (EqualFold(key, "updatedAt")) return time(p.UpdatedAt, "updatedAt");
  if (EqualFold(key, "enabled")) return JsonAssign(p.Enabled, v, "enabled");
  return {};
}

}  // namespace

// program_dir is joined without a separator, so it must end with a slash: "/srv/box/" gives
// "/srv/box/conf/peers.json".
std::string peersPath(std::string_view program_dir) { return std::string(program_dir) + "conf/peers.json"; }

void writePeer(JsonWriter& w, const Peer& p) {
  w.BeginObject();
  w.Key("id").String(p.Id);
  w.Key("name").String(p.Name);
  w.Key("address").String(p.Address);
  w.Key("privateKey").String(p.PrivateKey);
  w.Key("preSharedKey").String(p.PreSharedKey);
  w.Key("createdAt").String(p.CreatedAt.ToString());
  w.Key("updatedAt").String(p.UpdatedAt.ToString());
  w.Key("enabled").Bool(p.Enabled);
  w.EndObject();
}

std::string encodePeers(const std::vector<Peer>& peers) {
  JsonWriter w(" ");
  w.BeginArray();
  for (const Peer& p : peers) writePeer(w, p);
  w.EndArray();
  return w.Take();
}

Result<std::vector<Peer>> decodePeers(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return std::move(doc).error();
  std::vector<Peer> out;
  // A document that is just null decodes as no clients, the same as "[]".
  if (doc->kind == JsonValue::Kind::Null) return out;
  if (doc->kind != JsonValue::Kind::Array)
    return Error(fmt::format("cannot read {} into the list of clients", doc->KindName()));
  for (const JsonValue& item : doc->items) {
    Peer p;
    // A null element still yields a Peer, with empty strings and Enabled false.
    if (item.kind != JsonValue::Kind::Null) {
      if (item.kind != JsonValue::Kind::Object)
        return Error(fmt::format("cannot read {} into a client record", item.KindName()));
      // Members apply in document order, so the last occurrence wins whatever its letter case.
      for (const auto& [key, value] : item.members)
        if (Status st = ApplyMember(p, key, value); !st) return std::move(st).error();
    }
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<Peer>> loadPeers(std::string_view program_dir) {
  std::string path = peersPath(program_dir);
  auto data = ReadFile(path);
  if (!data) {
    // Only a missing file is created; any other read error is returned and the file is left alone.
    if (data.error().code != ENOENT) return std::move(data).error();
    if (Status st = ReplaceFile(path, "[]", kPeerFileMode); !st) return std::move(st).error();
    // New and existing files then take the same decoding path.
    data = std::string("[]");
  }
  return decodePeers(*data);
}

Status savePeers(std::string_view program_dir, const std::vector<Peer>& peers) {
  return ReplaceFile(peersPath(program_dir), encodePeers(peers), kPeerFileMode);
}

}  // namespace wgbox::wg
