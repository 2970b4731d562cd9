// Starts the application. Loaded last, at the end of the body, so every element of
// the page and every part of the module is there already.

/* global angular, document */

angular.bootstrap(document.getElementById('mainbody'), ['app']);
