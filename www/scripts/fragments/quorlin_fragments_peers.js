// The home side of the page: this device's header, the peer-count or hotspot bar,
// the peer list with its rows, and the view shown while no peer is known.
//
// Native events are taken through ZelkUtils.on_native: the core may still be
// inside the call that raised them, so handlers run on the next turn.
(function () {
  'use strict';

  // Device-kind pictures, tested in this order; a later match replaces an earlier
  // one ("imac" also holds "mac", "android" systems may also say "linux").
  var device_pictures = [
    ['mac', 'images/devices/laptop-mac.png'],
    ['imac', 'images/devices/desktop-mac.png'],
    ['android', 'images/devices/android.png'],
    ['windows', 'images/devices/windows.png'],
    ['ipad', 'images/devices/tablet-ipad.png'],
    ['iphone', 'images/devices/cellphone-iphone.png'],
    ['linux', 'images/devices/linux.png'],
    ['ubuntu', 'images/devices/linux.png'],
    ['fedora', 'images/devices/linux.png']
  ];

  function device_picture(sys_info) {
    var text = String(sys_info || '').toLowerCase();
    var picture = '';
    for (var i = 0; i < device_pictures.length; i++) {
      if (text.indexOf(device_pictures[i][0]) !== -1) picture = device_pictures[i][1];
    }
    return picture;
  }

  quorlin_app.directive('home', ['$rootScope', '$timeout', '$window', 'ZelkBridge', 'ZelkDevice', 'ZelkPeers',
    'ZelkUtils',
    function ($rootScope, $timeout, $window, ZelkBridge, ZelkDevice, ZelkPeers, ZelkUtils) {
      return {
        restrict: 'E',
        scope: true,
        templateUrl: 'scripts/fragments/home.html',
        link: function (scope) {
          scope.device = {};
          scope.data_peers = {};
          scope.all_peer_ids = [];
          scope.last_pull_devices = 0;

          scope.open_settings = function () {
            $rootScope.page = 'settings';
          };

          // The peer whose row is marked: the one chosen in this view, or, in a view
          // started anew (a change of layout), the open chat's. The marks follow it,
          // so a peer-list reply computed before a click and applied after it cannot
          // bring back the old mark beside the new one.
          var chosen = $rootScope.page === 'peerview' ? $rootScope.selected_peer : null;
          function mark_chosen() {
            angular.forEach(scope.data_peers, function (record, peer_id) {
              if (angular.isObject(record)) record.selected = !!chosen && peer_id === chosen;
            });
          }

          function update_selection(id) {
            if (!id) return;
            chosen = id;
            mark_chosen();
            if (!scope.data_peers[id]) return;
            scope.data_peers[id].unread = '0';
            ZelkBridge.request('/clear_unread', { id: id }, angular.noop);
          }

          // Whether the user is reading this listed peer's chat: it is open and the
          // window is active. What arrives there then is read already.
          function reading(id) {
            return !!id && id === $rootScope.selected_peer && $rootScope.page === 'peerview' &&
              !!scope.data_peers[id] && $window.document.hasFocus();
          }

          function start() {
            ZelkDevice.update(scope);
            ZelkPeers.update_peers(scope);
            var refresh = function () { ZelkPeers.update_peers(scope); };
            // A pull brings its own update cycle: the events need none each.
            var quiet = { digest: false };
            ZelkUtils.on_native(scope, 'new_chat', function (event) {
              var sender = event && event.info && event.info.sender;
              if (reading(sender)) ZelkBridge.request('/clear_unread', { id: sender }, refresh);
              else refresh();
            }, quiet);
            ZelkUtils.on_native(scope, 'peers_updated', refresh, quiet);
            // Back in the window with a chat open: what came meanwhile is read now.
            var on_focus = function () {
              scope.$evalAsync(function () {
                var id = $rootScope.selected_peer;
                if (!reading(id) || !(Number(scope.data_peers[id].unread) > 0)) return;
                scope.data_peers[id].unread = '0';
                ZelkBridge.request('/clear_unread', { id: id }, angular.noop);
              });
            };
            angular.element($window).on('focus', on_focus);
            scope.$on('$destroy', function () { angular.element($window).off('focus', on_focus); });
            // Records come and go with each peer-list reply: the marks are set anew.
            scope.$watchCollection('data_peers', mark_chosen);
            scope.$on('peer_clicked', function (event, id) {
              // While files wait for their receivers, the click chooses a receiver.
              if ($rootScope.page === 'pending_files') return;
              update_selection(id);
              $rootScope.page = 'peerview';
              $rootScope.selected_peer = id;
              $timeout(function () { $rootScope.$broadcast('chat_peer_changed', id); });
            });
          }
          ZelkUtils.when_translated(start);
        }
      };
    }]);

  quorlin_app.directive('profile', ['ZelkDevice', 'ZelkUtils', function (ZelkDevice, ZelkUtils) {
    return {
      restrict: 'E',
      scope: true,
      templateUrl: 'scripts/fragments/profile.html',
      link: function (scope) {
        scope.device = {};
        ZelkDevice.update(scope);
        ZelkUtils.on_native(scope, 'device_updated', function () { ZelkDevice.update(scope); });
      }
    };
  }]);

  quorlin_app.directive('hotspot', ['$timeout', '$translate', 'ZelkBridge', 'ZelkDevice', 'ZelkActionSheet', 'ZelkUtils',
    function ($timeout, $translate, ZelkBridge, ZelkDevice, ZelkActionSheet, ZelkUtils) {
      return {
        restrict: 'E',
        scope: true,
        templateUrl: 'scripts/fragments/hotspot.html',
        link: function (scope) {
          scope.device = {};
          scope.processing = false;
          ZelkDevice.update(scope);

          function show_password() {
            $timeout(function () {
              ZelkUtils.toast('info', $translate.instant('_hotspot') + ': ' + scope.device.hotspot_ssid,
                $translate.instant('_password') + ': ' + scope.device.hotspot_password, -1);
            });
          }

          scope.clicked = function () {
            if (!scope.device.hotspot_is_running) {
              scope.processing = true;
              ZelkBridge.request('/start_hotspot', {}, angular.noop);
              return;
            }
            ZelkActionSheet.show([
              { title: scope.device.hotspot_ssid },
              { id: 'stop', text: $translate.instant('_stop_hotspot') },
              { id: 'password', text: $translate.instant('_show_hotspot_password') }
            ], function (choice) {
              if (choice.id === 'stop') {
                scope.processing = true;
                ZelkBridge.request('/stop_hotspot', {}, angular.noop);
              } else if (choice.id === 'password') {
                show_password();
              }
            });
          };

          ZelkUtils.on_native(scope, 'device_updated', function () {
            scope.processing = false;
            ZelkDevice.update(scope);
          });
          ZelkUtils.on_native(scope, 'hotspot_created', function (event) {
            scope.device.hotspot_is_running = true;
            scope.device.hotspot_ssid = event.ssid;
            scope.device.hotspot_password = event.password;
            scope.processing = false;
            show_password();
          });
          ZelkUtils.on_native(scope, 'hotspot_stopped', function (event) {
            scope.device.hotspot_is_running = false;
            scope.device.hotspot_ssid = '';
            scope.device.hotspot_password = '';
            scope.processing = false;
            ZelkUtils.toast('error', 'HotSpot Stopped', event.reason, -1);
          });
        }
      };
    }]);

  quorlin_app.directive('devicesEmpty', function () {
    return {
      restrict: 'E',
      templateUrl: 'scripts/fragments/devices_empty.html'
    };
  });

  // The list of the enclosing view's peers (its all_peer_ids and data_peers). With
  // hundreds of peers Tab must not walk every row: the list is one stop of Tab (the
  // row last reached, else the chosen peer's, else the first), and Up, Down, Home
  // and End move between its rows.
  quorlin_app.directive('devices', function () {
    var keys = { 35: 'end', 36: 'home', 38: 'up', 40: 'down' };
    return {
      restrict: 'E',
      templateUrl: 'scripts/fragments/devices.html',
      link: function (scope, element) {
        var reached = null;  // peer id of the row last focused
        function rows() { return element[0].querySelectorAll('tr.devicesection'); }
        function stop_row(list) {
          var chosen = null;
          for (var i = 0; i < list.length; i++) {
            var id = list[i].getAttribute('data-peer-id');
            if (id === reached) return list[i];
            if (!chosen && scope.data_peers && scope.data_peers[id] && scope.data_peers[id].selected) chosen = list[i];
          }
          return chosen || list[0] || null;
        }
        function place_stop() {
          var list = rows();
          var stop = stop_row(list);
          for (var i = 0; i < list.length; i++) {
            var want = list[i] === stop ? '0' : '-1';
            if (list[i].getAttribute('tabindex') !== want) list[i].setAttribute('tabindex', want);
          }
        }
        // Once the update cycle that changed the rows, their records or the choice
        // has left the rows standing; other cycles leave the stop where it is.
        var placing = false;
        function place_later() {
          if (placing) return;
          placing = true;
          scope.$$postDigest(function () {
            placing = false;
            place_stop();
          });
        }
        scope.$watchCollection('all_peer_ids', place_later);
        scope.$watchCollection('data_peers', place_later);
        scope.$on('peer_clicked', place_later);
        element[0].addEventListener('focus', function (event) {
          if (!/\bdevicesection\b/.test(event.target.className || '')) return;
          reached = event.target.getAttribute('data-peer-id');
          place_stop();
        }, true);
        element.on('keydown', function (event) {
          var key = keys[event.which || event.keyCode];
          if (!key || event.altKey || event.ctrlKey || event.metaKey) return;
          var list = rows();
          var at = Array.prototype.indexOf.call(list, event.target);
          if (at === -1) return;
          event.preventDefault();
          var next = key === 'down' ? at + 1 : key === 'up' ? at - 1 : key === 'home' ? 0 : list.length - 1;
          if (next < 0 || next >= list.length) return;
          list[next].focus();
        });
      }
    };
  });

  quorlin_app.directive('peer', ['$rootScope', '$timeout', '$translate', '$filter', 'ZelkBridge', 'ZelkUtils',
    function ($rootScope, $timeout, $translate, $filter, ZelkBridge, ZelkUtils) {
      var translated_messages = {
        '_sent_some_files': '_sent_some_files',
        'Sent some files': '_sent_some_files',
        '_new_files': '_new_files',
        'New Files': '_new_files'
      };

      return {
        restrict: 'A',
        scope: true,
        templateUrl: 'scripts/fragments/peer.html',
        link: function (scope, element) {
          scope.record = {};
          scope.picture = '';

          scope.unread = function () {
            return Number(scope.record.unread) || 0;
          };

          function start() {
            // The row follows its id's record: each peer-list reply replaces it.
            scope.$watch(function () { return scope.data_peers[scope.peer_id]; }, function (record) {
              if (!record) return;
              if (!scope.record.id || scope.record.sys_info !== record.sys_info) {
                scope.picture = device_picture(record.sys_info);
              }
              // Words that say only that files came or went: the row keeps what it
              // already tells of that transfer, and the store says how it stands now
              // (after a restart too, when no event tells).
              var key = translated_messages[record.last_message];
              if (key && record.last_transfer && record.last_transfer === shown_chat) {
                record.last_message = shown_text;
              } else if (key) {
                record.last_message = $translate.instant(key);
              }
              var back = waiting_shown && record.ip && !scope.record.ip;
              scope.record = record;
              if (key && record.last_transfer) check_later(record.last_transfer, true);
              // Its sender is back: the transfer no longer waits for it.
              if (back) check_later(shown_chat);
            });
            // Stopped from the chat, running or not: the row tells it stopped.
            scope.$on('download_stopped', function (event, stopped) {
              if (stopped.device !== scope.peer_id) return;
              stopped_now[stopped.chat_id] = true;
              check_later(stopped.chat_id);
            });
            // Asked for again from the chat: the row tells what the item tells.
            scope.$on('download_asked_again', function (event, asked) {
              if (asked.device !== scope.peer_id) return;
              delete ended[asked.chat_id];
              check_later(asked.chat_id);
            });
            // Every row hears every transfer's events: only the row of the event's
            // device changes, in an update cycle of its own; the others cost none.
            var quiet = { digest: false };
            // How far the whole transfer is (a folder's, not one of its files'), then
            // its one file's name or its number of files.
            ZelkUtils.on_native(scope, 'update_bytes_transferred', function (event) {
              if (event.device !== scope.peer_id) return;
              scope.$evalAsync(function () {
                // A transfer seen ended still has files closing on other lanes, and a
                // file that fails tells its last count just before its error: the
                // store says whether it is under way again (asked for again).
                if (ended[event.chat_id]) return check_later(event.chat_id);
                var others = event.other_files || {};
                var files = quorlin_number(others.number_of_files);
                var percent = files > 1
                  ? quorlin_progress_percent(quorlin_number(others.bytes_transferred) +
                                             quorlin_number(event.bytes_transferred), others.size_of_files)
                  : quorlin_progress_percent(event.bytes_transferred, event.total_bytes);
                names[event.chat_id] = files > 1 ? files_text(files) : $filter('basename')(event.filepath);
                show(event.chat_id, $filter('number')(percent, 2) + '%');
              });
            }, quiet);
            // A transfer ends with a file's completion or failure: the store then says
            // how the whole of it stands.
            ZelkUtils.on_native(scope, 'download_completed', function (event) {
              if (event.device === scope.peer_id) check_later(event.chat_id);
            }, quiet);
            ZelkUtils.on_native(scope, 'download_error', function (event) {
              if (event.device !== scope.peer_id) return;
              if (event.error === 'stopped by user') stopped_now[event.chat_id] = true;
              check_later(event.chat_id);
            }, quiet);
            // A stop may come before any progress of its transfer was told: the row
            // tells of it all the same.
            ZelkUtils.on_native(scope, 'upload_stopped', function (event) {
              if (event.device !== scope.peer_id) return;
              stopped_now[event.chat_id] = true;
              check_later(event.chat_id);
            }, quiet);
          }

          // The last transfer shown, a name for each transfer seen, and those the
          // store last showed failed, stopped or complete.
          var shown_chat = null;
          var shown_text = '';
          var waiting_shown = false;
          var names = {};
          var ended = {};
          // Transfers stopped since the row last looked at the store.
          var stopped_now = {};
          function files_text(count) {
            return $translate.instant('_number_of_files', { count: $filter('number')(count) });
          }
          function show(chat_id, state, waiting) {
            waiting_shown = !!waiting;
            shown_chat = chat_id;
            shown_text = state + (names[chat_id] ? ' - ' + names[chat_id] : '');
            scope.record.last_message = shown_text;
          }
          // Many files end in a burst: one look at the store for all of them.
          // from_record: the record's last transfer, whose words stand while
          // nothing of it has moved and the row has told nothing of it.
          var checks = {};
          function check_later(chat_id, from_record) {
            if (!chat_id || checks[chat_id]) return;
            checks[chat_id] = $timeout(function () {
              delete checks[chat_id];
              check(chat_id, from_record);
            }, 200, false);
          }
          function check(chat_id, from_record) {
            ZelkBridge.request('/chat_info', { id: chat_id }, function (reply) {
              var info = reply && reply.info;
              if (!angular.isObject(info)) return;
              scope.$evalAsync(function () {
                var own_stop = stopped_now[chat_id];
                delete stopped_now[chat_id];
                // Another transfer shown since keeps its text.
                if (!from_record && !own_stop && shown_chat && shown_chat !== chat_id) return;
                var failed = quorlin_number(info.failed_files) > 0;
                var done = quorlin_number(info.bytes_transferred);
                // A stop may cut a transfer before its first bytes: it ended all the same.
                var cut = quorlin_number(info.stopped_files) > 0;
                if (from_record && (scope.record.last_transfer !== chat_id ||
                                    (shown_chat !== chat_id && !failed && !cut && done === 0))) return;
                var files = quorlin_number(info.number_of_files);
                var listed = (reply.files || [])[0];
                // The store's count: a transfer sent again within the hour may have
                // gained files since the row last named it. One file keeps the name
                // its progress told.
                if (files !== 1 || !names[chat_id]) {
                  names[chat_id] = files === 1 && listed ? listed.filename : files_text(files);
                }
                var size = quorlin_number(info.size_of_files);
                var stopped = cut && done < size;
                ended[chat_id] = failed || stopped || done >= size;
                if (failed) show(chat_id, $translate.instant('_transfer_failed'));
                else if (stopped) show(chat_id, $translate.instant('_transfer_stopped'));
                else if (done >= size) show(chat_id, $translate.instant('_transfer_complete'));
                // Asked for while its sender is away, as its item says: nothing comes
                // until the sender is back.
                else if (reply.type === 'download' && !scope.record.ip) {
                  show(chat_id, $translate.instant('_transfer_waiting'), true);
                } else show(chat_id, $filter('number')(quorlin_progress_percent(done, size), 2) + '%');
              });
            });
          }
          scope.$on('$destroy', function () {
            angular.forEach(checks, function (timer) { $timeout.cancel(timer); });
          });

          element.on('click', function () {
            scope.$apply(function () { $rootScope.$broadcast('peer_clicked', scope.peer_id); });
          });
          ZelkUtils.when_translated(start);
        }
      };
    }]);
})();
