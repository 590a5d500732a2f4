// The open link on the event loop: the client's one read or write wait, sending the send buffer,
// reading into the read buffer, heartbeats after a quiet read time-out, and the wake-up that
// sends what other threads pack.
#include "link/TalvorAgentLink.h"

#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/lock.h"
#include "base/ystring.h"
#include "config/veqconfig.h"
#include "files/dirs.h"
#include "link/TalvorAgentLink_private.h"
#include "log/ylog.h"

using namespace agentlink;

namespace {

// Waits until the link socket can take more data; false after `seconds` or on an error.
bool WaitWritable(int seconds) {
  if (me->socket < 0) return false;
  pollfd pfd{me->socket, POLLOUT, 0};
  int rc;
  do {
    rc = poll(&pfd, 1, std::max(seconds, 1) * 1000);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && !(pfd.revents & (POLLERR | POLLNVAL));
}

// Self-pipe from the threads that pack into the send buffer to the event loop. Created once and
// kept for the life of the process, so a late wake-up from another thread never meets a closed
// descriptor; each pass has its own event on the read end.
int s_wakePipe[2] = {-1, -1};
std::mutex s_wakePipeMutex;
event* s_wakeEvent = nullptr;
// Set while a wake-up byte waits in the pipe: later packers need not write another one.
std::atomic<bool> s_wakePending{false};

// Seconds a write may wait for a full socket: the write time-out, or the short stop deadline.
int s_sendWaitSeconds = 0;

// curl_easy_send of the whole rest or part of it. "Try again" (a full socket, or TLS wanting
// to finish a record) waits for the socket within the write time-out instead of failing.
CURLcode SendSome(CURL* curl, const uint8_t* data, size_t size, size_t* sent) {
  int wait = s_sendWaitSeconds > 0 ? s_sendWaitSeconds : ConfigGetInt("wto", 0);
  time_t deadline = time(nullptr) + std::max(wait, 1);
  for (;;) {
    *sent = 0;
    CURLcode code = curl_easy_send(curl, data, size, sent);
    if (code != CURLE_AGAIN) return code;
    if (time(nullptr) >= deadline || !WaitWritable(static_cast<int>(deadline - time(nullptr)))) {
      return CURLE_AGAIN;
    }
  }
}

// One write step of ClientSendBuffer; false when the step failed.
bool WriteStep(LinkClient* client, const uint8_t* data, size_t size, size_t* sent) {
  *sent = 0;
  if (me->asyncSmurf) {
    if (me->socket == -1 || !me->curl) {
      LogMsgEx(&g_ls, LOG_VERBOSE, "wait_for", "-- server has dropped connection ...");
      return false;
    }
    CURLcode code = SendSome(me->curl.get(), data, size, sent);
    if (code != CURLE_OK) {
      LogMsgEx(&g_ls, LOG_VERBOSE, "Smurf_write_ASYNC", "%s", LinkErrorText(code).c_str());
    }
    hex_dump("Smurf_write_ASYNC", data, size);
    return code == CURLE_OK;
  }
  CURL* curl = GetCurlConnectData(client);
  if (!curl) {
    LogMsgEx(&g_ls, LOG_VERBOSE, "_Curl_write",
             "No connection data associated with this socket >>%d<<", client->socket);
    LogMsgEx(&g_ls, LOG_VERBOSE, "Smurf_write_SYNC", "fd:%d, dataSize: %d, (%s), errno -- (%s)",
             me->socket, static_cast<int>(size), "no connection", ErrnoText(errno).c_str());
    hex_dump("Smurf_write_SYNC", data, size);
    return false;
  }
  CURLcode code = SendSome(curl, data, size, sent);
  if (code == CURLE_OK) {
    hex_dump("Smurf_write_SYNC", data, *sent);
    return true;
  }
  int error = errno;
  LogMsgEx(&g_ls, LOG_VERBOSE, "_Curl_write", "Client socket >%d< failed write (%d bytes written)",
           me->socket, static_cast<int>(*sent));
  LogMsgEx(&g_ls, LOG_VERBOSE, "Smurf_write_SYNC", "fd:%d, dataSize: %d, (%s), errno -- (%s)",
           me->socket, static_cast<int>(size), LinkErrorText(code).c_str(),
           ErrnoText(error).c_str());
  hex_dump("Smurf_write_SYNC", data, size);
  return false;
}

enum class ReadResult { kData, kNoDataYet, kClosed, kError };

// One read into the free room of the read buffer.
ReadResult ReadStep(LinkClient* client, uint8_t* dst, size_t room, size_t* got, CURLcode* code) {
  *got = 0;
  *code = CURLE_OK;
  YarrierBuffer* rb = client->readBuffer;
  if (me->asyncSmurf) {
    bool dropped = true;
    for (int check = 0; check < 8; ++check) {
      if (me->socket != -1 && me->curl) {
        dropped = false;
        break;
      }
      LogMsgEx(&g_ls, LOG_VERBOSE, "wait_for", "-- server has dropped connection ...");
    }
    if (dropped) {
      *code = CURLE_AGAIN;
      return ReadResult::kError;
    }
    *code = curl_easy_recv(me->curl.get(), dst, room, got);
    if (*code != CURLE_OK && *code != CURLE_AGAIN) {
      LogMsgEx(&g_ls, LOG_VERBOSE, "Smurf_read_ASYNC",
               "fd:%d, allocatedSize: %d, (%s), errno -- (%s)", me->socket,
               static_cast<int>(rb->capacity), LinkErrorText(*code).c_str(),
               ErrnoText(errno).c_str());
    }
    hex_dump("Smurf_read_ASYNC", dst, *got);
  } else {
    CURL* curl = GetCurlConnectData(client);
    if (!curl) {
      LogMsgEx(&g_ls, LOG_VERBOSE, "_Curl_read",
               "No connection data associated with this socket >>%d<<", client->socket);
      *code = CURLE_UNSUPPORTED_PROTOCOL;  // 1
      return ReadResult::kError;
    }
    *code = curl_easy_recv(curl, dst, room, got);
    if (*code == CURLE_OK && *got == 0) {
      LogMsgEx(&g_ls, LOG_VERBOSE, "_Curl_read", "Client socket failed read (%d bytes read)", 0);
    } else if (*code != CURLE_OK && *code != CURLE_AGAIN) {
      int error = errno;
      LogMsgEx(&g_ls, LOG_VERBOSE, "_Curl_read", "Client socket failed read [curl] (%d): %s", *code,
               LinkErrorText(*code).c_str());
      LogMsgEx(&g_ls, LOG_VERBOSE, "Smurf_read_SYNC",
               "fd:%d, allocatedSize: %d, (%s), errno -- (%s)\n", me->socket,
               static_cast<int>(rb->capacity), LinkErrorText(*code).c_str(),
               ErrnoText(error).c_str());
    }
    hex_dump("Smurf_read_SYNC", dst, *got);
  }
  // TLS often has no complete record yet when the socket turns readable: wait for the rest.
  if (*code == CURLE_AGAIN) return ReadResult::kNoDataYet;
  if (*code != CURLE_OK) return ReadResult::kError;
  return *got == 0 ? ReadResult::kClosed : ReadResult::kData;
}

bool HasPending(LinkClient* client) {
  ScopedLock lock(client->sendLock);
  return lock.held() && client->sendBuffer->length > 0;
}

// The loop's side of the wake-up: sends what other threads packed for the current client.
void OnWake(evutil_socket_t fd, short, void*) {
  uint8_t drain[64];
  while (read(fd, drain, sizeof drain) > 0) {
  }
  // Cleared after the drain and before the send: whatever is packed from here on wakes the loop
  // again, whatever was packed before goes with this send.
  s_wakePending = false;
  LinkClient* client = me->client;
  if (!client || client->socket <= 0 || !client->event || Stopping()) return;
  if (!HasPending(client)) return;
  if (!ClientSendBuffer(client)) return;  // closed: the client is gone
  // A write wait armed while the bytes were being packed is no longer needed: read again.
  if (client->writeWait || HasPending(client)) ConnectionSetEvents(client);
}

}  // namespace

namespace agentlink {

void LinkWakeLoop() {
  if (s_wakePending.exchange(true)) return;
  std::lock_guard<std::mutex> guard(s_wakePipeMutex);
  if (s_wakePipe[1] < 0) return;
  uint8_t byte = 1;
  // A full pipe already holds a wake-up; nothing is lost by dropping this one.
  ssize_t written = write(s_wakePipe[1], &byte, 1);
  (void)written;
}

void WakeBegin(event_base* base) {
  WakeEnd();
  {
    std::lock_guard<std::mutex> guard(s_wakePipeMutex);
    if (s_wakePipe[0] < 0 && pipe2(s_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      int error = errno;
      YLOG(LOG_NORMAL, "Unable to create the link's wake-up pipe: (%d) %s", error,
           ErrnoText(error).c_str());
      s_wakePipe[0] = s_wakePipe[1] = -1;
      return;
    }
  }
  if (!base) return;
  s_wakeEvent = event_new(base, s_wakePipe[0], EV_READ | EV_PERSIST, OnWake, nullptr);
  if (!s_wakeEvent || event_add(s_wakeEvent, nullptr) != 0) {
    YLOG(LOG_NORMAL,
         "Unable to register the link's wake-up; packed messages wait for the next write");
    WakeEnd();
  }
}

void WakeEnd() {
  if (s_wakeEvent) event_free(s_wakeEvent);
  s_wakeEvent = nullptr;
}

void FlushAtStop(LinkClient* client) {
  if (!client || !client->sendBuffer) return;
  if (client->socket > 0 && me->curl && HasPending(client)) {
    s_sendWaitSeconds = kStopFlushSeconds;
    bool sent = ClientSendBuffer(client, /*closeOnError=*/false);
    s_sendWaitSeconds = 0;
    if (sent) YLOG(LOG_VERBOSE, "Packed messages written before the stop");
  }
  ScopedLock lock(client->sendLock);
  YarrierBuffer* sb = client->sendBuffer;
  if (lock.held() && sb->length > 0) {
    LogDroppedMessageDones(sb->data, sb->length, "the link closed before it was written");
    sb->length = 0;
    sb->readPos = 0;
  }
}

}  // namespace agentlink

// ---------------------------------------------------------------------------------------------
// Link I/O

void ConnectionSetEvents(LinkClient* client) {
  YLOG(LOG_VERBOSE, "Running on thread %p", reinterpret_cast<void*>(pthread_self()));
  if (!client || !client->sendBuffer) {
    YLOG(LOG_NORMAL, "ConnectionSetEvents: invalid structure");
    return;
  }
  if (!g_Host.base) {
    YLOG(LOG_NORMAL, "ConnectionSetEvents: no event loop");
    return;
  }
  if (client->event && event_del(client->event) != 0) {
    YLOG(LOG_VERBOSE, "event_del() falls down (%s)", ErrnoText(errno).c_str());
  }
  // Packed bytes leave at once; the write wait below is only the retry of a write that could
  // not be made now.
  if (HasPending(client) && !ClientSendBuffer(client)) return;  // closed: the client is gone
  bool pending = HasPending(client);
  client->writeWait = pending;
  timeval tv{};
  evutil_socket_t fd = -1;
  short flags = 0;
  event_callback_fn callback = ClientWriteCB;
  if (pending) {
    YLOG(LOG_VERBOSE, "Setting connection callback for WRITE");
    tv.tv_sec = 1;
  } else {
    YLOG(LOG_VERBOSE, "Setting connection callback for READ");
    int rto = ConfigGetInt("rto", 0);
    tv.tv_sec = rto > 0 ? rto : 1;
    fd = client->socket;
    flags = EV_READ;
    callback = ClientReadCB;
  }
  int rc = 0;
  if (client->event) {
    rc = event_assign(client->event, g_Host.base, fd, flags, callback, client);
  } else {
    client->event = event_new(g_Host.base, fd, flags, callback, client);
    if (!client->event) rc = -1;
  }
  if (rc != 0 || event_add(client->event, &tv) != 0) {
    YLOG(LOG_NORMAL, "ConnectionSetEvents: unable to arm the connection event");
  }
}

void ClientWriteCB(evutil_socket_t, short, void* arg) {
  LinkClient* client = static_cast<LinkClient*>(arg);
  YLOG(LOG_DETAIL_LINE, "ClientWriteCB called");
  if (Stopping()) {
    YLOG(LOG_NORMAL, "Stopping agent daemon");
    Cleanup(client);
    return;
  }
  if (ClientSendBuffer(client)) ConnectionSetEvents(client);
}

bool ClientSendBuffer(LinkClient* client, bool closeOnError) {
  if (!client) {
    YLOG(LOG_NORMAL, "client object does not exist");
    Cleanup(nullptr);
    return false;
  }
  if (client->socket == -1) {
    int error = errno;
    YLOG(LOG_NORMAL, "Client socket closed before write (%d): %s", error, ErrnoText(error).c_str());
    Cleanup(client);
    return false;
  }
  if (!AcquireLock(client->sendLock)) {
    // A lock that cannot be taken now never will be: the client is unusable.
    YLOG(LOG_NORMAL, "Could not acquire send buffer lock.");
    if (closeOnError) Cleanup(client);
    return false;
  }
  YarrierBuffer* sb = client->sendBuffer;
  if (!sb) {
    YLOG(LOG_NORMAL, "%s object does not exist", "sendBuffer");
    ReleaseLock(client->sendLock);
    Cleanup(client);
    return false;
  }
  size_t sentSize = 0;
  while (sentSize < sb->length) {
    if (sentSize > 0)
      YLOG(LOG_VERBOSE, "That was weird ... sentSize is %d", static_cast<int>(sentSize));
    size_t sent = 0;
    bool ok = WriteStep(client, sb->data + sentSize, sb->length - sentSize, &sent);
    if (!ok || sent == 0) {
      YLOG(LOG_NORMAL, "Error sending yarrier data");
      if (!closeOnError) {
        // The unsent rest stays at the start of the buffer for the caller to account for.
        memmove(sb->data, sb->data + sentSize, sb->length - sentSize);
        sb->length -= static_cast<uint32_t>(sentSize);
        sb->readPos = 0;
        ReleaseLock(client->sendLock);
        return false;
      }
      LogDroppedMessageDones(sb->data + sentSize, sb->length - sentSize, "the write failed");
      sb->length = 0;
      ReleaseLock(client->sendLock);
      Cleanup(client);
      return false;
    }
    sentSize += sent;
  }
  sb->length = 0;
  sb->readPos = 0;
  ReleaseLock(client->sendLock);
  return true;
}

void ClientReadCB(evutil_socket_t, short events, void* arg) {
  LinkClient* client = static_cast<LinkClient*>(arg);
  YLOG(LOG_DETAIL_LINE, "ClientReadCB called");
  if (Stopping()) {
    YLOG(LOG_NORMAL, "Stopping agent daemon");
    Cleanup(client);
    return;
  }
  if (client->socket == -1) {
    int error = errno;
    YLOG(LOG_NORMAL, "Client socket closed before read (%d): %s", error, ErrnoText(error).c_str());
    Cleanup(client);
    return;
  }
  if (events == EV_TIMEOUT) {
    bool packed = false;
    {
      ScopedLock lock(client->sendLock);
      if (!lock.held()) {
        YLOG(LOG_NORMAL, "Could not acquire send buffer lock.");
      } else {
        packed = YarrierHeartbeatSend(client->sendBuffer) != 0;
      }
    }
    if (packed) {
      ConnectionSetEvents(client);
      return;
    }
    YLOG(LOG_NORMAL, "Client socket timeout for read, closing");
    Cleanup(client);
    return;
  }

  YarrierBuffer* rb = client->readBuffer;
  // Bytes of a message cut by the end of the previous read wait at the start of the buffer;
  // TLS may also hold more decrypted data than one read takes, so read until it has no more.
  for (bool first = true;; first = false) {
    size_t room = rb->capacity - rb->length;
    if (room == 0) {
      YLOG(LOG_NORMAL, "Error reading message header");
      Cleanup(client);
      return;
    }
    size_t got = 0;
    CURLcode code = CURLE_OK;
    ReadResult result = ReadStep(client, rb->data + rb->length, room, &got, &code);
    if (result == ReadResult::kNoDataYet) {
      if (first) YLOG(LOG_VERBOSE, "Client socket has no complete data yet, waiting");
      break;
    }
    if (result == ReadResult::kError) {
      int error = errno;
      YLOG(LOG_NORMAL, "Client socket failed read [curl] (%d): %s", code,
           LinkErrorText(code).c_str());
      YLOG(LOG_NORMAL, "Client socket failed read [err]  (%d): %s", error,
           ErrnoText(error).c_str());
      Cleanup(client);
      return;
    }
    if (result == ReadResult::kClosed) {
      YLOG(LOG_NORMAL, "Client socket failed read (%zu bytes read)", static_cast<size_t>(0));
      Cleanup(client);
      return;
    }
    rb->length += static_cast<uint32_t>(got);
    rb->readPos = 0;
    YLOG(LOG_VERBOSE, "Client read %d bytes", static_cast<int>(got));
    if (ProcessMessages(client) == Next::kEnded) return;
    // Keep the unparsed tail (a message cut by this read) for the next one.
    uint32_t tail = rb->length - rb->readPos;
    if (tail > 0 && rb->readPos > 0) memmove(rb->data, rb->data + rb->readPos, tail);
    rb->length = tail;
    rb->readPos = 0;
    if (got < room) break;
  }
  ConnectionSetEvents(client);
}
