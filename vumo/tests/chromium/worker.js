// Relays a request of the service's page to the browser host and its reply back, with the tab
// the request came from as the host's tab id.
chrome.runtime.onMessageExternal.addListener((request, sender, sendResponse) => {
  const message = Object.assign({}, request, {vumoTabId: String(sender.tab ? sender.tab.id : "")});
  chrome.runtime.sendNativeMessage("com.zorvak.vumo", message, (reply) => {
    const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : null;
    sendResponse({reply: reply === undefined ? null : reply, error});
  });
  return true; // the answer comes later
});
