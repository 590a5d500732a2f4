/* VEQNotify: tells the running agent that the machine booted or that a user logged on, and waits
 * until the agent has run the scripts of that event.
 *
 *   VEQNotify bootup [-t seconds]     writes "BOOTUP" into the boot event pipe
 *   VEQNotify logon  [-t seconds]     writes "LOGON" into the logon event pipe
 *
 * The agent answers on the matching status pipe with "DONE" and a NUL once the scripts have
 * ended. The whole exchange is bounded by the time-out (default 120 s at boot, 30 s at logon),
 * so a boot or a login is never held up longer than that, whatever the agent does.
 *
 * Exit status: 0 the agent answered DONE (or, under pam_exec, a session close: nothing to do);
 * 1 usage; 2 no agent answered, or another notifier of the same kind kept the lock, within the
 * time-out (said on stderr); 3 the pipes, the lock file or the data directory could not be used
 * (another user's pipe or lock file, or a data directory others can write, is refused).
 *
 * The pipes and lock files are root's own, mode 0600, in the data directory (root's, 0755): only
 * root writes an event, reads an answer or takes a turn.
 *
 * Paths follow the agent's: VEQ_ROOT is put in front when set, and YLTXINSTANCE selects a
 * load-testing instance's data directory. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { EXIT_DONE = 0, EXIT_USAGE = 1, EXIT_TIMEOUT = 2, EXIT_PIPE_ERROR = 3 };
enum { LOCK_DIR_SHARED = -2 };
enum { PATH_SIZE = 1024, RETRY_MS = 100, STALE_GRACE_MS = 300, MAX_TIMEOUT_S = 86400 };

struct event_kind {
  const char* option; /* command-line word */
  const char* word;   /* text written into the event pipe */
  const char* pipe;   /* event pipe name in the data directory; the status pipe adds "_status" */
  int default_timeout;
};

static const struct event_kind kKinds[] = {
    {"bootup", "BOOTUP", "_yagent_bootup_event", 120},
    {"logon", "LOGON", "_yagent_logon_event", 30},
};

static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

/* The agent's data directory, ending in "/". Returns 0 when the path does not fit. */
static int data_dir(char* out, size_t size) {
  const char* root = getenv("VEQ_ROOT");
  const char* ltx = getenv("YLTXINSTANCE");
  char base[PATH_SIZE];
  size_t len;
  int instance, n;
  if (!root) root = "";
  len = strlen(root);
  while (len > 0 && root[len - 1] == '/') len--;
  n = snprintf(base, sizeof base, "%.*s/Library/Application Support/Marn/YELK/data", (int)len,
               root);
  if (n < 0 || (size_t)n >= sizeof base) return 0;
  if (ltx && sscanf(ltx, "%d", &instance) == 1)
    n = snprintf(out, size, "%s-LTX-%d/", base, instance);
  else
    n = snprintf(out, size, "%s/", base);
  return n >= 0 && (size_t)n < size;
}

/* What the agent's pipes, its lock files and their folder are: this user's own (root's, as the
 * notifiers run), closed to every other user. */
static int private_to_me(const struct stat* st) {
  return st->st_uid == geteuid() && (st->st_mode & 077) == 0;
}

/* Opens a pipe of the agent's without following links and without ever creating a file; waits
 * while the pipe is absent (the agent makes it anew after each event) or, for writing, while the
 * agent is not yet reading it. Another user's pipe, or one others may open, is refused (EPERM):
 * its owner would learn of the event or could answer it. Returns the descriptor, or -1 with
 * errno set (ETIMEDOUT). */
static int open_fifo(const char* path, int flags, long long deadline) {
  for (;;) {
    struct stat st;
    int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      int fifo = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
      if (fifo && private_to_me(&st)) return fd;
      close(fd);
      errno = fifo ? EPERM : EINVAL;
      return -1;
    }
    if (errno != ENOENT && errno != ENXIO && errno != EINTR) return -1;
    /* No reader yet: a pipe that is not the agent's is refused now, not waited for. */
    if (errno == ENXIO && lstat(path, &st) == 0 && S_ISFIFO(st.st_mode) && !private_to_me(&st)) {
      errno = EPERM;
      return -1;
    }
    if (now_ms() >= deadline) {
      errno = ETIMEDOUT;
      return -1;
    }
    sleep_ms(RETRY_MS);
  }
}

/* Reads the status pipe until "DONE" and its NUL arrived, the agent closed it, or the deadline.
 * Returns 1 for DONE, 0 for any other answer, -1 with errno ETIMEDOUT on the deadline. */
static int read_status(int fd, long long deadline) {
  char buf[64];
  size_t got = 0;
  while (got < 5) {
    struct pollfd pfd = {fd, POLLIN, 0};
    long long left = deadline - now_ms();
    ssize_t n;
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (poll(&pfd, 1, left > RETRY_MS * 10 ? RETRY_MS * 10 : (int)left) <= 0) continue;
    n = read(fd, buf + got, sizeof buf - got);
    if (n > 0) {
      got += (size_t)n;
    } else if (n == 0) {
      break; /* the agent closed its end */
    } else if (errno != EAGAIN && errno != EINTR) {
      return 0;
    }
  }
  return got >= 5 && memcmp(buf, "DONE", 5) == 0;
}

/* Notifiers of one kind take turns: the agent reads an event with one read, so two notifiers
 * writing at once (two logons) could merge their words into one unknown event. Each kind has a
 * lock of its own, so a logon never waits behind a long boot pass. The lock is a private file of
 * the notifier's user (root) in a folder only that user can write: a lock on something anyone
 * can open, such as the data directory itself, could be held by any user to block every
 * notifier. Returns the locked descriptor; LOCK_DIR_SHARED for a folder others can write; or -1
 * with errno ENOENT (no data directory) or ETIMEDOUT (another notifier) when the deadline passed,
 * EPERM for a lock file that is not a private file of this user, or the open's error. */
static int lock_turn(const char* dir, const char* lock_name, long long deadline) {
  /* O_NONBLOCK: a pipe planted in place of the file must not hold up the open. */
  const int flags = O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  struct stat st;
  int dfd, fd;
  /* Before its first start the agent may not have made its data directory yet. */
  while ((dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
    if (errno != ENOENT || now_ms() >= deadline) return -1;
    sleep_ms(RETRY_MS);
  }
  if (fstat(dfd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    close(dfd);
    return LOCK_DIR_SHARED;
  }
  fd = openat(dfd, lock_name, flags, 0600);
  close(dfd);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !private_to_me(&st)) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (now_ms() >= deadline) {
      close(fd);
      errno = ETIMEDOUT;
      return -1;
    }
    sleep_ms(RETRY_MS);
  }
  return fd;
}

/* An earlier notifier that gave up leaves the agent blocked writing that event's DONE, with the
 * event pipe still open: a new event written now would be lost and the old DONE taken for its
 * answer. Reading the status pipe briefly lets such a writer finish; its answer is discarded
 * and, when there was one, the agent is given the time to make a fresh event pipe. */
static void drain_stale_status(const char* status_path, const char* event_path) {
  struct stat before, now;
  int fd = open(status_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  long long end = now_ms() + STALE_GRACE_MS;
  int stale = 0;
  char buf[64];
  if (fd < 0) return;
  if (fstat(fd, &now) != 0 || !S_ISFIFO(now.st_mode) || !private_to_me(&now) ||
      stat(event_path, &before) != 0) {
    close(fd);
    return;
  }
  while (now_ms() < end) {
    struct pollfd pfd = {fd, POLLIN, 0};
    ssize_t n;
    if (poll(&pfd, 1, RETRY_MS) <= 0) continue;
    n = read(fd, buf, sizeof buf);
    if (n > 0) stale = 1;
    if (n == 0) break; /* the writer is done */
  }
  close(fd);
  if (!stale) return;
  fprintf(stderr, "VEQNotify: discarded the answer to an earlier event\n");
  /* The agent deletes the event pipe after answering and makes a new one. */
  while (now_ms() < end + STALE_GRACE_MS && stat(event_path, &now) == 0 &&
         now.st_ino == before.st_ino && now.st_dev == before.st_dev)
    sleep_ms(RETRY_MS / 10);
}

static int usage(const char* self) {
  fprintf(stderr, "Usage: %s bootup|logon [-t seconds]\n", self);
  return EXIT_USAGE;
}

/* Writes the event and waits for the agent's answer; returns the exit status. */
static int exchange(const struct event_kind* kind, const char* event_path, const char* status_path,
                    long long deadline, int timeout_s) {
  size_t len = strlen(kind->word);
  int fd, answer;

  drain_stale_status(status_path, event_path);
  fd = open_fifo(event_path, O_WRONLY, deadline);
  if (fd < 0) {
    if (errno == ETIMEDOUT) {
      fprintf(stderr, "VEQNotify: no agent is reading %s; gave up after %d seconds\n", event_path,
              timeout_s);
      return EXIT_TIMEOUT;
    }
    if (errno == EPERM)
      fprintf(stderr, "VEQNotify: refusing %s: not the agent's own pipe\n", event_path);
    else
      fprintf(stderr, "VEQNotify: cannot open %s: %s\n", event_path, strerror(errno));
    return EXIT_PIPE_ERROR;
  }
  if (write(fd, kind->word, len) != (ssize_t)len) {
    fprintf(stderr, "VEQNotify: cannot write %s into %s: %s\n", kind->word, event_path,
            strerror(errno));
    close(fd);
    return EXIT_PIPE_ERROR;
  }
  close(fd);

  fd = open_fifo(status_path, O_RDONLY, deadline);
  if (fd < 0 && errno == EPERM) {
    fprintf(stderr, "VEQNotify: refusing %s: not the agent's own pipe\n", status_path);
    return EXIT_PIPE_ERROR;
  }
  answer = fd < 0 ? -1 : read_status(fd, deadline);
  if (fd >= 0) close(fd);
  if (answer == 1) {
    printf("VEQNotify: the agent ran the %s scripts\n", kind->word);
    return EXIT_DONE;
  }
  if (answer < 0 && errno == ETIMEDOUT) {
    fprintf(stderr, "VEQNotify: the agent did not answer DONE on %s within %d seconds; gave up\n",
            status_path, timeout_s);
    return EXIT_TIMEOUT;
  }
  fprintf(stderr, "VEQNotify: unexpected answer on %s\n", status_path);
  return EXIT_PIPE_ERROR;
}

static int notify(const struct event_kind* kind, int timeout_s) {
  char dir[PATH_SIZE], event_path[PATH_SIZE], status_path[PATH_SIZE], lock_name[PATH_SIZE];
  long long deadline = now_ms() + (long long)timeout_s * 1000;
  int lock, result;

  if (!data_dir(dir, sizeof dir) ||
      snprintf(event_path, sizeof event_path, "%s%s", dir, kind->pipe) >= (int)sizeof event_path ||
      snprintf(status_path, sizeof status_path, "%s%s_status", dir, kind->pipe) >=
          (int)sizeof status_path ||
      snprintf(lock_name, sizeof lock_name, "%s.lock", kind->pipe) >= (int)sizeof lock_name) {
    fprintf(stderr, "VEQNotify: the agent's data directory path is too long\n");
    return EXIT_PIPE_ERROR;
  }

  lock = lock_turn(dir, lock_name, deadline);
  if (lock == LOCK_DIR_SHARED) {
    fprintf(stderr, "VEQNotify: refusing the data directory %s: other users can write it\n", dir);
    return EXIT_PIPE_ERROR;
  }
  if (lock < 0) {
    if (errno == ETIMEDOUT) {
      fprintf(stderr, "VEQNotify: another %s notifier kept %s%s for %d seconds; gave up\n",
              kind->option, dir, lock_name, timeout_s);
      return EXIT_TIMEOUT;
    }
    if (errno == ENOENT) {
      fprintf(stderr, "VEQNotify: no agent data directory %s; gave up\n", dir);
      return EXIT_TIMEOUT;
    }
    if (errno == EPERM) {
      fprintf(stderr, "VEQNotify: refusing lock file %s%s: not a private file of this user\n", dir,
              lock_name);
      return EXIT_PIPE_ERROR;
    }
    fprintf(stderr, "VEQNotify: cannot open lock file %s%s: %s\n", dir, lock_name, strerror(errno));
    return EXIT_PIPE_ERROR;
  }
  result = exchange(kind, event_path, status_path, deadline, timeout_s);
  close(lock);
  return result;
}

int main(int argc, char** argv) {
  const struct event_kind* kind = NULL;
  const char* pam_type = getenv("PAM_TYPE");
  int timeout_s;
  size_t i;

  if (argc < 2) return usage(argv[0]);
  for (i = 0; i < sizeof kKinds / sizeof kKinds[0]; i++)
    if (strcmp(argv[1], kKinds[i].option) == 0) kind = &kKinds[i];
  if (!kind) return usage(argv[0]);
  timeout_s = kind->default_timeout;
  if (argc == 4 && strcmp(argv[2], "-t") == 0) {
    char* end;
    long value = strtol(argv[3], &end, 10);
    if (*argv[3] == '\0' || *end != '\0' || value < 1 || value > MAX_TIMEOUT_S)
      return usage(argv[0]);
    timeout_s = (int)value;
  } else if (argc != 2) {
    return usage(argv[0]);
  }
  /* pam_exec runs the hook at session open and close; only the open is a logon. */
  if (pam_type && strcmp(pam_type, "open_session") != 0) return EXIT_DONE;
  return notify(kind, timeout_s);
}
