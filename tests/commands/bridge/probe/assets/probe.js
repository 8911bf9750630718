// Calls commands through the host bridge and writes each outcome to the application log, one
// line per call: "probe <name> <outcome>", then "probe done".
const host = window.__QM_HOST__;

async function outcome(cmd, args) {
  try {
    const v = await host.invoke(cmd, args);
    if (v instanceof Uint8Array) return "bytes " + Array.from(v).join(",");
    return "ok " + JSON.stringify(v);
  } catch (e) {
    return (typeof e === "string" ? "err " : "err-not-a-string ") + String(e);
  }
}

const log = (line) => host.invoke("app_log", { line: "probe " + line });

async function run() {
  const calls = [
    ["unknown", "Store_open", {}],
    ["sync", "package_format", {}],
    ["missing", "app_log", {}],
    ["overflow", "store_files_needing_content", { limit: 4294967296 }],
    ["u32", "store_files_needing_content", { limit: 4294967295 }],
    ["wrongcase", "store_files_needing_content", { Limit: 5 }],
    ["binary", "store_file_decrypt_bin", { id: "f1" }],
    ["task", "drive_home_folder", {}],
    ["taskfatal", "sync_pull", {}],
    ["unavailable", "store_list_boards", {}],
  ];
  for (const [name, cmd, args] of calls) await log(name + " " + (await outcome(cmd, args)));
  // A large answer and a small one: their sizes, whether every value came in its place, and a
  // few of the values as the page got them.
  for (const [name, cmd] of [["large", "store_usage"], ["small", "store_list_contacts"]]) {
    try {
      const v = await host.invoke(cmd, {});
      const inPlace = v.every((s, i) => s.startsWith(i + "\u00e9"));
      await log(name + " ok " + [v.length, inPlace, v[0], v[Math.floor(v.length / 3)], v[v.length - 1]].join(" "));
    } catch (e) {
      await log(name + " err " + String(e));
    }
  }
  // Two tasks at once, each answered on its own.
  const both = await Promise.all([outcome("drive_home_folder", {}), outcome("drive_home_folder", {})]);
  await log("parallel " + both.join(" | "));
  await log("done");
}

run();
