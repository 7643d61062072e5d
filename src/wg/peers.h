// The client store: conf/peers.json under the program directory, a JSON array
// of Peer records read and written whole. Nothing here locks: every
// read-change-write runs under WgIface::mu.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "wg/timestamp.h"

namespace wgbox {
class JsonWriter;
}

namespace wgbox::wg {

struct Peer {
  std::string Id;
  std::string Name;
  std::string Address;     // dotted IPv4, no prefix length
  std::string PrivateKey;  // key text
  std::string PreSharedKey;  // kept as found, never sent to the device
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  bool Enabled = false;

  bool operator==(const Peer&) const = default;
};

std::string peersPath(std::string_view program_dir);

// One record as a JSON object, members in field order: the file's element and
// the API's answer to a new client. The writer's indent decides the layout.
void writePeer(JsonWriter& w, const Peer& p);

// The file's exact text: "[]" for no clients, else one-blank indentation, no final newline.
std::string encodePeers(const std::vector<Peer>& peers);
// Member names match in any letter case; unknown members are ignored; a
// missing member leaves its field empty.
Result<std::vector<Peer>> decodePeers(std::string_view text);

// A missing file is created as "[]" with mode 0600. A file that cannot be
// read or decoded is left as it is and its error returned.
Result<std::vector<Peer>> loadPeers(std::string_view program_dir);
// Replaces the file atomically, keeping an existing file's mode (0600 when new).
Status savePeers(std::string_view program_dir, const std::vector<Peer>& peers);

}  // namespace wgbox::wg
