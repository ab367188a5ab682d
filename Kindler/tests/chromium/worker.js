// Asks each host of settings.js once to start the activation wizard in its test mode and posts
// the replies to the collector.
importScripts("settings.js");

const request = {method: "launchKindler", parameters: {cmd_line_args: "-T:Y -L:FR"}};

function ask(host) {
  return new Promise((resolve) => {
    chrome.runtime.sendNativeMessage(host, request, (reply) => {
      const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : null;
      resolve({reply: reply === undefined ? null : reply, error});
    });
  });
}

(async () => {
  const result = {};
  for (const host of settings.hosts)
    result[host] = await ask(host);
  return result;
})()
  .then((result) => fetch(settings.collector, {method: "POST", body: JSON.stringify(result)}))
  .catch((e) => fetch(settings.collector, {method: "POST", body: JSON.stringify({failure: String(e)})}));
