/* A bare libpcap reader: counts the packets of one interface for a fixed time with the
 * capture settings given, and prints key=value figures (packets, pcap_stats drops, CPU of
 * the reading thread, how long packets waited in the ring). The ceiling of the load rig
 * and the yardstick for the daemon's own capture settings.
 *
 *   pcapcount IFACE SECONDS MODE [BUFFER_MB] [TIMEOUT_MS] [WORK_NS]
 *
 * MODE "immediate" (each packet handed over at once) or "block" (the kernel fills a block
 * ring and hands a block over when full or after TIMEOUT_MS); WORK_NS spins that long per
 * packet, standing in for the work a real reader does. Snapshot length 65536, promiscuous.
 */
#define _GNU_SOURCE
#include <pcap/pcap.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

struct counts {
  uint64_t packets;
  uint64_t work_ns;
  double wait_sum_us, wait_max_us;
};

static double now_seconds(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void on_packet(u_char* user, const struct pcap_pkthdr* header, const u_char* data) {
  (void)data;
  struct counts* c = (struct counts*)user;
  ++c->packets;
  /* The kernel stamps the packet on arrival: the gap to now is its time in the ring. */
  double wait_us =
      (now_seconds(CLOCK_REALTIME) - ((double)header->ts.tv_sec + header->ts.tv_usec / 1e6)) * 1e6;
  c->wait_sum_us += wait_us;
  if (wait_us > c->wait_max_us) c->wait_max_us = wait_us;
  if (c->work_ns != 0) {
    double until = now_seconds(CLOCK_MONOTONIC) + (double)c->work_ns / 1e9;
    while (now_seconds(CLOCK_MONOTONIC) < until) {
    }
  }
}

static pcap_t* reading;
static void on_term(int signal_number) {
  (void)signal_number;
  pcap_breakloop(reading);
}

struct timer {
  pcap_t* p;
  unsigned seconds;
};

static void* stop_after(void* arg) {
  struct timer* t = arg;
  sleep(t->seconds);
  pcap_breakloop(t->p);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s IFACE SECONDS immediate|block [BUFFER_MB] [TIMEOUT_MS] [WORK_NS]\n", argv[0]);
    return 2;
  }
  const unsigned seconds = (unsigned)strtoul(argv[2], NULL, 10);
  const int immediate = strcmp(argv[3], "immediate") == 0;
  const int buffer_mb = argc > 4 ? atoi(argv[4]) : 32;
  const int timeout_ms = argc > 5 ? atoi(argv[5]) : 5;
  struct counts c = {.work_ns = argc > 6 ? strtoull(argv[6], NULL, 10) : 0};

  char error[PCAP_ERRBUF_SIZE] = "";
  pcap_t* p = pcap_create(argv[1], error);
  if (p == NULL) {
    fprintf(stderr, "%s\n", error);
    return 1;
  }
  pcap_set_snaplen(p, 65536);
  pcap_set_promisc(p, 1);
  pcap_set_immediate_mode(p, immediate);
  if (!immediate) pcap_set_timeout(p, timeout_ms);
  pcap_set_buffer_size(p, buffer_mb << 20);
  if (pcap_activate(p) < 0) {
    fprintf(stderr, "%s: %s\n", argv[1], pcap_geterr(p));
    return 1;
  }
  reading = p;
  struct sigaction term = {.sa_handler = on_term};
  sigaction(SIGTERM, &term, NULL);
  fprintf(stderr, "pcapcount: ready\n");
  struct timer t = {p, seconds};
  pthread_t stopper;
  pthread_create(&stopper, NULL, stop_after, &t);

  struct rusage before, after;
  getrusage(RUSAGE_THREAD, &before);
  double start = now_seconds(CLOCK_MONOTONIC);
  int status = pcap_loop(p, -1, on_packet, (u_char*)&c);
  double elapsed = now_seconds(CLOCK_MONOTONIC) - start;
  getrusage(RUSAGE_THREAD, &after);
  pthread_cancel(stopper);
  pthread_join(stopper, NULL);
  if (status == PCAP_ERROR) {
    fprintf(stderr, "%s\n", pcap_geterr(p));
    return 1;
  }
  struct pcap_stat stats = {0};
  pcap_stats(p, &stats);
  double cpu = (double)(after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
               (double)(after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6 +
               (double)(after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
               (double)(after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e6;
  printf(
      "packets=%llu\nps_recv=%u\nps_drop=%u\nps_ifdrop=%u\nseconds=%.3f\ncpu_seconds=%.3f\n"
      "cpu_us_per_packet=%.3f\nwait_mean_us=%.0f\nwait_max_us=%.0f\nvoluntary_switches=%ld\n",
      (unsigned long long)c.packets, stats.ps_recv, stats.ps_drop, stats.ps_ifdrop, elapsed, cpu,
      c.packets ? cpu * 1e6 / (double)c.packets : 0.0, c.packets ? c.wait_sum_us / (double)c.packets : 0.0,
      c.wait_max_us, after.ru_nvcsw - before.ru_nvcsw);
  pcap_close(p);
  return 0;
}
