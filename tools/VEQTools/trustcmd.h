// VEQTools trust: lists, enrols and forgets the appliance's pinned keys, and installs a CA bundle
// for the strict mode (verifyssl and sslrequired).
#pragma once

// argv[1] is "trust". Returns the tool's exit status.
int TrustCommand(int argc, char** argv);
