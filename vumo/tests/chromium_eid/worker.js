// Sends each request of settings.js to the host in turn and posts the replies to the collector.
importScripts("settings.js");

function ask(request) {
  return new Promise((resolve) => {
    chrome.runtime.sendNativeMessage(settings.host, request, (reply) => {
      const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : null;
      resolve({reply: reply === undefined ? null : reply, error});
    });
  });
}

async function run() {
  const replies = [];
  for (const request of settings.requests)
    replies.push(await ask(request));
  return replies;
}

run()
  .then((replies) => fetch(settings.collector, {method: "POST", body: JSON.stringify(replies)}))
  .catch((e) => fetch(settings.collector, {method: "POST", body: JSON.stringify({failure: String(e)})}));
