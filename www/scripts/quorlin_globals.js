// The page's shared pieces: its configuration, filters, directives and services.
//
// What views call (all through dependency injection):
//   ZelkBridge.request(path, body, callback, failed)   an API request; callback(reply)
//       runs at once with the desktop bridge, later over HTTP; over HTTP a request that
//       fails calls failed() when given (the desktop bridge throws instead)
//   ZelkBridge.show_file_picker({to, type})     desktop bridge only ("files"/"folder")
//   ZelkBridge.change_downloads_folder()        desktop bridge only
//   ZelkBridge.is_desktop                       true when the desktop bridge is used
//   $rootScope.cannot_reach_program             true while fallback requests keep failing
//   ZelkDevice.get()                            this device's record
//   ZelkDevice.update(scope)                    scope.device refreshed from "/get_device_info"
//   ZelkDevice.set_latest_app_version(version)
//   ZelkPeers.update_peers(scope)               scope.data_peers, scope.all_peer_ids and
//       scope.last_pull_devices refreshed from "/get_recently_changed_devices"; calls
//       while scope's pull runs are merged into one more pull after it
//   ZelkPeers.peerid_to_peer(id)                a peer's record (or this device's {alias, id})
//   ZelkUtils.newer_version_found(installed, required)
//   ZelkUtils.on_native(scope, action, handler, options) handler(event) for a native
//       event, run on the next turn of the event loop (see below), for as long as
//       scope lives; options {digest: false} for a handler that changes nothing shown
//       by itself (or makes its changes through scope.$evalAsync)
//   ZelkUtils.when_translated(fn)               fn() once the translation table is loaded
//   ZelkUtils.toast(type, title, body, duration_ms)   duration -1: until clicked
//   ZelkUtils.desktop_failed(what, reason)     says that a file could not be shown
//       ("show") or opened ("open"), and why ("not_found", "no_opener", "refused")
//   ZelkActionSheet.show(entries, on_pick)      entries: {title} rows and {id, text, bold}
//       choices; on_pick(entry) inside a digest; dismissing calls nothing
//   quorlin_config.api_endpoint                 the online service's ".../api/v1", or ""
//   quorlin_keep_focus_in(container, event)      Tab and Shift+Tab cycle inside container
//   quorlin_focus_in_place(element)             focuses element without scrolling the chat
//       history it lies in
//   quorlin_number(value)                       a count or size from the core as a number (0 if none)
//   quorlin_progress_percent(done, size)        the share done in percent, at most 100; an
//       empty whole is done
//   ZelkFocus.when_shown(find)                  focuses find() (an element or null) once a
//       view that is still being built shows it; a later call replaces an earlier one
// Filters: bytes(value, precision), basename(path). Directives: ng-enter="expr" (Enter
// without Shift), pressable (a clickable element that keys reach and press),
// <letter-avatar alias="expr" size="50" border="css border text">, <action-sheet>.
//
// Native events are broadcast from the root under their "action" name with the event
// object as argument. The desktop bridge delivers events raised on the GUI thread
// while the core is inside a call that may hold its locks, so a handler that sends a
// request must not do so before returning: on_native runs handlers in a zero-delay
// timeout for that reason.
//
// Peer-supplied text (aliases, system descriptions, chats, file names) is shown only
// through {{ }} or ng-bind; nothing here builds markup from data.

/* global quorlin_app, angular, window, document */

quorlin_app.constant('quorlin_config', (function () {
  // The program publishes its online service's base address as a window property
  // before the page's scripts run; without it (a browser, no address set) the page
  // asks no online service anything.
  var base = typeof window !== 'undefined' && typeof window.zelk_service_url === 'string' ? window.zelk_service_url : '';
  base = base.replace(/\/+$/, '');
  return { api_endpoint: /^https:\/\/[^\s/]+/.test(base) ? base + '/api/v1' : '' };
})());

quorlin_app.filter('bytes', function () {
  var units = ['bytes', 'kB', 'MB', 'GB', 'TB', 'PB'];
  return function (value, precision) {
    var n = parseFloat(value);
    if (n === 0 || !isFinite(n)) return '-';
    if (precision === undefined || precision === null) precision = 1;
    // Below 1 byte or past petabytes the index would name no unit.
    var index = Math.min(units.length - 1, Math.max(0, Math.floor(Math.log(Math.abs(n)) / Math.log(1024))));
    return (n / Math.pow(1024, index)).toFixed(precision) + ' ' + units[index];
  };
});

quorlin_app.filter('basename', function () {
  return function (path) {
    return String(path === undefined || path === null ? '' : path).replace(/^[\s\S]*[\\/]/, '');
  };
});

quorlin_app.directive('ngEnter', function () {
  return {
    restrict: 'A',
    link: function (scope, element, attrs) {
      element.on('keydown', function (event) {
        if (event.which !== 13 && event.keyCode !== 13) return;
        // Shift+Enter keeps its own meaning: a new line in a text area.
        if (event.shiftKey) return;
        event.preventDefault();
        scope.$apply(function () { scope.$eval(attrs.ngEnter); });
      });
    }
  };
});

// A clickable element that is no button or link of its own (a row, a round icon):
// Tab reaches it, Enter and Space press it, and it reads as a button. Its name is
// its text or its aria-label.
quorlin_app.directive('pressable', function () {
  return {
    restrict: 'A',
    link: function (scope, element, attrs) {
      if (!attrs.role) element.attr('role', 'button');
      if (!attrs.tabindex) element.attr('tabindex', '0');
      element.on('keydown', function (event) {
        var key = event.which || event.keyCode;
        if ((key !== 13 && key !== 32) || event.target !== element[0]) return;
        // Also keeps a link's own Enter from clicking a second time.
        event.preventDefault();
        element[0].click();
      });
    }
  };
});

// Keeps Tab inside a modal layer: from its last control to its first and back.
function quorlin_keep_focus_in(container, event) {
  if ((event.which || event.keyCode) !== 9) return;
  var controls = Array.prototype.filter.call(
    container.querySelectorAll('[tabindex="0"], a[href], button, input, textarea'),
    function (control) { return control.offsetWidth > 0 || control.offsetHeight > 0; });
  if (controls.length === 0) return;
  var first = controls[0];
  var last = controls[controls.length - 1];
  var inside = container.contains(document.activeElement);
  if (event.shiftKey && (!inside || document.activeElement === first)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (!inside || document.activeElement === last)) {
    event.preventDefault();
    first.focus();
  }
}

// Focuses element without moving the chat history it lies in, which the browser
// would scroll to show it: the history stays where the person left it.
function quorlin_focus_in_place(element) {
  var history = element;
  while (history && !(history.classList && history.classList.contains('chatspace2'))) history = history.parentNode;
  var top = history ? history.scrollTop : 0;
  element.focus();
  if (history) history.scrollTop = top;
}

// Where the person continues after a view goes or comes: the element is often built
// a few update cycles later (a view's template, a peer-list reply), so it is looked
// for after each cycle, for a bounded number of them.
quorlin_app.factory('ZelkFocus', ['$rootScope', function ($rootScope) {
  var wanted = null;
  var cycles_left = 0;
  var looking = false;
  function look() {
    looking = false;
    if (!wanted) return;
    var target = wanted();
    if (target && (target.offsetWidth > 0 || target.offsetHeight > 0)) {
      wanted = null;
      quorlin_focus_in_place(target);
    } else if (--cycles_left <= 0) {
      wanted = null;
    }
  }
  // One look after each update cycle while something is wanted (a look asked for
  // from within the looks themselves would run again in the same round).
  $rootScope.$watch(function () {
    if (!wanted || looking) return;
    looking = true;
    $rootScope.$$postDigest(look);
  });
  return {
    // The row of peer id in the peer list inside container (an element or null).
    peer_row: function (container, id) {
      var rows = container ? container.querySelectorAll('tr.devicesection') : [];
      for (var i = 0; i < rows.length; i++) {
        if (rows[i].getAttribute('data-peer-id') === id) return rows[i];
      }
      return null;
    },
    when_shown: function (find) {
      wanted = find;
      cycles_left = 100;
      $rootScope.$evalAsync(angular.noop);
    }
  };
}]);

quorlin_app.factory('ZelkUtils', ['$timeout', '$translate', 'toaster', function ($timeout, $translate, toaster) {
  // A part of a version read as a number; pieces that are no number compare as equal.
  function newer_version_found(installed, required) {
    if (!installed || !required) return false;
    var mine = String(installed).split('.');
    var theirs = String(required).split('.');
    if (mine.length !== theirs.length) return false;
    for (var i = 0; i < Math.min(3, mine.length); ++i) {
      var a = Number(mine[i]);
      var b = Number(theirs[i]);
      if (a < b) return true;
      if (a > b) return false;
    }
    return false;
  }

  // options.digest false: the handler changes nothing that the page shows by itself
  // (a peer pull brings its own update cycle), so a burst of events costs no update
  // cycle each.
  function on_native(scope, action, handler, options) {
    var digest = !(options && options.digest === false);
    return scope.$on(action, function (event, message) {
      $timeout(function () { handler(message); }, 0, digest);
    });
  }

  function when_translated(fn) {
    return $translate.onReady(fn);
  }

  function toast(type, title, body, duration) {
    // The toast library keeps a toast with time-out 0 until it is clicked. The body
    // type stays the library's default: escaped text.
    toaster.pop({ type: type, title: title, body: body, timeout: duration === -1 ? 0 : duration });
  }

  // A file that could not be shown in its folder or opened (what: "show" or
  // "open"; reason: "not_found", "no_opener" or "refused").
  var desktop_reasons = {
    not_found: '_open_error_not_found', no_opener: '_open_error_no_opener', refused: '_open_error_refused'
  };
  function desktop_failed(what, reason) {
    toast('error', $translate.instant(what === 'show' ? '_could_not_show' : '_could_not_open'),
          $translate.instant(desktop_reasons[reason] || '_open_error_refused'), 6000);
  }

  return {
    newer_version_found: newer_version_found,
    on_native: on_native,
    when_translated: when_translated,
    toast: toast,
    desktop_failed: desktop_failed
  };
}]);

// Whether scope itself (not a scope it inherits from) holds name: every view keeps
// its own copies, which must not land on the root through inheritance.
function quorlin_own(scope, name) {
  return Object.prototype.hasOwnProperty.call(scope, name);
}

// Counts and sizes come from the core as text, and may be missing.
function quorlin_number(value) {
  var n = Number(value);
  return isFinite(n) ? n : 0;
}

function quorlin_progress_percent(done, size) {
  size = quorlin_number(size);
  return size > 0 ? Math.min(100, 100 * quorlin_number(done) / size) : 100;
}

// Calls attempt(done) now and every 1000 ms until done() was called once: the
// HTTP fallback's requests may fail or go unanswered while the device starts.
function quorlin_until_answered($timeout, attempt) {
  var answered = false;
  function done() { answered = true; }
  function next() {
    if (answered) return;
    $timeout(next, 1000);
    attempt(done);
  }
  next();
}

// Failed fallback requests in a row, over at least this long, before the page says
// that it cannot reach the program.
var quorlin_failures_before_unreachable = 3;
var quorlin_unreachable_after_ms = 2000;

quorlin_app.factory('ZelkBridge', ['$window', '$http', '$rootScope', function ($window, $http, $rootScope) {
  var impl = $window.ZelkBridgeQtImpl;
  if (impl) {
    // The desktop bridge: synchronous requests, native events through to_ui.
    impl.to_ui.connect(function (message) {
      if (message && typeof message.action === 'string') $rootScope.$broadcast(message.action, message);
    });
    return {
      is_desktop: true,
      request: function (path, body, callback) {
        // A reply that is not JSON text throws to the caller; callback does not run.
        var reply = JSON.parse(impl.from_ui2(path, body || {}));
        if (callback) callback(reply);
      },
      show_file_picker: function (parameters) { impl.show_file_picker(parameters); },
      change_downloads_folder: function () { impl.change_downloads_folder(); }
    };
  }
  // The HTTP fallback to the local server. text/plain needs no cross-origin pre-flight.
  // Requests that keep failing (no program running, or one that refuses this
  // page's origin) raise the root's cannot_reach_program for the views to say so;
  // callers keep asking, and the first answer clears it.
  var failures = 0;
  var first_failure = 0;
  function reached() {
    failures = 0;
    $rootScope.cannot_reach_program = false;
  }
  function failed() {
    if (failures++ === 0) first_failure = Date.now();
    // A few tries, not the first round of start-up requests that fail together.
    if (failures >= quorlin_failures_before_unreachable &&
        Date.now() - first_failure >= quorlin_unreachable_after_ms) {
      $rootScope.cannot_reach_program = true;
    }
  }
  return {
    is_desktop: false,
    request: function (path, body, callback, on_failure) {
      $http.post('http://127.0.0.1:45002/api/v1' + path, JSON.stringify(body || {}), {
        headers: { 'Content-Type': 'text/plain' },
        transformRequest: angular.identity,
        transformResponse: angular.identity
      }).then(function (response) {
        var text = typeof response.data === 'string' ? response.data.trim() : '';
        var reply = response.data;
        if ((text[0] === '{' && text[text.length - 1] === '}') || (text[0] === '[' && text[text.length - 1] === ']')) {
          try { reply = JSON.parse(text); } catch (ignored) { reply = response.data; }
        }
        reached();
        if (callback) callback(reply);
      }, function () {
        // No callback: callers that need an answer ask again.
        failed();
        if (on_failure) on_failure();
      });
    },
    show_file_picker: function () {},
    change_downloads_folder: function () {}
  };
}]);

quorlin_app.factory('ZelkDevice', ['$timeout', 'ZelkBridge', 'ZelkUtils', function ($timeout, ZelkBridge, ZelkUtils) {
  var record = {
    ssid: '', sys_info: '', alias: '', app_version: '', latest_app_version: '', os: '',
    hotspot_ssid: '', hotspot_password: '', downloads_folder: '',
    newer_version_found: false, hotspot_is_running: false, has_hotspot_feature: false
  };

  function publish(scope) {
    if (!quorlin_own(scope, 'device') || !angular.isObject(scope.device)) scope.device = {};
    angular.extend(scope.device, record);
  }

  return {
    get: function () { return record; },
    update: function (scope) {
      quorlin_until_answered($timeout, function (done) {
        ZelkBridge.request('/get_device_info', {}, function (reply) {
          done();
          if (angular.isObject(reply)) angular.extend(record, reply);
          $timeout(function () { publish(scope); });
        });
      });
    },
    set_latest_app_version: function (version) {
      record.latest_app_version = version;
      record.newer_version_found = ZelkUtils.newer_version_found(record.app_version, version);
    }
  };
}]);

quorlin_app.factory('ZelkPeers', ['$timeout', 'ZelkBridge', 'ZelkDevice', function ($timeout, ZelkBridge, ZelkDevice) {
  var latest = { data_peers: {}, all_peer_ids: [] };

  // Display order: unread first, then connected, latest message, latest update (in
  // steps of 10 s, so that peers seen in one pass keep their alias order), alias.
  function peer_order(a, b) {
    var d = quorlin_number(b.unread) - quorlin_number(a.unread);
    if (d) return d;
    d = (b.ip ? 1 : 0) - (a.ip ? 1 : 0);
    if (d) return d;
    d = quorlin_number(b.date_last_message) - quorlin_number(a.date_last_message);
    if (d) return d;
    d = Math.floor(quorlin_number(b.date_updated) / 10000) - Math.floor(quorlin_number(a.date_updated) / 10000);
    if (d) return d;
    return String(a.alias || '').localeCompare(String(b.alias || ''));
  }

  function sort_peer_ids(ids, data_peers) {
    return ids.sort(function (x, y) { return peer_order(data_peers[x] || {}, data_peers[y] || {}); });
  }

  // The lists after one reply: scope's own lists with the reply's records merged in.
  function merge_peers(all_peer_ids, data_peers, devices) {
    var ids = all_peer_ids.slice();
    var peers = angular.extend({}, data_peers);
    (Array.isArray(devices) ? devices : []).forEach(function (device) {
      if (!angular.isObject(device) || typeof device.id !== 'string') return;
      var held = Object.prototype.hasOwnProperty.call(peers, device.id) ? peers[device.id] : null;
      if (held) {
        device.selected = held.selected;
      }
      if (ids.indexOf(device.id) < 0) ids.push(device.id);
      peers[device.id] = device;
    });
    return { all_peer_ids: sort_peer_ids(ids, peers), data_peers: peers };
  }

  // Each reply lists every known peer, so a burst of events must not become a
  // burst of pulls: a view runs one pull at a time, and the requests that come
  // while it runs make one more pull once its lists are in place.
  function update_peers(scope) {
    if (!quorlin_own(scope, '$$peer_pull')) scope.$$peer_pull = { running: false, again: false };
    var pull = scope.$$peer_pull;
    if (pull.running) {
      pull.again = true;
      return;
    }
    pull.running = true;
    var ended = false;
    function end() {
      if (ended) return;
      ended = true;
      pull.running = false;
      if (pull.again && !scope.$$destroyed) {
        pull.again = false;
        update_peers(scope);
      }
    }
    quorlin_until_answered($timeout, function (done) {
      var since = quorlin_own(scope, 'last_pull_devices') ? scope.last_pull_devices : 0;
      ZelkBridge.request('/get_recently_changed_devices', { last_pull_devices: since }, function (reply) {
        done();
        if (!angular.isObject(reply)) {
          $timeout(end);
          return;
        }
        scope.last_pull_devices = reply.last_pull_devices;
        var lists = merge_peers(quorlin_own(scope, 'all_peer_ids') ? scope.all_peer_ids : [],
                                quorlin_own(scope, 'data_peers') ? scope.data_peers : {}, reply.devices);
        $timeout(function () {
          latest = lists;
          scope.data_peers = lists.data_peers;
          scope.all_peer_ids = lists.all_peer_ids;
          end();
        });
      });
    });
  }

  return {
    peer_order: peer_order,
    merge_peers: merge_peers,
    update_peers: update_peers,
    peerid_to_peer: function (id) {
      var device = ZelkDevice.get();
      if (id && id === device.id) return { alias: device.alias, id: id };
      return Object.prototype.hasOwnProperty.call(latest.data_peers, id) ? latest.data_peers[id] : undefined;
    }
  };
}]);

// A round avatar with the first two letters of a peer's alias in capitals, its
// colour chosen from the first letter. The letters are bound as text.
quorlin_app.directive('letterAvatar', function () {
  var colours = ['#1abc9c', '#2ecc71', '#3498db', '#9b59b6', '#34495e', '#16a085', '#27ae60', '#2980b9',
                 '#8e44ad', '#2c3e50', '#f1c40f', '#e67e22', '#e74c3c', '#95a5a6', '#f39c12', '#d35400',
                 '#c0392b', '#7f8c8d'];
  return {
    restrict: 'E',
    scope: { alias: '<', size: '@', border: '@' },
    template: '<div class="letter_avatar" ng-style="$ctrl.style()" ng-bind="$ctrl.letters()"></div>',
    controllerAs: '$ctrl',
    bindToController: true,
    controller: function () {
      var self = this;
      self.letters = function () { return String(self.alias || '').trim().substr(0, 2).toUpperCase(); };
      self.style = function () {
        var size = parseInt(self.size, 10) || 50;
        var first = String(self.alias || '').trim().toUpperCase().charCodeAt(0) || 0;
        return {
          width: size + 'px', height: size + 'px', 'line-height': size + 'px',
          'font-size': Math.round(size * 0.4) + 'px',
          'background-color': colours[first % colours.length],
          border: self.border || 'none'
        };
      };
    }
  };
});

// A modal list of choices that slides up from the bottom, as on phones: title rows
// and choices; picking one hands it to the caller, a click beside the list or on
// the cancel row closes it without a choice. One <action-sheet> lives in the page.
quorlin_app.factory('ZelkActionSheet', function () {
  var state = { entries: [], on_pick: null, open: false };
  return {
    state: state,
    show: function (entries, on_pick) {
      state.entries = entries || [];
      state.on_pick = on_pick || null;
      state.open = true;
    },
    close: function () {
      state.open = false;
      state.entries = [];
      state.on_pick = null;
    }
  };
});

quorlin_app.directive('actionSheet', ['$window', '$timeout', 'ZelkActionSheet', function ($window, $timeout, ZelkActionSheet) {
  return {
    restrict: 'E',
    scope: {},
    templateUrl: 'scripts/action_sheet.html',
    link: function (scope, element) {
      scope.sheet = ZelkActionSheet.state;
      scope.dismiss = function () { ZelkActionSheet.close(); };
      // Keys: the first choice takes the focus, Tab stays in the sheet, Enter and
      // Space pick, Escape closes; the focus then goes back where it was.
      var focus_before = null;
      scope.$watch('sheet.open', function (open, was) {
        if (open) {
          focus_before = document.activeElement;
          $timeout(function () {
            var first = element[0].querySelector('.action_sheet_choice');
            if (first) first.focus();
          });
        } else if (was && focus_before && document.body.contains(focus_before)) {
          quorlin_focus_in_place(focus_before);
          focus_before = null;
        }
      });
      function on_key(event) {
        if (!scope.sheet.open) return;
        var key = event.which || event.keyCode;
        if (key === 27) {
          scope.$apply(scope.dismiss);
        } else if ((key === 13 || key === 32) && /\baction_sheet_choice\b/.test(event.target.className || '')) {
          event.preventDefault();
          event.target.click();
        } else {
          var layer = element[0].querySelector('.action_sheet_layer');
          if (layer) quorlin_keep_focus_in(layer, event);
        }
      }
      // On the window: the page's document-event shim drops the document's own listeners.
      angular.element($window).on('keydown', on_key);
      scope.$on('$destroy', function () { angular.element($window).off('keydown', on_key); });
      scope.pick = function (entry) {
        if (entry.id === undefined) return;
        var on_pick = scope.sheet.on_pick;
        ZelkActionSheet.close();
        if (on_pick) on_pick(entry);
      };
    }
  };
}]);
