#include "net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>

#include "handles.h"
#include "ylog.h"
#include "ystring.h"

namespace {

// The thread owns nothing but its own sockets and a string literal, so a pass that ends (or a
// process that exits) while it still waits in accept leaves nothing behind for it to touch.
void* AgentlistenerThread(void*) {
  NetListener("localhost", kAgentListenerPort);
  return nullptr;
}

}  // namespace

int NetListener(const char* host, uint16_t port) {
  if (!host) return 0;

  // Only a check that the name resolves; the socket listens on the loopback address alone: it is
  // there for a second agent on this machine to find, never for the network.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* resolved = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &resolved) != 0 || !resolved) {
    YLOG(LOG_NORMAL, "Error getting address for host: %s\n", host);
    return 0;
  }
  freeaddrinfo(resolved);

  Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) {
    YLOG(LOG_NORMAL, "Error creating socket (%d)\n", errno);
    return 0;
  }

  // No SO_REUSEADDR: the failing bind is how a second instance notices the first.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    if (error == EADDRINUSE) {
      YLOG(LOG_NORMAL, "Error binding to socket on port %d (VEQAgent may already be running): (%d) %s", port,
           error, ErrnoText(error).c_str());
    } else {
      YLOG(LOG_NORMAL, "Error binding to socket on port %d: (%d) %s", port, error, ErrnoText(error).c_str());
    }
    return 0;
  }

  if (listen(listener.get(), 128) != 0) {
    YLOG(LOG_NORMAL, "Error listening on socket (%d)\n", errno);
    return 0;
  }

  int accepted;
  do {
    accepted = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (accepted < 0 && errno == EINTR);
  if (accepted >= 0) {
    Fd peer(accepted);
    YLOG(LOG_NORMAL, "Received connection from server...");
    shutdown(peer.get(), SHUT_RDWR);
  } else {
    int error = errno;
    YLOG(LOG_NORMAL, "NetListener: accept failed: (%d) %s", error, ErrnoText(error).c_str());
  }

  YLOG(LOG_NORMAL, "Closing Net Listener ...");
  return 1;
}

void CreateAgentListener() {
  YLOG(LOG_VERBOSE, "Creating thread ...");

  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    YLOG(LOG_NORMAL, "Unable to create agent listener thread");
    return;
  }
  // Never joined: a pass ends without waiting for a connection that may never come.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);

  // The thread starts with the agent's signals blocked, so they are always taken by a thread
  // that is not sitting in accept.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  pthread_t thread;
  int rc = pthread_create(&thread, &attributes, AgentlistenerThread, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);

  if (rc != 0) YLOG(LOG_NORMAL, "Unable to create agent listener thread");
}
