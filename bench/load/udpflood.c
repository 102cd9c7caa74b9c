/* Syslog flood: sends a fixed number of UDP datagrams to one address, a mix of FortiGate
 * traffic lines, KATA events and garbage, as fast as the socket takes them (or at a
 * given rate), and prints how many of each kind left, as key=value lines.
 *
 *   udpflood HOST PORT COUNT [RATE [FIRST]]
 *
 * RATE 0 or absent: full speed. FIRST: index of the first never-sent address (0 when
 * absent), so that a second run can bring addresses the first did not.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "pace.h"

enum { BATCH = 64, SLOT = 2048, CYCLE = 20 };

/* What one datagram is; the FortiGate pattern matches the first three kinds. */
enum kind {
  FORTI_NEW,     /* accepted session from an address never sent before */
  FORTI_REPEAT,  /* accepted session from one of a few hundred busy addresses */
  FORTI_DENY,    /* denied: counted, not decided */
  KATA,          /* KATA event naming an address */
  KATA_CORRUPT,  /* KATA event whose address is too short */
  FORTI_NATIVE,  /* FortiGate's own key=value form: no match */
  FORTI_ACT_END, /* action at the very end: no match */
  OVERSIZE,      /* 1500 bytes, its fields beyond the 1024 the receiver reads */
  GARBAGE,       /* random bytes */
  KINDS
};

static const char* const kind_names[KINDS] = {"forti_new",     "forti_repeat", "forti_deny",
                                              "kata",          "kata_corrupt", "forti_native",
                                              "forti_act_end", "oversize",     "garbage"};

/* Share of each kind in a cycle of 20 datagrams. */
static const enum kind cycle[CYCLE] = {FORTI_NEW,    FORTI_NEW,     FORTI_NEW,    FORTI_NEW,    FORTI_NEW,
                                       FORTI_NEW,    FORTI_REPEAT,  FORTI_REPEAT, FORTI_REPEAT, FORTI_DENY,
                                       FORTI_DENY,   KATA,          KATA,         KATA,         KATA_CORRUPT,
                                       FORTI_NATIVE, FORTI_ACT_END, OVERSIZE,     GARBAGE,      GARBAGE};

static uint64_t rng = 0x9e3779b97f4a7c15ull;

static uint32_t next_random(void) {
  rng ^= rng << 13;
  rng ^= rng >> 7;
  rng ^= rng << 17;
  return (uint32_t)rng;
}

/* Addresses from 100.64.0.0/10: public to the checks, never routed anywhere. */
static void address(char* out, size_t size, uint32_t n) {
  uint32_t a = (100u << 24 | 64u << 16) + (n & 0x3fffff);
  snprintf(out, size, "%u.%u.%u.%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
}

static int forti_line(char* out, const char* src, const char* action, int dport) {
  return snprintf(
      out, SLOT,
      "<189>Mar 14 09:26:54 FGT-EDGE-01 CEF:0|Fortinet|Fortigate|v7.2.5|00013|traffic:forward %s|3|"
      "deviceExternalId=FGT60F0000000001 FTNTFGTlogid=0000000013 cat=traffic:forward "
      "FTNTFGTsubtype=forward FTNTFGTlevel=notice FTNTFGTvd=root src=%s spt=40022 "
      "deviceInboundInterface=wan1 dst=192.0.2.21 dpt=%d deviceOutboundInterface=internal "
      "externalId=88214 proto=6 act=%s FTNTFGTpolicyid=7 app=SSH",
      action, src, dport, action);
}

static int build(char* out, enum kind k, uint64_t i, uint32_t* fresh) {
  static const int ports[] = {22, 443, 3389, 25};
  char src[32];
  int n;
  switch (k) {
    case FORTI_NEW:
      address(src, sizeof src, (*fresh)++);
      return forti_line(out, src, "accept", ports[i % 4]);
    case FORTI_REPEAT:
      address(src, sizeof src, 0x300000u + (uint32_t)(i % 500));
      return forti_line(out, src, "accept", 443);
    case FORTI_DENY:
      address(src, sizeof src, 0x310000u + (uint32_t)(i % 65536));
      return forti_line(out, src, "deny", 3389);
    case KATA:
      address(src, sizeof src, 0x320000u + (uint32_t)(i % 5000));
      return snprintf(out, SLOT,
                      "<134>Mar 14 09:30:01 kata-central CEF:0|AO Kaspersky Lab|Kaspersky Anti Targeted "
                      "Attack Platform|5.1.0.532|%s|Suspicious attachment|8|rt=1710408601000 cs1=URL "
                      "cs1Label=Detect fname=invoice.zip sourceServiceName=%s",
                      i % 2 ? "file_mail" : "url_web", src);
    case KATA_CORRUPT:
      return snprintf(
          out, SLOT,
          "<134>Mar 14 09:30:04 kata-central CEF:0|AO Kaspersky Lab|Kaspersky Anti Targeted "
          "Attack Platform|5.1.0.532|ids|Network intrusion|6|rt=1710408604000 sourceServiceName=1.2");
    case FORTI_NATIVE:
      address(src, sizeof src, 0x330000u + (uint32_t)(i % 1000));
      return snprintf(
          out, SLOT,
          "<189>date=2024-03-14 time=09:26:57 devname=\"FGT-EDGE-01\" devid=\"FGT60F0000000001\" "
          "logid=\"0000000013\" type=\"traffic\" subtype=\"forward\" level=\"notice\" vd=\"root\" "
          "srcip=%s srcport=51545 srcintf=\"wan1\" dstip=192.0.2.20 dstport=443 "
          "dstintf=\"internal\" proto=6 action=\"close\" policyid=4",
          src);
    case FORTI_ACT_END:
      address(src, sizeof src, 0x340000u + (uint32_t)(i % 1000));
      return snprintf(
          out, SLOT,
          "<189>Mar 14 09:26:56 FGT-EDGE-01 CEF:0|Fortinet|Fortigate|v7.2.5|00013|traffic:forward "
          "accept|3|deviceExternalId=FGT60F0000000001 src=%s spt=40023 dst=192.0.2.21 dpt=22 "
          "proto=6 act=accept",
          src);
    case OVERSIZE:
      address(src, sizeof src, 0x350000u + (uint32_t)(i % 1000));
      n = snprintf(out, SLOT,
                   "<189>Mar 14 09:26:54 FGT-EDGE-01 CEF:0|Fortinet|Fortigate|v7.2.5|00013|x|3|pad=");
      memset(out + n, 'x', 1200);
      n += 1200;
      n += snprintf(out + n, SLOT - (size_t)n, " src=%s spt=1 dst=192.0.2.21 dpt=22 act=accept ", src);
      return n;
    case GARBAGE:
      n = 1 + (int)(next_random() % 900);
      for (int j = 0; j < n; ++j) out[j] = (char)(next_random() & 0xff);
      return n;
    default:
      return 0;
  }
}

static double seconds_since(const struct timespec* start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s HOST PORT COUNT [RATE [FIRST]]\n", argv[0]);
    return 2;
  }
  const uint64_t count = strtoull(argv[3], NULL, 10);
  const uint64_t rate = argc > 4 ? strtoull(argv[4], NULL, 10) : 0;
  struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[2]))};
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
    fprintf(stderr, "bad address %s\n", argv[1]);
    return 2;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&to, sizeof to) != 0) {
    perror("socket");
    return 1;
  }
  static char buffers[BATCH][SLOT];
  struct iovec iov[BATCH];
  struct mmsghdr msgs[BATCH];
  enum kind kinds[BATCH];
  uint64_t per_kind[KINDS] = {0};
  uint64_t sent = 0, errors = 0;
  uint32_t fresh = argc > 5 ? (uint32_t)strtoul(argv[5], NULL, 10) : 0;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (sent < count) {
    int batch = count - sent < BATCH ? (int)(count - sent) : BATCH;
    if (rate != 0 && batch > 8) batch = 8; /* smoother pacing */
    for (int b = 0; b < batch; ++b) {
      uint64_t i = sent + (uint64_t)b;
      kinds[b] = cycle[i % CYCLE];
      iov[b].iov_base = buffers[b];
      iov[b].iov_len = (size_t)build(buffers[b], kinds[b], i, &fresh);
      memset(&msgs[b].msg_hdr, 0, sizeof msgs[b].msg_hdr);
      msgs[b].msg_hdr.msg_iov = &iov[b];
      msgs[b].msg_hdr.msg_iovlen = 1;
    }
    pace(&start, sent, rate);
    int done = 0;
    while (done < batch) {
      int n = sendmmsg(fd, msgs + done, (unsigned)(batch - done), 0);
      if (n < 0) {
        /* A refused earlier datagram (ICMP) surfaces here: count it, send again. */
        if (errno == EINTR || errno == ECONNREFUSED || errno == ENOBUFS || errno == EAGAIN) {
          ++errors;
          continue;
        }
        perror("sendmmsg");
        return 1;
      }
      done += n;
    }
    for (int b = 0; b < batch; ++b) ++per_kind[kinds[b]];
    sent += (uint64_t)batch;
  }
  double elapsed = seconds_since(&start);
  printf("sent=%llu\nseconds=%.3f\nrate=%.0f\nsend_retries=%llu\n", (unsigned long long)sent, elapsed,
         (double)sent / elapsed, (unsigned long long)errors);
  for (int k = 0; k < KINDS; ++k) printf("%s=%llu\n", kind_names[k], (unsigned long long)per_kind[k]);
  printf("forti_match=%llu\n",
         (unsigned long long)(per_kind[FORTI_NEW] + per_kind[FORTI_REPEAT] + per_kind[FORTI_DENY]));
  close(fd);
  return 0;
}
