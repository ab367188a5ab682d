// Sends the "version" request to each host in turn, times every round trip and posts the
// times and replies to the collector named in settings.js.
importScripts("settings.js");

function roundTrip(host) {
  const start = performance.now();
  return new Promise((resolve) => {
    chrome.runtime.sendNativeMessage(host, {method: "version"}, (reply) => {
      const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : null;
      resolve({ms: performance.now() - start, reply: reply === undefined ? null : reply, error});
    });
  });
}

async function measure() {
  const result = {};
  for (const host of settings.hosts) {
    await roundTrip(host); // warm the caches
    const runs = [];
    for (let i = 0; i < settings.runs; ++i)
      runs.push(await roundTrip(host));
    result[host] = runs;
  }
  return result;
}

measure()
  .then((result) => fetch(settings.collector, {method: "POST", body: JSON.stringify(result)}))
  .catch((e) => fetch(settings.collector, {method: "POST", body: JSON.stringify({failure: String(e)})}));
