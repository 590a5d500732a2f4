// VEQTools check-permissions: compares the installed agent's folders, files, pipes and markers
// with the owners and modes they must have (the table of docs/security.md), printing one line
// per deviation; with `repair` it also puts each right where it safely can.
#pragma once

// 0 when everything is as it should be (or was repaired), 1 when a deviation remains.
int CheckPermissions(bool repair);
