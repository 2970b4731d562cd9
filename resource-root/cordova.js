// The document-event shim, loaded first: the page's "deviceready" listeners run at
// once (there is no device start-up to wait for here), and listeners for any other
// event on the document are not registered. Listeners on elements and on the window
// are not affected.
(function () {
  var register = document.addEventListener;
  document.addEventListener = function (type, listener, options) {
    if (type !== 'deviceready') return;
    if (typeof listener === 'function') {
      listener.call(document, { type: 'deviceready' });
    } else if (listener && typeof listener.handleEvent === 'function') {
      listener.handleEvent({ type: 'deviceready' });
    }
  };
  // Kept for code that needs the browser's own registration.
  document.addEventListener.original = register;
})();
