// Load-testing mode: several agent instances on one machine, told apart by YLTXINSTANCE.
#pragma once

// True and the instance number when YLTXINSTANCE starts with a decimal integer.
bool LoadTestingInstance(int* instance);
