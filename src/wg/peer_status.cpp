/*
 * Writes a PeerStatus as one JSON object, its members in field order with timestamps as their
 * ToString text, and a list as an array of such objects. latestHandshakeAt is written as null when
 * there is no handshake, so every object carries that key.
 */
#include "wg/peer_status.h"

#include "core/json_writer.h"

namespace wgbox::wg {

void writePeerStatus(JsonWriter& w, const PeerStatus& s) {
  w.BeginObject();
  w.Key("id").String(s.Id);
  w.Key("name").String(s.Name);
  w.Key("address").String(s.Address);
  w.Key("publicKey").String(s.PublicKey);
  w.Key("createdAt").String(s.CreatedAt.ToString());
  w.Key("updatedAt").String(s.UpdatedAt.ToString());
  w.Key("enabled").Bool(s.Enabled);
  w.Key("persistentKeepalive").Int(s.PersistentKeepalive);
  w.Key("latestHandshakeAt");
  if (s.LatestHandshakeAt) {
    w.String(s.LatestHandshakeAt->ToString());
  } else {
    w.Null();
  }
  w.Key("transferRx").Int(s.TransferRx);
  w.Key("transferTx").Int(s.TransferTx);
  w.EndObject();
}

void writePeerStatuses(JsonWriter& w, const std::vector<PeerStatus>& list) {
  w.BeginArray();
  for (const PeerStatus& s : list) writePeerStatus(w, s);
  w.EndArray();
}

}  // namespace wgbox::wg
