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

  quorlin_app.directive('home', ['$rootScope', '$timeout', 'ZelkBridge', 'ZelkDevice', 'ZelkPeers', 'ZelkUtils',
    function ($rootScope, $timeout, ZelkBridge, ZelkDevice, ZelkPeers, ZelkUtils) {
      return {
        restrict: 'E',
        scope: true,
        template:
          '<div class="fragment home">' +
          '  <profile></profile>' +
          '  <div class="contacts_bar" ng-if="!device.has_hotspot_feature" style="position: absolute; top: 130px;' +
          '       left: 0; right: 0; height: 50px; line-height: 50px; font-size: 20px; padding-left: 10px;' +
          '       border-bottom: 1px solid #B6B6B6;">' +
          '    {{ \'_contacts\' | translate }}: {{ all_peer_ids.length }}' +
          '  </div>' +
          '  <hotspot ng-if="device.has_hotspot_feature"></hotspot>' +
          '  <div class="peer_list" style="position: absolute; top: 180px; left: 0; right: 0; bottom: 0;' +
          '       overflow-y: auto;">' +
          '    <devices-empty ng-if="all_peer_ids.length === 0"></devices-empty>' +
          '    <devices ng-if="all_peer_ids.length > 0"></devices>' +
          '  </div>' +
          '  <div class="button accent-color settings_button" ng-click="open_settings()"' +
          '       style="position: absolute; right: 10px; top: 100px;">' +
          '    <img src="images/icons/settings.png" alt="" style="width: 40px;">' +
          '  </div>' +
          '</div>',
        link: function (scope) {
          scope.device = {};
          scope.data_peers = {};
          scope.all_peer_ids = [];
          scope.last_pull_devices = 0;

          scope.open_settings = function () {
            $rootScope.page = 'settings';
          };

          function update_selection(id) {
            if (!id) return;
            angular.forEach(scope.data_peers, function (record, peer_id) {
              record.selected = peer_id === id;
              if (peer_id === id) record.unread = '0';
            });
            if (scope.data_peers[id]) ZelkBridge.request('/clear_unread', { id: id }, angular.noop);
          }

          function start() {
            ZelkDevice.update(scope);
            ZelkPeers.update_peers(scope);
            var refresh = function () { ZelkPeers.update_peers(scope); };
            // A pull brings its own update cycle: the events need none each.
            var quiet = { digest: false };
            ZelkUtils.on_native(scope, 'new_chat', refresh, quiet);
            ZelkUtils.on_native(scope, 'peers_updated', refresh, quiet);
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
      template:
        '<div class="profile default-primary-color">' +
        '  <div class="profile_content">' +
        '    <h1 class="own_alias" ng-bind="device.alias"></h1>' +
        '    <p><b>{{ \'_wifi\' | translate }}</b>: <span class="own_ssid" ng-bind="device.ssid"></span></p>' +
        '  </div>' +
        '</div>',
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
        template:
          '<div class="hotspot_bar" ng-click="clicked()" style="position: absolute; top: 130px; left: 0; right: 0;' +
          '     height: 50px; padding-left: 10px; border-bottom: 1px solid #B6B6B6; cursor: pointer;' +
          '     display: flex; align-items: center; font-size: 15px;">' +
          '  <span style="width: 50px;">' +
          '    <img ng-src="{{ device.hotspot_is_running ? \'images/icons/on.png\' : \'images/icons/off.png\' }}" alt=""' +
          '         style="height: 20px;">' +
          '  </span>' +
          '  <span class="hotspot_state" ng-if="processing">Processing...</span>' +
          '  <span class="hotspot_state" ng-if="!processing && !device.hotspot_is_running">Turn On Wi-Fi Direct</span>' +
          '  <span class="hotspot_state" ng-if="!processing && device.hotspot_is_running">Wi-Fi Direct Is On</span>' +
          '</div>',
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
      template:
        '<div class="devices_empty" style="text-align: center; padding: 20px 10px;">' +
        '  <img class="shadow" src="images/waiting.jpg" alt="" style="width: 200px;">' +
        '  <p class="cannot_reach_program" ng-if="$root.cannot_reach_program"><b>{{ \'_cannot_reach_program\' | translate }}</b></p>' +
        '  <h1 style="font-size: 36px; font-weight: normal;">{{ \'_waiting_for_other_devices\' | translate }}</h1>' +
        '  <p>{{ \'_no_devices_instruction1\' | translate }} : <b><u ng-bind="device.ssid"></u></b></p>' +
        '  <p>{{ \'_no_devices_instruction2\' | translate }}</p>' +
        '  <p>{{ \'_no_devices_instruction3\' | translate }}</p>' +
        '</div>'
    };
  });

  // The list of the enclosing view's peers (its all_peer_ids and data_peers).
  quorlin_app.directive('devices', function () {
    return {
      restrict: 'E',
      template:
        '<table class="devices" style="width: 100%; border-collapse: collapse;">' +
        '  <tr peer ng-repeat="peer_id in all_peer_ids track by peer_id" class="devicesection"' +
        '      ng-style="{ background: record.selected ? \'#BBDEFB\' : \'\' }"></tr>' +
        '</table>'
    };
  });

  quorlin_app.directive('peer', ['$rootScope', '$translate', '$filter', 'ZelkUtils',
    function ($rootScope, $translate, $filter, ZelkUtils) {
      var translated_messages = {
        '_sent_some_files': '_sent_some_files',
        'Sent some files': '_sent_some_files',
        '_new_files': '_new_files',
        'New Files': '_new_files'
      };
      var cell = 'border-bottom: 1px solid #cdcdcd; vertical-align: middle;';

      return {
        restrict: 'A',
        scope: true,
        template:
          '<td class="peer_avatar" style="width: 75px; text-align: center; position: relative; ' + cell + '">' +
          '  <letter-avatar alias="record.alias" size="50"' +
          '                 border="{{ record.ip ? \'5px solid #dddddd\' : \'2px solid #dddddd\' }}"></letter-avatar>' +
          '  <img class="peer_online" ng-if="record.ip" src="images/icons/checkmark_chat.png" alt=""' +
          '       style="width: 10px; position: absolute; top: 8px; right: 8px;">' +
          '</td>' +
          '<td class="peer_text" style="padding: 8px 0; ' + cell + '">' +
          '  <div style="font-size: 16px; max-width: 250px; white-space: nowrap; overflow: hidden;' +
          '       text-overflow: ellipsis;">' +
          '    <img class="peer_kind" ng-if="picture" ng-src="{{ picture }}" alt="" style="height: 16px;">' +
          '    <span class="peer_alias" ng-style="{ \'font-weight\': unread() > 0 ? \'bold\' : \'\' }"' +
          '          ng-bind="record.alias"></span>' +
          '    <b class="peer_unread" ng-if="unread() > 0">({{ unread() }})</b>' +
          '  </div>' +
          '  <div class="peer_message secondary-text-color" style="width: 200px; font-size: 15px;' +
          '       white-space: nowrap; overflow: hidden; text-overflow: ellipsis;">' +
          '    <span ng-if="record.last_message" ng-bind="record.last_message"></span>' +
          '    <span ng-if="!record.last_message && record.ip" ng-bind="record.ip"></span>' +
          '    <span ng-if="!record.last_message && !record.ip">{{ \'_offline\' | translate }}</span>' +
          '  </div>' +
          '</td>',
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
              if (!scope.record.id) scope.picture = device_picture(record.sys_info);
              var key = translated_messages[record.last_message];
              if (key) record.last_message = $translate.instant(key);
              scope.record = record;
            });
            ZelkUtils.on_native(scope, 'update_bytes_transferred', function (event) {
              if (event.device !== scope.peer_id) return;
              var percent = 100 * Number(event.bytes_transferred) / Number(event.total_bytes);
              scope.record.last_message = $filter('number')(percent, 2) + '% - ' + $filter('basename')(event.filepath);
            });
          }

          element.on('click', function () {
            scope.$apply(function () { $rootScope.$broadcast('peer_clicked', scope.peer_id); });
          });
          ZelkUtils.when_translated(start);
        }
      };
    }]);
})();
