// Sends the "version" request to each host in turn, times every round trip and posts the
// times and replies (and the timer host's figures when settings.js names one) to the collector
// named in settings.js.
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

// The hosts take turns, so that a change in the machine's load touches both alike.
async function measure() {
  const result = {};
  for (const host of settings.hosts) {
    await roundTrip(host); // warm the caches
    result[host] = [];
  }
  for (let i = 0; i < settings.runs; ++i) {
    for (const host of settings.hosts)
      result[host].push(await roundTrip(host));
  }
  if (settings.timer) {
    // The timer host starts both hosts itself, from the browser's process tree: their start to
    // answer without the browser's own part of the round trip.
    const timed = await new Promise((resolve) => {
      chrome.runtime.sendNativeMessage(settings.timer.name, settings.timer.request, (reply) => {
        resolve(reply === undefined ? {failure: chrome.runtime.lastError ? chrome.runtime.lastError.message : "no reply"} : reply);
      });
    });
    result[settings.timer.name] = timed;
  }
  return result;
}

measure()
  .then((result) => fetch(settings.collector, {method: "POST", body: JSON.stringify(result)}))
  .catch((e) => fetch(settings.collector, {method: "POST", body: JSON.stringify({failure: String(e)})}));
