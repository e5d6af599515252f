// Called by the test over the DevTools protocol: one request to the print helper, answered with
// either its reply or the browser's reason for not reaching it.
globalThis.askHost = (request) =>
  new Promise((done) => {
    chrome.runtime.sendNativeMessage('com.pellora.host', request, (reply) => {
      const error = chrome.runtime.lastError;
      done(JSON.stringify(error ? { error: error.message } : { reply }));
    });
  });
