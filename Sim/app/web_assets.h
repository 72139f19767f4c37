// The web panel's static files, built into the program from Sim/app/web so that it needs nothing
// at run time.
#pragma once

#include <span>
#include <string_view>

namespace evse {

struct WebAsset {
  std::string_view path;  // "/index.html"
  std::string_view content_type;
  std::string_view body;
};

std::span<const WebAsset> web_assets();

}  // namespace evse
