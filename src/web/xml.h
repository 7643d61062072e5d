// Just enough XML to bind a request body: the root element's child elements
// with their character data, entities resolved.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace wgbox::web {

Result<std::vector<std::pair<std::string, std::string>>> ParseXmlChildren(std::string_view doc);

}  // namespace wgbox::web
