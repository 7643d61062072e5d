// One client as the client list reports it: the stored record without its
// private key, plus the device's live figures for its peer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wg/timestamp.h"

namespace wgbox {
class JsonWriter;
}

namespace wgbox::wg {

struct PeerStatus {
  std::string Id;
  std::string Name;
  std::string Address;
  std::string PublicKey;  // key text
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  bool Enabled = false;
  // The figures below stay zero and null for a client the device does not have.
  std::int64_t PersistentKeepalive = 0;  // nanoseconds; 0 when off
  std::optional<Timestamp> LatestHandshakeAt;  // local zone; empty: none
  std::int64_t TransferRx = 0;
  std::int64_t TransferTx = 0;

  bool operator==(const PeerStatus&) const = default;
};

// The API's JSON forms: one object with the members in field order, and the
// list as an array ("[]" when empty). The writer's indent decides the layout.
void writePeerStatus(JsonWriter& w, const PeerStatus& s);
void writePeerStatuses(JsonWriter& w, const std::vector<PeerStatus>& list);

}  // namespace wgbox::wg
