// Where the tests find the built plug-ins.
#pragma once

#include <string>

#ifndef PLUGHOST_PLUGIN_DIR
#error "PLUGHOST_PLUGIN_DIR names the build's plug-in folder"
#endif

inline std::string mainPluginPath() { return std::string(PLUGHOST_PLUGIN_DIR) + "/Starvane.8bi"; }
inline std::string legacyPluginPath() { return std::string(PLUGHOST_PLUGIN_DIR) + "/StarvaneLegacy.8bi"; }
