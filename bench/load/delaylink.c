/* A delay line between two interfaces, for kernels without netem: every frame that
 * arrives on one is sent out of the other DELAY_US microseconds later, unchanged but for
 * the IPv4 TCP/UDP checksum a veth left for the hardware to fill in. The two ends see
 * one Ethernet segment with that much delay each way. Prints on SIGTERM how many frames
 * went each way and how many were dropped, as key=value lines. Only for interfaces of a
 * namespace made for the purpose, without addresses of their own.
 *
 *   delaylink IFACE_A IFACE_B DELAY_US
 *
 * The delay is the same for every frame, so frames fall due in arrival order and one
 * ring per direction is enough.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

enum { RING = 8192, FRAME = 2048 };

struct frame {
  int64_t due_ns;
  size_t length;
  uint8_t data[FRAME];
};

/* One direction: frames read from `in`, waiting to leave through `out`. */
struct line {
  int in, out;
  size_t head, count;
  uint64_t passed, dropped;
  struct frame* ring;
};

static volatile sig_atomic_t stop;
static void on_term(int signal_number) {
  (void)signal_number;
  stop = 1;
}

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static int open_link(const char* name) {
  const int index = (int)if_nametoindex(name);
  if (index == 0) {
    fprintf(stderr, "delaylink: no interface %s\n", name);
    return -1;
  }
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
  if (fd < 0) {
    perror("delaylink: socket");
    return -1;
  }
  const int on = 1;
  /* What we send out of an interface must not come back to us as read from it. */
  if (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) != 0) {
    perror("delaylink: setsockopt");
    close(fd);
    return -1;
  }
  struct sockaddr_ll at = {.sll_family = AF_PACKET, .sll_protocol = htons(ETH_P_ALL), .sll_ifindex = index};
  if (bind(fd, (struct sockaddr*)&at, sizeof at) != 0) {
    perror("delaylink: bind");
    close(fd);
    return -1;
  }
  struct packet_mreq promiscuous = {.mr_ifindex = index, .mr_type = PACKET_MR_PROMISC};
  setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous);
  return fd;
}

static uint32_t sum16(const uint8_t* p, size_t length, uint32_t sum) {
  for (size_t i = 0; i + 1 < length; i += 2) sum += (uint32_t)(p[i] << 8 | p[i + 1]);
  if (length & 1) sum += (uint32_t)(p[length - 1] << 8);
  return sum;
}

/* A veth hands the frame on with the transport checksum still to be computed (the
 * receiving stack would have trusted it); written out raw it must be complete. */
static void complete_checksum(uint8_t* data, size_t length) {
  if (length < sizeof(struct ether_header) + sizeof(struct iphdr)) return;
  const struct ether_header* eth = (const struct ether_header*)data;
  if (ntohs(eth->ether_type) != ETHERTYPE_IP) return;
  struct iphdr* ip = (struct iphdr*)(data + sizeof *eth);
  const size_t ip_length = (size_t)ip->ihl * 4, total = ntohs(ip->tot_len);
  if (total < ip_length || sizeof *eth + total > length) return;
  size_t field;
  if (ip->protocol == IPPROTO_UDP) {
    field = 6;
  } else if (ip->protocol == IPPROTO_TCP) {
    field = 16;
  } else {
    return;
  }
  uint8_t* l4 = (uint8_t*)ip + ip_length;
  const size_t l4_length = total - ip_length;
  if (l4_length < field + 2) return;
  l4[field] = l4[field + 1] = 0;
  uint32_t sum = sum16((const uint8_t*)&ip->saddr, 8, 0);
  sum += ip->protocol + (uint32_t)l4_length;
  sum = sum16(l4, l4_length, sum);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t value = (uint16_t)~sum;
  if (value == 0 && ip->protocol == IPPROTO_UDP) value = 0xffff;
  l4[field] = (uint8_t)(value >> 8);
  l4[field + 1] = (uint8_t)value;
}

/* Reads every frame waiting on the line's input; each falls due `delay_ns` from now. */
static void take(struct line* l, int64_t delay_ns) {
  for (;;) {
    struct frame* f = &l->ring[(l->head + l->count) % RING];
    struct frame spare;
    if (l->count == RING) f = &spare; /* full: read it anyway, and drop it */
    char control[CMSG_SPACE(sizeof(struct tpacket_auxdata))];
    struct iovec io = {.iov_base = f->data, .iov_len = FRAME};
    struct msghdr message = {
        .msg_iov = &io, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
    const ssize_t n = recvmsg(l->in, &message, MSG_TRUNC);
    if (n < 0) return;
    if (f == &spare || n > FRAME) {
      l->dropped++;
      continue;
    }
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
      struct tpacket_auxdata aux;
      memcpy(&aux, CMSG_DATA(c), sizeof aux);
      if (aux.tp_status & TP_STATUS_CSUMNOTREADY) complete_checksum(f->data, (size_t)n);
    }
    f->length = (size_t)n;
    f->due_ns = now_ns() + delay_ns;
    l->count++;
  }
}

/* Sends the frames that are due; the time until the next one falls due, or -1. */
static int64_t give(struct line* l) {
  const int64_t now = now_ns();
  while (l->count > 0) {
    struct frame* f = &l->ring[l->head];
    if (f->due_ns > now) return f->due_ns - now;
    if (send(l->out, f->data, f->length, 0) < 0) {
      if (errno == EAGAIN || errno == ENOBUFS) return 100000; /* retried shortly */
      l->dropped++;
    } else {
      l->passed++;
    }
    l->head = (l->head + 1) % RING;
    l->count--;
  }
  return -1;
}

static int64_t sooner(int64_t a, int64_t b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: delaylink IFACE_A IFACE_B DELAY_US\n");
    return 2;
  }
  const int64_t delay_ns = strtoll(argv[3], NULL, 10) * 1000;
  const int a = open_link(argv[1]), b = open_link(argv[2]);
  if (a < 0 || b < 0) return 1;
  struct line lines[2] = {{.in = a, .out = b}, {.in = b, .out = a}};
  for (int i = 0; i < 2; ++i) {
    lines[i].ring = malloc(sizeof(struct frame) * RING);
    if (!lines[i].ring) {
      fprintf(stderr, "delaylink: out of memory\n");
      return 1;
    }
  }
  struct sigaction action = {.sa_handler = on_term};
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
  fprintf(stderr, "ready\n");

  struct pollfd watched[2] = {{.fd = a, .events = POLLIN}, {.fd = b, .events = POLLIN}};
  int64_t wait_ns = -1;
  while (!stop) {
    struct timespec timeout = {.tv_sec = wait_ns / 1000000000, .tv_nsec = wait_ns % 1000000000};
    if (ppoll(watched, 2, wait_ns < 0 ? NULL : &timeout, NULL) < 0 && errno != EINTR) {
      perror("delaylink: ppoll");
      return 1;
    }
    for (int i = 0; i < 2; ++i) take(&lines[i], delay_ns);
    wait_ns = sooner(give(&lines[0]), give(&lines[1]));
  }
  printf("a_to_b=%llu\nb_to_a=%llu\ndropped=%llu\n", (unsigned long long)lines[0].passed,
         (unsigned long long)lines[1].passed, (unsigned long long)(lines[0].dropped + lines[1].dropped));
  return 0;
}
