// The steps from an empty appliance to a shard's first heartbeat, shown while
// the public host is unset or no shard exists.

const section = document.getElementById("first-steps");
const known = { shardCount: null, publicHost: null };

export function startFirstSteps() {
  for (const link of section.querySelectorAll("a[data-step-target]")) {
    link.addEventListener("click", (event) => {
      const target = stepTarget(link.dataset.stepTarget);
      if (target === null) return;
      event.preventDefault();
      target.scrollIntoView({ block: "center" });
      target.focus();
    });
  }
}

// The download step leads to the first shard's button; before a shard exists
// the link's own anchor, the table, is where it goes.
function stepTarget(name) {
  if (name === "download") return document.querySelector("#shards-table button[data-action=download]");
  return document.getElementById(name);
}

export function noteShardCount(count) {
  known.shardCount = count;
  update();
}

export function notePublicHost(host) {
  known.publicHost = host;
  update();
}

function markDone(stepId, done) {
  document.querySelector("#" + stepId + " .step-done").hidden = !done;
}

function update() {
  // Until both are loaded the steps stay as they are, so they do not flash.
  if (known.shardCount === null || known.publicHost === null) return;
  const hostSet = known.publicHost.trim() !== "";
  markDone("first-step-host", hostSet);
  markDone("first-step-shard", known.shardCount > 0);
  section.hidden = hostSet && known.shardCount > 0;
}
