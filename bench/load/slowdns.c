/* A slow resolver for the load runs: answers every UDP question with NXDOMAIN after a
 * fixed delay, or never (a silent resolver), and prints on SIGTERM how many it got, as
 * key=value lines.
 *
 *   slowdns ADDRESS PORT DELAY_MS      DELAY_MS "silent": take questions, answer none
 *
 * The delay is the same for every question, so answers fall due in arrival order and a
 * ring of pending answers is enough.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { PENDING = 16384, MESSAGE = 512 };

struct pending {
  int64_t due_ns;
  struct sockaddr_in from;
  size_t length;
  uint8_t message[MESSAGE];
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

/* The question turned into its NXDOMAIN answer in place: same ID, opcode and RD. */
static void make_nxdomain(uint8_t* m) {
  m[2] = (uint8_t)(0x80 | (m[2] & 0x79));
  m[3] = 0x80 | 3;
  memset(m + 6, 0, 4); /* no answer or authority records */
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s ADDRESS PORT DELAY_MS|silent\n", argv[0]);
    return 2;
  }
  const int silent = strcmp(argv[3], "silent") == 0;
  const int64_t delay_ns = silent ? 0 : (int64_t)atoi(argv[3]) * 1000000;
  struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[2]))};
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || inet_pton(AF_INET, argv[1], &at.sin_addr) != 1 ||
      bind(fd, (struct sockaddr*)&at, sizeof at) != 0) {
    perror("slowdns: bind");
    return 1;
  }
  struct sigaction term = {.sa_handler = on_term};
  sigaction(SIGTERM, &term, NULL);
  sigaction(SIGINT, &term, NULL);
  fprintf(stderr, "slowdns: ready\n");

  static struct pending ring[PENDING];
  uint64_t head = 0, tail = 0, questions = 0, answered = 0, overflow = 0;
  while (!stop) {
    int wait_ms = -1;
    if (head != tail) {
      int64_t left = ring[head % PENDING].due_ns - now_ns();
      wait_ms = left <= 0 ? 0 : (int)((left + 999999) / 1000000);
    }
    struct pollfd p = {.fd = fd, .events = POLLIN};
    if (poll(&p, 1, wait_ms) > 0) {
      struct pending* slot = &ring[tail % PENDING];
      socklen_t from_length = sizeof slot->from;
      ssize_t n = recvfrom(fd, slot->message, MESSAGE, 0, (struct sockaddr*)&slot->from, &from_length);
      if (n >= 12) {
        ++questions;
        if (silent) continue;
        if (tail - head == PENDING) {
          ++overflow;
          continue;
        }
        slot->length = (size_t)n;
        slot->due_ns = now_ns() + delay_ns;
        make_nxdomain(slot->message);
        ++tail;
      }
    }
    for (int64_t now = now_ns(); head != tail && ring[head % PENDING].due_ns <= now; ++head) {
      struct pending* due = &ring[head % PENDING];
      if (sendto(fd, due->message, due->length, 0, (struct sockaddr*)&due->from, sizeof due->from) > 0)
        ++answered;
    }
  }
  printf("questions=%llu\nanswered=%llu\noverflow=%llu\n", (unsigned long long)questions,
         (unsigned long long)answered, (unsigned long long)overflow);
  return 0;
}
