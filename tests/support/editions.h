// The built editions as the tests load them, from the folder plughost finds
// (STARVANE_PLUGINS, which ctest sets), and the caption of each one's refusals.
#pragma once

#include <string>

#include "plughost/testing.h"

namespace testeditions {

inline std::string pluginPath(const char* edition) {
  return plughost::defaultPluginDir() + "/" + edition + ".8bi";
}

struct Edition {
  const char* name;
  const char* caption;  // of the module's refusals
};
inline constexpr Edition kEditions[] = {{"Starvane", "Starvane"}, {"StarvaneLegacy", "STARVANE"}};

// The main edition, kept loaded for the whole test run as a host keeps it.
inline plughost::Plugin& mainEdition() {
  static plughost::Plugin plugin(pluginPath("Starvane"));
  return plugin;
}

}  // namespace testeditions
