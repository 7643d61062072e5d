// Base64 with the URL-safe alphabet and no padding (RFC 4648 section 5), as
// JWS and the session cookie write it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wgbox::web {

std::string Base64Url(std::string_view in);
std::optional<std::string> FromBase64Url(std::string_view in);

}  // namespace wgbox::web
