/* The floor of the gateway's job, as a C programmer would write it: libmodbus reads the 29
 * measurement registers of each meter (one request written, one reply read), scales them as the
 * meter's register table says and libmosquitto publishes them as one JSON state message (QoS 0)
 * per poll; one thread a serial line, a round of its meters every MS ms (0: back to back).
 *
 *   kt58_c_poller --line PORT=ADDR[,ADDR...] [--line ...] [--baud B] [--interval MS]
 *                 --mqtt PORT --counts FILE
 *
 * The broker is on 127.0.0.1. FILE holds two 64-bit counters, the ok and the failed polls of
 * all lines, mapped shared, so that the benchmark reads them without a call of the poller's. */
#include <errno.h>
#include <fcntl.h>
#include <modbus.h>
#include <mosquitto.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

enum { kRegisters = 29, kRatioRegister = 0x59, kMaxLines = 16, kMaxMeters = 247 };

/* Register: a register's key, its decimals, whether it is signed and scaled by the CT ratio. */
struct Register {
  const char* key;
  int decimals;
  int is_signed;
  int times_ct;
};

/* kTable: the 29 measurement registers in register order, as the meter's table gives them. */
static const struct Register kTable[kRegisters] = {
    {"phase_a_voltage", 1, 1, 0},        {"phase_b_voltage", 1, 1, 0},
    {"phase_c_voltage", 1, 1, 0},        {"phase_a_current", 3, 0, 1},
    {"phase_b_current", 3, 0, 1},        {"phase_c_current", 3, 0, 1},
    {"zero_phase_current", 3, 0, 1},     {"total_active_power", 3, 0, 1},
    {"phase_a_active_power", 3, 0, 1},   {"phase_b_active_power", 3, 0, 1},
    {"phase_c_active_power", 3, 0, 1},   {"total_reactive_power", 3, 1, 1},
    {"phase_a_reactive_power", 3, 1, 1}, {"phase_b_reactive_power", 3, 1, 1},
    {"phase_c_reactive_power", 3, 1, 1}, {"total_apparent_power", 3, 0, 1},
    {"phase_a_apparent_power", 3, 0, 1}, {"phase_b_apparent_power", 3, 0, 1},
    {"phase_c_apparent_power", 3, 0, 1}, {"total_power_factor", 2, 1, 0},
    {"phase_a_power_factor", 2, 1, 0},   {"phase_b_power_factor", 2, 1, 0},
    {"phase_c_power_factor", 2, 1, 0},   {"line_voltage_a", 1, 1, 0},
    {"line_voltage_b", 1, 1, 0},         {"line_voltage_c", 1, 1, 0},
    {"phase_a_frequency", 2, 1, 0},      {"phase_b_frequency", 2, 1, 0},
    {"phase_c_frequency", 2, 1, 0},
};

/* Line: one serial line's meters and what its thread needs. */
struct Line {
  char name[16];
  const char* port;
  int addresses[kMaxMeters];
  int ct[kMaxMeters]; /* each meter's CT ratio, 0 until read */
  int meters;
};

static struct Line g_lines[kMaxLines];
static int g_line_count;
static int g_baud = 9600;
static long g_interval_ms = 1000;
static struct mosquitto* g_mqtt;
static _Atomic uint64_t* g_counts; /* [0] ok polls, [1] failed polls */

static double scaled(uint16_t raw, const struct Register* reg, int ct) {
  double value = reg->is_signed ? (double)(int16_t)raw : (double)raw;
  for (int i = 0; i < reg->decimals; ++i) value /= 10;
  return reg->times_ct ? value * ct : value;
}

/* state_json: the poll's state message into out; its length. */
static int state_json(char* out, size_t size, const struct Line* line, int address, int ct,
                      const uint16_t* raw) {
  struct timespec now;
  struct tm local;
  char stamp[40];
  clock_gettime(CLOCK_REALTIME, &now);
  localtime_r(&now.tv_sec, &local);
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  int used = snprintf(out, size,
                      "{\"time\":\"%s.%03ld\",\"line\":\"%s\",\"address\":%d,"
                      "\"ok\":true,\"values\":{",
                      stamp, now.tv_nsec / 1000000, line->name, address);
  for (int i = 0; i < kRegisters && used < (int)size; ++i)
    used += snprintf(out + used, size - used, "%s\"%s\":%.*f", i ? "," : "", kTable[i].key,
                     kTable[i].decimals, scaled(raw[i], &kTable[i], ct));
  if (used < (int)size) used += snprintf(out + used, size - used, "}}");
  return used < (int)size ? used : (int)size - 1;
}

/* poll_meter: one poll (its CT ratio read first, once) and its message; 0 when it failed. */
static int poll_meter(modbus_t* bus, struct Line* line, int m) {
  uint16_t raw[kRegisters];
  char topic[64], payload[2048];
  modbus_set_slave(bus, line->addresses[m]);
  if (line->ct[m] == 0) {
    uint16_t ratio[2];
    if (modbus_read_registers(bus, kRatioRegister, 2, ratio) != 2) return 0;
    line->ct[m] = ratio[1] ? ratio[1] : 1;
  }
  if (modbus_read_registers(bus, 0, kRegisters, raw) != kRegisters) return 0;
  const int length =
      state_json(payload, sizeof payload, line, line->addresses[m], line->ct[m], raw);
  snprintf(topic, sizeof topic, "kt58c/%s/%d/state", line->name, line->addresses[m]);
  mosquitto_publish(g_mqtt, NULL, topic, length, payload, 0, false);
  return 1;
}

static void add_ms(struct timespec* at, long ms) {
  at->tv_sec += ms / 1000;
  at->tv_nsec += (ms % 1000) * 1000000;
  if (at->tv_nsec >= 1000000000) {
    at->tv_sec += 1;
    at->tv_nsec -= 1000000000;
  }
}

static void* poll_line(void* arg) {
  struct Line* line = arg;
  modbus_t* bus = modbus_new_rtu(line->port, g_baud, 'N', 8, 1);
  if (bus == NULL || modbus_connect(bus) != 0) {
    fprintf(stderr, "kt58_c_poller: %s: %s\n", line->port, modbus_strerror(errno));
    exit(1);
  }
  modbus_set_response_timeout(bus, 1, 0);
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    for (int m = 0; m < line->meters; ++m)
      atomic_fetch_add(&g_counts[poll_meter(bus, line, m) ? 0 : 1], 1);
    add_ms(&next, g_interval_ms);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
  }
  return NULL;
}

/* add_line: PORT=ADDR[,ADDR...]; 0 when the text is not one. */
static int add_line(char* text) {
  char* equals = strchr(text, '=');
  if (equals == NULL || g_line_count == kMaxLines) return 0;
  struct Line* line = &g_lines[g_line_count];
  *equals = '\0';
  line->port = text;
  snprintf(line->name, sizeof line->name, "line%d", g_line_count);
  for (char* item = strtok(equals + 1, ","); item && line->meters < kMaxMeters;
       item = strtok(NULL, ","))
    line->addresses[line->meters++] = atoi(item);
  ++g_line_count;
  return line->meters > 0;
}

/* map_counts: the counters' file, created and mapped shared. */
static int map_counts(const char* path) {
  const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, 2 * sizeof(uint64_t)) != 0) return 0;
  void* map = mmap(NULL, 2 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return 0;
  g_counts = map;
  return 1;
}

static int usage(void) {
  fprintf(stderr,
          "usage: kt58_c_poller --line PORT=ADDR[,ADDR...] [--line ...] [--baud B] "
          "[--interval MS] --mqtt PORT --counts FILE\n");
  return 2;
}

int main(int argc, char** argv) {
  int broker = 0;
  const char* counts = NULL;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--line") == 0 && !add_line(argv[i + 1])) return usage();
    if (strcmp(argv[i], "--baud") == 0) g_baud = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--interval") == 0) g_interval_ms = atol(argv[i + 1]);
    if (strcmp(argv[i], "--mqtt") == 0) broker = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--counts") == 0) counts = argv[i + 1];
  }
  if (g_line_count == 0 || broker == 0 || counts == NULL || !map_counts(counts)) return usage();
  mosquitto_lib_init();
  g_mqtt = mosquitto_new(NULL, true, NULL);
  if (g_mqtt == NULL || mosquitto_connect(g_mqtt, "127.0.0.1", broker, 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(g_mqtt) != MOSQ_ERR_SUCCESS) {
    fprintf(stderr, "kt58_c_poller: no broker at 127.0.0.1:%d\n", broker);
    return 1;
  }
  pthread_t threads[kMaxLines];
  for (int l = 0; l < g_line_count; ++l) pthread_create(&threads[l], NULL, poll_line, &g_lines[l]);
  printf("polling\n");
  fflush(stdout);
  for (int l = 0; l < g_line_count; ++l) pthread_join(threads[l], NULL);
  return 0;
}
