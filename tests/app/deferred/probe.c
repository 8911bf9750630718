// A small library for the deferred-loading test: functions whose arguments use every way the
// calling convention passes them, and a count of how often the library was loaded.
#include <stdarg.h>
#include <stdio.h>

static int loads;

__attribute__((constructor)) static void loaded(void) { ++loads; }

int qm_probe_loads(void) { return loads; }

// Eight integers: six in registers, two on the stack.
long qm_probe_weigh(long a, long b, long c, long d, long e, long f, long g, long h) {
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h;
}

// Nine doubles (eight in vector registers, one on the stack) between integers.
double qm_probe_mix(int n, double a, long m, double b, double c, double d, double e, double f,
                    double g, double h, double i) {
  return n * a - m * b + c + 2 * d + 3 * e + 4 * f + 5 * g + 6 * h + 7 * i;
}

// A variadic call carries its count of vector registers in %al.
int qm_probe_format(char* out, unsigned long size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(out, size, format, args);
  va_end(args);
  return n;
}

// A record returned through a hidden pointer.
struct qm_probe_triple {
  long a, b, c;
};

struct qm_probe_triple qm_probe_triple_of(long x) {
  struct qm_probe_triple t = {x, x * x, x * x * x};
  return t;
}

// Bound by its symbol version.
int qm_probe_versioned(int x) { return x * 3 + 1; }
