// Test-only entry of the plugin host: load from a given list text instead of the configured one.
#pragma once

#include "plugins/plugins.h"

AGArray* PluginsLoadList(const HostCallbacks* callbacks, const char* machineId, const char* list);
