// The start-up timeline: with QM_STARTUP_TRACE set in the environment, the steps from process
// start to the first painted frame print one line each to stderr, for the start-up benchmark:
//
//   startup-trace <step> <begin µs> <end µs>      (CLOCK_MONOTONIC, the clock every process shares)
//   startup-trace-page <json>                     (the page's own timings, see kPageTimingJs)
//
// Without the variable every call is one test of a flag read once.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillmere::webview {

bool startup_trace_on();
std::int64_t trace_now_us();
// A step that ran from `begin_us` until now.
void trace_step(std::string_view step, std::int64_t begin_us);
// A moment (begin and end the same).
void trace_mark(std::string_view step);
void trace_page(std::string_view json);

// Run in the page once it has loaded (as an async function body): answers, as JSON, the page's
// time origin (ms since the epoch) with the host's clocks read at the same time, the interface's
// own marks ("qm-"...), the document's milestones and the first paint. It waits for the first
// contentful paint and, in the interface's page, for its screen's mounting (10 s at most each).
inline constexpr std::string_view kPageTimingJs = R"JS(
const entries = () => ({
  origin: performance.timeOrigin,
  now: performance.now(),
  marks: performance.getEntriesByType('mark').filter((m) => m.name.startsWith('qm-'))
    .map((m) => [m.name, m.startTime]),
  paint: performance.getEntriesByType('paint').map((p) => [p.name, p.startTime]),
  nav: (([n]) => n ? { responseEnd: n.responseEnd, domInteractive: n.domInteractive,
    domContentLoaded: n.domContentLoadedEventEnd, load: n.loadEventEnd } : null)(
    performance.getEntriesByType('navigation')),
});
const painted = () => performance.getEntriesByName('first-contentful-paint').length > 0;
const marked = (name) => performance.getEntriesByName(name, 'mark').length > 0;
const until = (ready, type) => ready() || new Promise((resolve) => {
  const o = new PerformanceObserver(() => ready() && (o.disconnect(), resolve()));
  o.observe({ type, buffered: true });
  setTimeout(resolve, 10000);
});
await until(painted, 'paint');
// The interface's page marks when its screen is mounted, which can come after the first paint.
if (marked('qm-script-start')) await until(() => marked('qm-mounted'), 'mark');
return JSON.stringify({ ...entries(), wall_ms: Date.now() });
)JS";

}  // namespace quillmere::webview
