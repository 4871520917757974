// Runs in the head, before the style sheet and the page's bundle have loaded: in the
// launcher's window it asks for the account state at once, so the answer is on its way
// while the bundle loads and runs. The bridge (src/bridge.ts) takes this request up as
// the page's first "auth_state" call instead of sending another. Outside the window (a
// browser against veltaris-bridge) it does nothing.
(function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.veltaris;
  if (!handler || window.__veltaris) return;
  var early = { id: 1, cmd: 'auth_state', reply: null };
  window.__veltaris = {
    reply: function (id, reply) {
      // Kept for the bridge, which answers later replies itself once it runs.
      if (id === early.id && !early.reply) early.reply = reply;
    },
    // The page's listeners are not there yet; an event now is missed, as it would be without this script.
    event: function () {},
  };
  try {
    handler.postMessage(JSON.stringify({ id: early.id, kind: 'invoke', cmd: early.cmd, args: {} }));
    window.__veltarisEarly = early;
  } catch (e) {
    delete window.__veltaris;
  }
})();
