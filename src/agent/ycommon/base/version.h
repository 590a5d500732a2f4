// The agent's version number, as the usage text, the configuration log, the connect fields and
// the user agent show it. A macro, so that it joins other string literals at compile time.
#pragma once

#define VEQ_AGENT_VERSION "6.4.180"
