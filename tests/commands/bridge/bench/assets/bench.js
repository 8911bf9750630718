// Round trips of a trivial synchronous command through the host bridge: 10,000 calls one after
// another, each timed from the call to its answer; the figures go to the application log.
const host = window.__QM_HOST__;
const calls = 10000;

async function run() {
  for (let i = 0; i < 500; i++) await host.invoke("package_format", {});  // warm-up
  const us = new Float64Array(calls);
  const start = performance.now();
  for (let i = 0; i <= calls; i++) {
    const t = performance.now();
    await host.invoke("package_format", {});
    if (i < calls) us[i] = (performance.now() - t) * 1000;
  }
  const total = performance.now() - start;
  us.sort();
  const at = (q) => us[Math.min(calls - 1, Math.floor(calls * q))].toFixed(1);
  await host.invoke("app_log", {
    line: `bench calls=${calls} total_ms=${total.toFixed(1)} mean_us=${((total * 1000) / calls).toFixed(1)} ` +
      `p50_us=${at(0.5)} p99_us=${at(0.99)} max_us=${us[calls - 1].toFixed(1)}`,
  });
  await host.invoke("app_log", { line: "bench done" });
}

run();
