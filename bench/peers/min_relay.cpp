/* The cheapest server a keystroke can pass through, as a peer of the attach
 * benchmarks: one thread, one epoll set holding every client socket and its
 * pty master. A client's data frame is written to its pty; each pty read goes
 * back as one binary frame with one writev. An echo costs six system calls:
 * epoll_wait, read of the frame, write to the pty, epoll_wait, read of the
 * echo, writev.
 *
 * Usage: min_relay COMMAND. Listens on 127.0.0.1 (an ephemeral port, printed
 * on the first line of stdout), runs `sh -c COMMAND` in a new pty for each
 * WebSocket client, and serves until killed. Any subprotocol a client offers
 * is accepted (the first one), so the benches' clients dial it as they dial
 * the agent. No extensions, no fragmentation of outgoing frames. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kMaxClients = 1024, kBuf = 1 << 16 };

struct client {
  int sock, pty;
  pid_t pid;
  int upgraded;
  size_t have;            /* bytes waiting in `in` */
  unsigned char in[kBuf]; /* the handshake, then incoming frames */
};

static const char* command;
static int ep;
static unsigned char outbuf[kBuf];

/* epoll data: the client pointer for its socket, pointer | 1 for its pty. */
static void* tag(struct client* c, int pty) { return (void*)((uintptr_t)c | (uintptr_t)pty); }

static void drop(struct client* c) {
  close(c->sock);
  if (c->pty >= 0) close(c->pty);
  if (c->pid > 0) {
    kill(c->pid, SIGKILL);
    waitpid(c->pid, NULL, 0);
  }
  free(c);
}

static int send_all(int fd, const void* p, size_t n) {
  const char* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) { /* the pty's input is full: wait for room */
      struct pollfd p = {.fd = fd, .events = POLLOUT, .revents = 0};
      poll(&p, 1, 1000);
      continue;
    }
    if (w <= 0) return -1;
    b += w;
    n -= (size_t)w;
  }
  return 0;
}

static int header_value(const char* head, const char* name, char* out, size_t cap) {
  size_t nl = strlen(name);
  for (const char* p = strstr(head, "\r\n"); p; p = strstr(p + 2, "\r\n")) {
    const char* line = p + 2;
    if (strncasecmp(line, name, nl) == 0 && line[nl] == ':') {
      const char* v = line + nl + 1;
      while (*v == ' ') v++;
      const char* e = strstr(v, "\r\n");
      size_t n = e ? (size_t)(e - v) : strlen(v);
      if (n >= cap) return -1;
      memcpy(out, v, n);
      out[n] = 0;
      return 0;
    }
  }
  return -1;
}

static int handshake(struct client* c) {
  c->in[c->have] = 0;
  char* end = strstr((char*)c->in, "\r\n\r\n");
  if (!end) return c->have + 1 >= kBuf ? -1 : 0;
  char key[128], proto[512] = "", accept_b64[64];
  if (header_value((char*)c->in, "Sec-WebSocket-Key", key, sizeof key) != 0) return -1;
  header_value((char*)c->in, "Sec-WebSocket-Protocol", proto, sizeof proto);
  char* comma = strchr(proto, ',');
  if (comma) *comma = 0;
  char joined[256];
  snprintf(joined, sizeof joined, "%s258EAFA5-E914-47DA-95CA-C5AB0DC85B11", key);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dn = 0;
  EVP_Digest(joined, strlen(joined), digest, &dn, EVP_sha1(), NULL);
  EVP_EncodeBlock((unsigned char*)accept_b64, digest, (int)dn);
  char reply[1024];
  int n = snprintf(reply, sizeof reply,
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: %s\r\n%s%s%s\r\n",
                   accept_b64, proto[0] ? "Sec-WebSocket-Protocol: " : "", proto, proto[0] ? "\r\n" : "");
  if (send_all(c->sock, reply, (size_t)n) != 0) return -1;
  size_t used = (size_t)(end + 4 - (char*)c->in);
  memmove(c->in, c->in + used, c->have - used);
  c->have -= used;

  struct winsize ws = {30, 120, 0, 0};
  c->pid = forkpty(&c->pty, NULL, NULL, &ws);
  if (c->pid < 0) return -1;
  if (c->pid == 0) {
    execl("/bin/sh", "sh", "-c", command, (char*)NULL);
    _exit(127);
  }
  fcntl(c->pty, F_SETFL, fcntl(c->pty, F_GETFL) | O_NONBLOCK);
  fcntl(c->pty, F_SETFD, FD_CLOEXEC); /* later clients' shells must not hold it */
  struct epoll_event e {};
  e.events = EPOLLIN;
  e.data.ptr = tag(c, 1);
  if (epoll_ctl(ep, EPOLL_CTL_ADD, c->pty, &e) != 0) return -1;
  c->upgraded = 1;
  return 0;
}

/* Writes every complete data frame's payload to the pty; answers a close. */
static int frames(struct client* c) {
  size_t off = 0;
  while (c->have - off >= 2) {
    unsigned char* f = c->in + off;
    int opcode = f[0] & 0x0f, masked = f[1] & 0x80;
    uint64_t len = f[1] & 0x7f;
    size_t h = 2;
    if (len == 126) {
      if (c->have - off < 4) break;
      len = ((uint64_t)f[2] << 8) | f[3];
      h = 4;
    } else if (len == 127) {
      if (c->have - off < 10) break;
      len = 0;
      for (int i = 0; i < 8; i++) len = (len << 8) | f[2 + i];
      h = 10;
    }
    if (!masked || len > kBuf - 14) return -1;
    if (c->have - off < h + 4 + len) break;
    unsigned char *mask = f + h, *p = f + h + 4;
    for (uint64_t i = 0; i < len; i++) p[i] ^= mask[i & 3];
    if (opcode == 8) return -1;
    if (opcode == 9) { /* ping: pong with the same payload */
      unsigned char hdr[2] = {0x8a, (unsigned char)len};
      if (len < 126) {
        struct iovec v[2] = {{hdr, 2}, {p, (size_t)len}};
        if (writev(c->sock, v, 2) < 0) return -1;
      }
    } else if (opcode <= 2 && send_all(c->pty, p, (size_t)len) != 0) {
      return -1;
    }
    off += h + 4 + (size_t)len;
  }
  memmove(c->in, c->in + off, c->have - off);
  c->have -= off;
  return 0;
}

static int from_socket(struct client* c) {
  ssize_t n = read(c->sock, c->in + c->have, kBuf - 1 - c->have);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  if (n <= 0) return -1;
  c->have += (size_t)n;
  if (!c->upgraded && handshake(c) != 0) return -1;
  return c->upgraded ? frames(c) : 0;
}

static int from_pty(struct client* c) {
  ssize_t n = read(c->pty, outbuf, sizeof outbuf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  if (n <= 0) return -1;
  unsigned char hdr[10];
  size_t h = 2;
  hdr[0] = 0x82;
  if (n < 126) {
    hdr[1] = (unsigned char)n;
  } else if (n <= 0xffff) {
    hdr[1] = 126;
    hdr[2] = (unsigned char)(n >> 8);
    hdr[3] = (unsigned char)n;
    h = 4;
  } else { /* a pty read can fill the whole buffer: 65536 needs the 64-bit length */
    hdr[1] = 127;
    for (int i = 0; i < 8; i++) hdr[2 + i] = (unsigned char)((uint64_t)n >> (56 - 8 * i));
    h = 10;
  }
  struct iovec v[2] = {{hdr, h}, {outbuf, (size_t)n}};
  /* The socket blocks: writev sends it all unless a signal cuts it short. */
  ssize_t w = writev(c->sock, v, 2);
  if (w < 0) return -1;
  size_t done = (size_t)w;
  if (done < h) {
    if (send_all(c->sock, hdr + done, h - done) != 0) return -1;
    done = h;
  }
  return send_all(c->sock, outbuf + (done - h), (size_t)n - (done - h));
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: min_relay COMMAND\n");
    return 2;
  }
  command = argv[1];
  signal(SIGPIPE, SIG_IGN);
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t al = sizeof a;
  if (ls < 0 || bind(ls, (struct sockaddr*)&a, sizeof a) != 0 || listen(ls, 128) != 0 ||
      getsockname(ls, (struct sockaddr*)&a, &al) != 0) {
    perror("min_relay: listen");
    return 1;
  }
  printf("%d\n", ntohs(a.sin_port));
  fflush(stdout);
  ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event e {};
  e.events = EPOLLIN;
  e.data.ptr = NULL;
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &e);
  struct epoll_event ev[64];
  for (;;) {
    int n = epoll_wait(ep, ev, 64, -1);
    for (int i = 0; i < n; i++) {
      if (ev[i].data.ptr == NULL) {
        int s = accept4(ls, NULL, NULL, SOCK_CLOEXEC);
        if (s < 0) continue;
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        struct client* c = static_cast<struct client*>(calloc(1, sizeof *c));
        if (!c) {
          close(s);
          continue;
        }
        c->sock = s;
        c->pty = -1;
        struct epoll_event ce {};
        ce.events = EPOLLIN;
        ce.data.ptr = tag(c, 0);
        epoll_ctl(ep, EPOLL_CTL_ADD, s, &ce);
        continue;
      }
      uintptr_t t = (uintptr_t)ev[i].data.ptr;
      if (t == 1) continue; /* its client was dropped earlier in this round */
      struct client* c = (struct client*)(t & ~(uintptr_t)1);
      int rc = (t & 1) ? from_pty(c) : from_socket(c);
      if (rc != 0) {
        /* Whatever else this round reported for the client is dropped with it. */
        for (int j = i + 1; j < n; j++)
          if (((uintptr_t)ev[j].data.ptr & ~(uintptr_t)1) == (uintptr_t)c) ev[j].data.ptr = (void*)(uintptr_t)1;
        drop(c);
      }
    }
  }
}
