// A message-done to be sent later from the worker thread, as the link's router and plugin zero
// queue them: heap, zero-filled, freed by the completion that sends it.
#pragma once

#include <stdint.h>

struct MessageDoneItem {
  uint32_t msgIdDone;
  uint32_t statusCode;
  void* connection;  // the link connection the payload came on, handed back unchanged
};
