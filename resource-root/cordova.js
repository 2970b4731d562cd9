// The document-event shim that the page loads as "../cordova.js": the program
// has no device layer of its own, so the page's "deviceready" listeners run
// as soon as the document has loaded.
(function () {
  'use strict';
  document.addEventListener('DOMContentLoaded', function () {
    var ready = document.createEvent('Event');
    ready.initEvent('deviceready', false, false);
    document.dispatchEvent(ready);
  });
})();
